/*
 * Serves the handler operations from one flat buffer: reads and maps see only the first len bytes,
 * and each append copies in after them and moves len forward. Initialisation must come first,
 * since it fills the operation table and sets up len <= max_len, which the subtractions here rely
 * on.
 */
#include "firmware/bundle/mem_data_handler.h"

#include <cstring>

namespace {

mem_data_handler* self(data_handler* handler)
{
    BUNDLE_ASSERT(handler);
    return reinterpret_cast<mem_data_handler*>(handler);
}

uint64_t mem_size(data_handler* handler) { return self(handler)->len; }

const void* mem_map(data_handler* handler, uint64_t offset, size_t len)
{
    mem_data_handler* h = self(handler);
    // Testing the offset first keeps the subtraction from wrapping. With 100 bytes held, offset 90
    // and length 20 leave 10, so the result is null.
    if (offset > h->len || h->len - offset < len)
        return nullptr;
    return h->data + offset;
}

ssize_t mem_read(data_handler* handler, void* buf, uint64_t offset, size_t len)
{
    mem_data_handler* h = self(handler);
    BUNDLE_ASSERT(len == 0 || buf);
    if (static_cast<ssize_t>(len) < 0)
        return -1;
    if (offset >= h->len)
        return 0;
    const size_t n = len < h->len - offset ? len : static_cast<size_t>(h->len - offset);
    std::memcpy(buf, h->data + offset, n);
    return static_cast<ssize_t>(n);
}

ssize_t mem_write(data_handler* handler, const void* buf, size_t len)
{
    mem_data_handler* h = self(handler);
    BUNDLE_ASSERT(len == 0 || buf);
    if (static_cast<ssize_t>(len) < 0)
        return -1;
    const size_t room = h->max_len - h->len;
    const size_t n = len < room ? len : room;
    if (n > 0)
        std::memcpy(h->data + h->len, buf, n);
    h->len += n;
    return static_cast<ssize_t>(n);
}

}  // namespace

void mem_data_handler_init(mem_data_handler* h, void* data, size_t data_len, size_t data_max_len)
{
    BUNDLE_ASSERT(h);
    BUNDLE_ASSERT(data_len == 0 || data);
    BUNDLE_ASSERT(data_max_len == 0 || data);
    h->ops.size = mem_size;
    h->ops.map = mem_map;
    h->ops.read = mem_read;
    h->ops.write = mem_write;
    h->data = static_cast<uint8_t*>(data);
    h->max_len = data_max_len;
    // Clamping keeps the room computed by mem_write from wrapping: 300 bytes in a 200-byte buffer
    // gives len 200 and room 0.
    h->len = data_len < data_max_len ? data_len : data_max_len;
}
