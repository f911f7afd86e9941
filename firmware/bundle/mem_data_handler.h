/* A data_handler over a caller's buffer; it does not own the bytes. */
#pragma once

#include "firmware/bundle/api.h"

struct mem_data_handler {
    data_handler ops; /* first, so the handler pointer is the object's */
    uint8_t* data;
    size_t len;
    size_t max_len;
};

/* Current length = min(len, max_len); write() appends up to max_len. */
void mem_data_handler_init(mem_data_handler* h, void* data, size_t data_len, size_t data_max_len);
