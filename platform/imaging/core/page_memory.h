// Memory for whole images and whole files.
//
// Fresh memory costs a page fault for every 4 KiB the first time it is written, and on a virtual
// machine a fault costs 10 µs or more: a 24-megapixel RGB image would pay over 200 ms in faults
// before a single pixel is decoded, a 700 KiB BMP more than its whole conversion. Buffers of
// 256 KiB and more are therefore mapped in whole 2 MiB units on 2 MiB boundaries and offered to
// the kernel for transparent huge pages, which take one fault per 2 MiB. Where the kernel has
// none to give, they behave as ordinary memory. A few freed blocks are kept for the next
// conversion, which then finds its memory in place. Smaller buffers come from the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zimg {

struct PageMemoryFree {
    std::size_t mappedBytes = 0;  // 0: the block came from the heap
    void operator()(std::uint8_t* block) const noexcept;
};

using PageBuffer = std::unique_ptr<std::uint8_t[], PageMemoryFree>;

// Uninitialised memory of at least bytes (at least one byte); null when there is none to be had.
PageBuffer allocatePages(std::size_t bytes) noexcept;

}  // namespace zimg
