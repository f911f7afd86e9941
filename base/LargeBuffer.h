// Room for large byte buffers.
#pragma once

#include "base/Types.h"

#include <cstddef>

// Reserves capacity bytes. For buffers of several MiB the kernel is asked to
// back them with huge pages first: touching thousands of fresh small pages
// costs more than copying the bytes into them.
void reserveLarge(ByteBuffer& buffer, std::size_t capacity);
