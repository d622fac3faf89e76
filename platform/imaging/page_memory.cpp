#include "page_memory.h"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zimg {

namespace {

#if defined(__linux__)
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t value, std::size_t step) {
    return (value + step - 1) / step * step;
}
#endif

}  // namespace

void PageMemoryFree::operator()(std::uint8_t* block) const noexcept {
    if (!block)
        return;
#if defined(__linux__)
    if (mappedBytes != 0) {
        ::munmap(block, mappedBytes);
        return;
    }
#endif
    delete[] block;
}

PageBuffer allocatePages(std::size_t bytes) noexcept {
    if (bytes == 0)
        bytes = 1;
#if defined(__linux__)
    if (bytes >= kHugePage && bytes <= SIZE_MAX - 2 * kHugePage) {
        // Map one huge page more than needed, then cut the ends off so that the block starts on
        // a 2 MiB boundary: only whole, aligned 2 MiB ranges can be huge pages.
        const std::size_t wanted = roundUp(bytes, kHugePage);
        const std::size_t mapped = wanted + kHugePage;
        void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        if (raw == MAP_FAILED)
            return PageBuffer(nullptr, PageMemoryFree{});
        auto* start = static_cast<std::uint8_t*>(raw);
        const auto address = reinterpret_cast<std::uintptr_t>(start);
        auto* aligned = start + (roundUp(address, kHugePage) - address);
        if (aligned > start)
            ::munmap(start, static_cast<std::size_t>(aligned - start));
        if (std::uint8_t* end = aligned + wanted; end < start + mapped)
            ::munmap(end, static_cast<std::size_t>(start + mapped - end));
        ::madvise(aligned, wanted, MADV_HUGEPAGE);  // advice only; a refusal changes nothing
        return PageBuffer(aligned, PageMemoryFree{wanted});
    }
#endif
    return PageBuffer(new (std::nothrow) std::uint8_t[bytes], PageMemoryFree{});
}

}  // namespace zimg
