#include "core/page_memory.h"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>

#include <array>
#include <mutex>
#endif

namespace zimg {

namespace {

#if defined(__linux__)
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From here on a block is cheaper as huge pages: 64 faults of 4 KiB cost more than clearing one
// 2 MiB page.
constexpr std::size_t kMappedFrom = std::size_t{256} << 10;

std::size_t roundUp(std::size_t value, std::size_t step) {
    return (value + step - 1) / step * step;
}

// Freed blocks kept for the next conversion, which then finds its memory already in place, as
// it would on the heap. A few blocks and 64 MiB at most, like glibc's own trim threshold.
class Keeper {
public:
    // A kept block of at least bytes and not more than twice that, or null. When there is none,
    // the kept blocks too small for this request are given back: the request is about to map
    // its own, and they would only add to the peak beside it.
    std::uint8_t* take(std::size_t bytes, std::size_t& mapped) {
        std::array<Slot, kSlots> released{};
        std::uint8_t* block = nullptr;
        {
            const std::lock_guard lock(m_mutex);
            Slot* best = nullptr;
            for (Slot& slot : m_slots)
                if (slot.block && slot.bytes >= bytes && slot.bytes <= 2 * bytes &&
                    (!best || slot.bytes < best->bytes))
                    best = &slot;
            if (best) {
                block = best->block;
                mapped = best->bytes;
                m_kept -= best->bytes;
                *best = Slot{};
            } else {
                for (std::size_t i = 0; i < kSlots; ++i)
                    if (m_slots[i].block && m_slots[i].bytes < bytes) {
                        released[i] = m_slots[i];
                        m_kept -= m_slots[i].bytes;
                        m_slots[i] = Slot{};
                    }
            }
        }
        for (const Slot& slot : released)
            if (slot.block)
                ::munmap(slot.block, slot.bytes);
        return block;
    }

    // True when the block is kept; false when the caller must unmap it.
    bool keep(std::uint8_t* block, std::size_t bytes) {
        const std::lock_guard lock(m_mutex);
        if (m_kept + bytes > kMaxKept)
            return false;
        for (Slot& slot : m_slots) {
            if (!slot.block) {
                slot = Slot{block, bytes};
                m_kept += bytes;
                return true;
            }
        }
        return false;
    }

private:
    static constexpr std::size_t kMaxKept = std::size_t{64} << 20;
    static constexpr std::size_t kSlots = 4;
    struct Slot {
        std::uint8_t* block = nullptr;
        std::size_t bytes = 0;
    };
    std::mutex m_mutex;
    std::array<Slot, kSlots> m_slots{};
    std::size_t m_kept = 0;
};

Keeper& keeper() {
    // Never destroyed: blocks may be freed by static destructors after it would have been.
    static Keeper* instance = new Keeper;
    return *instance;
}

std::uint8_t* mapHuge(std::size_t wanted) {
    // Map one huge page more than needed, then cut the ends off so that the block starts on a
    // 2 MiB boundary: only whole, aligned 2 MiB ranges can be huge pages.
    const std::size_t mapped = wanted + kHugePage;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    auto* start = static_cast<std::uint8_t*>(raw);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    auto* aligned = start + (roundUp(address, kHugePage) - address);
    if (aligned > start)
        ::munmap(start, static_cast<std::size_t>(aligned - start));
    if (std::uint8_t* end = aligned + wanted; end < start + mapped)
        ::munmap(end, static_cast<std::size_t>(start + mapped - end));
    ::madvise(aligned, wanted, MADV_HUGEPAGE);  // advice only; a refusal changes nothing
    return aligned;
}
#endif

}  // namespace

void PageMemoryFree::operator()(std::uint8_t* block) const noexcept {
    if (!block)
        return;
#if defined(__linux__)
    if (mappedBytes != 0) {
        if (!keeper().keep(block, mappedBytes))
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
    if (bytes >= kMappedFrom && bytes <= SIZE_MAX - 2 * kHugePage) {
        const std::size_t wanted = roundUp(bytes, kHugePage);
        std::size_t mapped = 0;
        if (std::uint8_t* block = keeper().take(wanted, mapped))
            return PageBuffer(block, PageMemoryFree{mapped});
        if (std::uint8_t* block = mapHuge(wanted))
            return PageBuffer(block, PageMemoryFree{wanted});
        return PageBuffer(nullptr, PageMemoryFree{});
    }
#endif
    return PageBuffer(new (std::nothrow) std::uint8_t[bytes], PageMemoryFree{});
}

}  // namespace zimg
