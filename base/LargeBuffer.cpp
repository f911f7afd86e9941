#include "base/LargeBuffer.h"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

void reserveLarge(ByteBuffer& buffer, std::size_t capacity)
{
    buffer.reserve(capacity);
#ifdef __linux__
    constexpr std::size_t kHugePage = 2u << 20;
    if (capacity < kHugePage)
        return;
    // Only whole pages inside the allocation; a refusal only costs speed.
    const auto first = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t begin = (first + 4095) & ~std::uintptr_t{4095};
    const std::uintptr_t end = (first + capacity) & ~std::uintptr_t{4095};
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}
