#include "firmware/bundle/api.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr size_t kSquashfsSuperblockSize = 96;
constexpr size_t kSquashfsBytesUsed = 40;
constexpr char kElemMagic[] = "ElemDesc";
constexpr char kSquashfsMagic[] = "hsqs";
constexpr size_t kCrcPiece = 16384;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

uint64_t round_up(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

uint32_t crc_of(const uint8_t* data, size_t len)
{
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(len)));
}

bool finish(bundle_ctx* ctx)
{
    ctx->state = BUNDLE_STATE_FINISHED;
    ctx->next_offset = 0;
    return false;
}

enum class SkipResult { Found, None, Stop };

/* Offset 0 holds no descriptor: a SquashFS image there tells where to look next. */
SkipResult squashfs_end(bundle_ctx* ctx, uint64_t* end, bool* read_error)
{
    if (ctx->size < kSquashfsSuperblockSize)
        return SkipResult::Stop;
    uint8_t superblock[kSquashfsSuperblockSize];
    const ssize_t n = ctx->handler->read(ctx->handler, superblock, 0, sizeof superblock);
    if (n < 0) {
        if (read_error)
            *read_error = true;
        return SkipResult::Stop;
    }
    if (static_cast<size_t>(n) < sizeof superblock)
        return SkipResult::Stop;
    if (std::memcmp(superblock, kSquashfsMagic, 4) != 0)
        return SkipResult::None;
    const uint64_t used = le64(superblock + kSquashfsBytesUsed);
    if (used > UINT64_MAX - (BUNDLE_BLOCK_SIZE - 1))
        return SkipResult::Stop;
    *end = round_up(used, BUNDLE_BLOCK_SIZE);
    return *end == 0 ? SkipResult::None : SkipResult::Found;
}

enum class DescCheck { Valid, Invalid, Stop };

DescCheck check_desc(const bundle_ctx* ctx, const uint8_t* desc, size_t got, uint64_t scan)
{
    const uint16_t len = le16(desc + ELEMDESC_LEN);
    if (len < BUNDLE_DESC_MIN_LEN)
        return DescCheck::Invalid;
    if (len > got)
        return DescCheck::Stop;
    if (ctx->size - scan < len)
        return DescCheck::Invalid;
    if (crc_of(desc + ELEMDESC_LEN, len - ELEMDESC_LEN) != le32(desc + ELEMDESC_CRC))
        return DescCheck::Invalid;
    return DescCheck::Valid;
}

}  // namespace

void bundle_assert_fail(const char* expression, const char* file, int line, const char* function)
{
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expression);
    std::abort();
}

int bundle_ctx_init(bundle_ctx* ctx, uint32_t flags, data_handler* data_handler)
{
    BUNDLE_ASSERT(ctx);
    BUNDLE_ASSERT(data_handler);
    ctx->handler = data_handler;
    ctx->flags = flags;
    ctx->size = data_handler->size ? data_handler->size(data_handler) : 0;
    bundle_ctx_reset(ctx);
    return 0;
}

void bundle_ctx_reset(bundle_ctx* ctx)
{
    BUNDLE_ASSERT(ctx);
    ctx->state = BUNDLE_STATE_START;
    ctx->cur_offset = 0;
    ctx->next_offset = 0;
}

