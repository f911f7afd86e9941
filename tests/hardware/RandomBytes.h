// Reproducible test data: count pseudo-random bytes from a seed.
#pragma once

#include "base/Types.h"

#include <random>

inline ByteBuffer randomBytes(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    ByteBuffer bytes(count);
    for (std::uint8_t& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}
