/* Bundle elements: self-describing pieces (kernels, device trees, root file
 * systems) at 1024-byte boundaries inside a partition, found through their
 * "ElemDesc" descriptors. Plain structures and functions; all integers of the
 * format are little-endian. A null context, element or handler argument is a
 * programming error and stops the process. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/* A byte store: four operations, each taking the handler itself first. */
struct data_handler {
    /* Number of bytes that can be read. */
    uint64_t (*size)(data_handler* handler);
    /* The bytes in place, or null when the range is not wholly inside or
     * direct access is not offered. */
    const void* (*map)(data_handler* handler, uint64_t offset, size_t len);
    /* Bytes copied (0 at or past the end), negative on error. */
    ssize_t (*read)(data_handler* handler, void* buf, uint64_t offset, size_t len);
    /* Bytes appended, negative on error. */
    ssize_t (*write)(data_handler* handler, const void* buf, size_t len);
};

enum : uint32_t {
    BUNDLE_BLOCK_SIZE = 1024,
    BUNDLE_DESC_MIN_LEN = 24,
    BUNDLE_DESC_MAX_LEN = 552,
    BUNDLE_DESC_LEN = 40,       /* as written */
    BUNDLE_DESC_MAX_VERSION = 15, /* fields from offset 28 on count up to this version */
};

/* Descriptor flags. */
enum : uint8_t {
    ELEM_TRAILING_DESC = 0x01, /* the data precedes the descriptor */
    ELEM_END = 0x02,
};

/* Context flags. */
enum : uint32_t {
    BUNDLE_ALLOW_TRUNCATED = 0x01, /* a leading element whose data runs past the end is still yielded */
    BUNDLE_RETURN_END = 0x02,      /* end elements are yielded */
};

/* Element types. */
enum : uint8_t {
    BUNDLE_TYPE_KERNEL = 1,
    BUNDLE_TYPE_DTB = 2,
    BUNDLE_TYPE_ROOTFS = 3,
    BUNDLE_TYPE_END = 255,
};

/* Element encodings. */
enum : uint8_t {
    BUNDLE_ENCODING_NONE = 1,
    BUNDLE_ENCODING_ZLIB = 2,
};

/* Descriptor field offsets. */
enum : uint32_t {
    ELEMDESC_MAGIC = 0,
    ELEMDESC_CRC = 8,
    ELEMDESC_LEN = 12,
    ELEMDESC_VERSION = 14,
    ELEMDESC_FLAGS = 15,
    ELEMDESC_DATA_LEN = 16,
    ELEMDESC_DATA_LEN_HIGH = 20,
    ELEMDESC_DATA_CRC = 24,
    ELEMDESC_ENCODING = 28,
    ELEMDESC_TYPE = 29,
    ELEMDESC_SUBTYPE = 30,
    ELEMDESC_DECODED_LEN = 32,
    ELEMDESC_DECODED_LEN_HIGH = 36,
};

enum bundle_state : uint8_t {
    BUNDLE_STATE_START,
    BUNDLE_STATE_IN_PROGRESS,
    BUNDLE_STATE_FINISHED,
};

struct bundle_ctx {
    data_handler* handler;
    uint64_t size;       /* from the handler at initialisation; 0 without size() */
    uint64_t cur_offset; /* descriptor of the current element */
    uint64_t next_offset;
    uint32_t flags;
    bundle_state state;
};

struct bundle_elem {
    data_handler* handler;
    uint8_t desc[BUNDLE_DESC_MAX_LEN]; /* first min(descriptor length, 552) bytes, rest zero */
    uint64_t data_offset;
    uint64_t offset;    /* descriptor (leading form) or data (trailing form) */
    uint64_t total_len; /* the whole element, padding included */
};

int bundle_ctx_init(bundle_ctx* ctx, uint32_t flags, data_handler* data_handler);
void bundle_ctx_reset(bundle_ctx* ctx);
/* Next element, or false when there is none. read_error (optional) is set
 * when a read of the handler failed. strict forbids skipping anything that
 * is not a valid leading-form descriptor. */
bool bundle_next_elem(bundle_ctx* ctx, bundle_elem* elem, bool strict, bool* read_error);

/* The first four read 0 when the descriptor version is above 15. */
uint8_t bundle_elem_type(const bundle_elem* elem);
uint16_t bundle_elem_subtype(const bundle_elem* elem);
uint8_t bundle_elem_encoding(const bundle_elem* elem);
uint32_t bundle_elem_decoded_len(const bundle_elem* elem);
uint32_t bundle_elem_len(const bundle_elem* elem);
uint64_t bundle_elem_data_offset(const bundle_elem* elem);
uint64_t bundle_elem_offset(const bundle_elem* elem);
uint64_t bundle_elem_total_len(const bundle_elem* elem);
/* The data in place, or null when the handler offers no direct access. */
const void* bundle_elem_data(const bundle_elem* elem);
/* CRC-32 of the element's data (not checked while iterating); false when the
 * data cannot be read whole. */
bool bundle_elem_data_crc(const bundle_elem* elem, uint32_t* crc);

/* Always-on check of a caller's argument. */
[[noreturn]] void bundle_assert_fail(const char* expression, const char* file, int line, const char* function);
#define BUNDLE_ASSERT(expr) ((expr) ? (void)0 : bundle_assert_fail(#expr, __FILE__, __LINE__, __func__))