bool bundle_next_elem(bundle_ctx* ctx, bundle_elem* elem, bool strict, bool* read_error)
{
    BUNDLE_ASSERT(ctx);
    BUNDLE_ASSERT(elem);
    if (read_error)
        *read_error = false;
    data_handler* const h = ctx->handler;
    if (!h || !h->read || ctx->state == BUNDLE_STATE_FINISHED)
        return finish(ctx);

    uint64_t start = 0;
    if (ctx->state == BUNDLE_STATE_IN_PROGRESS) {
        start = ctx->next_offset;
        ctx->next_offset = 0;
    }

    uint8_t desc[BUNDLE_DESC_MAX_LEN];
    for (uint64_t scan = start;; scan += BUNDLE_BLOCK_SIZE) {
        if (scan > kMax32)
            return finish(ctx);
        if (scan > ctx->size || ctx->size - scan < BUNDLE_DESC_MIN_LEN)
            return finish(ctx);
        const ssize_t got = h->read(h, desc, scan, sizeof desc);
        if (got < 0) {
            if (read_error)
                *read_error = true;
            return finish(ctx);
        }
        if (got < static_cast<ssize_t>(BUNDLE_DESC_MIN_LEN))
            return finish(ctx);

        if (std::memcmp(desc, kElemMagic, 8) != 0) {
            if (strict)
                return finish(ctx);
            if (scan != 0)
                continue;
            uint64_t end = 0;
            switch (squashfs_end(ctx, &end, read_error)) {
            case SkipResult::Stop:
                return finish(ctx);
            case SkipResult::None:
                continue; /* on at 1024 */
            case SkipResult::Found:
                if (end > kMax32 || end > ctx->size)
                    return finish(ctx);
                /* The loop adds one block. */
                scan = end - BUNDLE_BLOCK_SIZE;
                continue;
            }
        }

        const DescCheck check = check_desc(ctx, desc, static_cast<size_t>(got), scan);
        if (check == DescCheck::Stop)
            return finish(ctx);
        if (check == DescCheck::Invalid) {
            if (strict)
                return finish(ctx);
            continue;
        }
        if (le32(desc + ELEMDESC_DATA_LEN_HIGH) != 0)
            return finish(ctx);

        const uint64_t desc_len = le16(desc + ELEMDESC_LEN);
        const uint64_t data_len = le32(desc + ELEMDESC_DATA_LEN);
        const uint8_t flags = desc[ELEMDESC_FLAGS];
        const bool trailing = (flags & ELEM_TRAILING_DESC) != 0;

        bool has_next = false;
        uint64_t next = 0;
        if (trailing) {
            if (strict)
                return finish(ctx);
            next = scan + round_up(desc_len, BUNDLE_BLOCK_SIZE);
            has_next = next < ctx->size;
        } else {
            const uint64_t span = round_up(data_len + round_up(desc_len, 8), BUNDLE_BLOCK_SIZE);
            next = scan + span;
            has_next = next < ctx->size && span <= kMax32 && next <= kMax32;
        }
        if (flags & ELEM_END) {
            if (!(ctx->flags & BUNDLE_RETURN_END))
                return finish(ctx);
            has_next = false;
        }

        uint64_t data_offset = 0;
        uint64_t elem_offset = 0;
        uint64_t total_len = 0;
        if (trailing) {
            if (scan - start < data_len)
                return finish(ctx);
            data_offset = scan - round_up(data_len, BUNDLE_BLOCK_SIZE);
            elem_offset = data_offset;
            total_len = round_up(data_len, BUNDLE_BLOCK_SIZE) + round_up(desc_len, BUNDLE_BLOCK_SIZE);
        } else {
            if (ctx->size - scan < round_up(desc_len, 8))
                return finish(ctx);
            data_offset = scan + round_up(desc_len, 8);
            if (!(ctx->flags & BUNDLE_ALLOW_TRUNCATED) && ctx->size - data_offset < data_len)
                return finish(ctx);
            elem_offset = scan;
            total_len = (data_len + BUNDLE_BLOCK_SIZE - 1 + round_up(desc_len, 8)) / BUNDLE_BLOCK_SIZE *
                        BUNDLE_BLOCK_SIZE;
        }

        ctx->next_offset = has_next ? next : 0;
        ctx->state = has_next ? BUNDLE_STATE_IN_PROGRESS : BUNDLE_STATE_FINISHED;
        ctx->cur_offset = scan;
        std::memset(elem, 0, sizeof *elem);
        std::memcpy(elem->desc, desc, desc_len);
        elem->handler = h;
        elem->data_offset = data_offset;
        elem->offset = elem_offset;
        elem->total_len = total_len;
        return true;
    }
}

namespace {

const uint8_t* desc_of(const bundle_elem* elem)
{
    BUNDLE_ASSERT(elem);
    return elem->desc;
}

bool versioned_fields(const bundle_elem* elem) { return desc_of(elem)[ELEMDESC_VERSION] <= BUNDLE_DESC_MAX_VERSION; }

}  // namespace

uint8_t bundle_elem_type(const bundle_elem* elem)
{
    return versioned_fields(elem) ? elem->desc[ELEMDESC_TYPE] : 0;
}

uint16_t bundle_elem_subtype(const bundle_elem* elem)
{
    return versioned_fields(elem) ? le16(elem->desc + ELEMDESC_SUBTYPE) : 0;
}

uint8_t bundle_elem_encoding(const bundle_elem* elem)
{
    return versioned_fields(elem) ? elem->desc[ELEMDESC_ENCODING] : 0;
}

uint32_t bundle_elem_decoded_len(const bundle_elem* elem)
{
    return versioned_fields(elem) ? le32(elem->desc + ELEMDESC_DECODED_LEN) : 0;
}

uint32_t bundle_elem_len(const bundle_elem* elem) { return le32(desc_of(elem) + ELEMDESC_DATA_LEN); }

uint64_t bundle_elem_data_offset(const bundle_elem* elem)
{
    BUNDLE_ASSERT(elem);
    return elem->data_offset;
}

uint64_t bundle_elem_offset(const bundle_elem* elem)
{
    BUNDLE_ASSERT(elem);
    return elem->offset;
}

uint64_t bundle_elem_total_len(const bundle_elem* elem)
{
    BUNDLE_ASSERT(elem);
    return elem->total_len;
}

const void* bundle_elem_data(const bundle_elem* elem)
{
    BUNDLE_ASSERT(elem);
    data_handler* h = elem->handler;
    if (!h || !h->map)
        return nullptr;
    return h->map(h, elem->data_offset, bundle_elem_len(elem));
}

bool bundle_elem_data_crc(const bundle_elem* elem, uint32_t* crc)
{
    BUNDLE_ASSERT(elem);
    BUNDLE_ASSERT(crc);
    const size_t len = bundle_elem_len(elem);
    if (const void* data = bundle_elem_data(elem)) {
        *crc = crc_of(static_cast<const uint8_t*>(data), len);
        return true;
    }
    data_handler* h = elem->handler;
    if (!h || !h->read)
        return false;
    uLong value = crc32(0L, Z_NULL, 0);
    uint8_t piece[kCrcPiece];
    for (size_t done = 0; done < len;) {
        const size_t want = len - done < kCrcPiece ? len - done : kCrcPiece;
        const ssize_t got = h->read(h, piece, elem->data_offset + done, want);
        if (got <= 0)
            return false;
        value = crc32(value, piece, static_cast<uInt>(got));
        done += static_cast<size_t>(got);
    }
    *crc = static_cast<uint32_t>(value);
    return true;
}
