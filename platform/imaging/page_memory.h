// Memory for whole images and whole files.
//
// Fresh memory costs a page fault for every 4 KiB the first time it is written, and on a virtual
// machine a fault costs 10 µs or more: a 24-megapixel RGB image paid over 200 ms in faults before
// a single pixel was decoded. Buffers of 2 MiB and more are therefore mapped on 2 MiB boundaries
// and offered to the kernel for transparent huge pages, which take one fault per 2 MiB. Where
// the kernel has none to give, they behave as ordinary memory. Smaller buffers come from the
// heap, where freed blocks are reused without faulting again.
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
