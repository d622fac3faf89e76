#include "tiff/tiff_lzw.h"

#include <array>

namespace zimg {

namespace {

constexpr int kClear = 256;
constexpr int kEndOfInformation = 257;
constexpr int kFirstFree = 258;
constexpr int kMinBits = 9;
constexpr int kMaxBits = 12;
// libtiff's decoder stops one short of 4096 entries; the table is cleared there.
constexpr int kTableFull = (1 << kMaxBits) - 2;

// Same codes as libtiff's own encoder, which spends most of a save in its hash probing: an
// open-addressed table keyed on (prefix code, next byte), small enough to stay in cache.
//
// A photograph's differenced rows fill the table every few kilobytes. Instead of emptying it
// each time, every entry carries the number of the table it was made in, and a clear starts a new
// number: an entry of an older table reads as empty.
class Encoder {
public:
    explicit Encoder(std::uint8_t* out) : m_cursor(out) {}

    std::uint8_t* encode(const std::uint8_t* data, std::size_t size) {
        put(kClear);
        if (size == 0) {
            put(kEndOfInformation);
            flushBits();
            return m_cursor;
        }
        int prefix = data[0];
        for (std::size_t i = 1; i < size; ++i) {
            const std::uint8_t c = data[i];
            const std::uint32_t key = m_table << 20 | static_cast<std::uint32_t>(prefix) << 8 | c;
            std::size_t slot = (key * 0x9E3779B1u) >> (32 - kSlotBits);
            for (;;) {
                const std::uint32_t found = m_keys[slot];
                if (found == key) {
                    prefix = m_codes[slot];
                    break;
                }
                if (found >> 20 != m_table) {
                    put(prefix);
                    prefix = c;
                    m_keys[slot] = key;
                    m_codes[slot] = static_cast<std::uint16_t>(m_next++);
                    if (m_next == kTableFull) {
                        put(kClear);
                        newTable();
                    } else if (m_next > m_maxCode) {
                        ++m_bits;
                        m_maxCode = (1 << m_bits) - 1;
                    }
                    break;
                }
                slot = (slot + 1) & (kSlots - 1);
            }
        }
        // The reader adds an entry for the last code too, and may widen before the end code.
        put(prefix);
        ++m_next;
        if (m_next == kTableFull)
            put(kClear), m_bits = kMinBits;
        else if (m_next > m_maxCode)
            ++m_bits;
        put(kEndOfInformation);
        flushBits();
        return m_cursor;
    }

private:
    static constexpr int kSlotBits = 13;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    // Table numbers take the 12 bits above a key's 20; number 0 is never used, so the
    // zero-filled start reads as empty.
    static constexpr std::uint32_t kLastTable = 0xFFF;

    void newTable() {
        if (++m_table > kLastTable) {
            m_keys.fill(0);
            m_table = 1;
        }
        m_next = kFirstFree;
        m_bits = kMinBits;
        m_maxCode = (1 << kMinBits) - 1;
    }

    // Codes gather in a 64-bit word, first code highest, and leave it 32 bits at a time; bits
    // above the pending ones are stale and fall away when a word is taken.
    void put(int code) {
        m_pending = m_pending << m_bits | static_cast<std::uint32_t>(code);
        m_pendingBits += m_bits;
        if (m_pendingBits >= 32) {
            m_pendingBits -= 32;
            const auto word = static_cast<std::uint32_t>(m_pending >> m_pendingBits);
            m_cursor[0] = static_cast<std::uint8_t>(word >> 24);
            m_cursor[1] = static_cast<std::uint8_t>(word >> 16);
            m_cursor[2] = static_cast<std::uint8_t>(word >> 8);
            m_cursor[3] = static_cast<std::uint8_t>(word);
            m_cursor += 4;
        }
    }

    void flushBits() {
        for (; m_pendingBits >= 8; m_pendingBits -= 8)
            *m_cursor++ = static_cast<std::uint8_t>(m_pending >> (m_pendingBits - 8));
        if (m_pendingBits > 0)
            *m_cursor++ = static_cast<std::uint8_t>(m_pending << (8 - m_pendingBits));
        m_pendingBits = 0;
    }

    std::array<std::uint32_t, kSlots> m_keys{};  // table number << 20 | prefix << 8 | byte
    std::array<std::uint16_t, kSlots> m_codes{};
    std::uint32_t m_table = 1;
    int m_next = kFirstFree;
    int m_bits = kMinBits;
    int m_maxCode = (1 << kMinBits) - 1;
    std::uint8_t* m_cursor;
    std::uint64_t m_pending = 0;
    int m_pendingBits = 0;
};

}  // namespace

std::size_t tiffLzwBound(std::size_t size) {
    // At most one code per byte, a clear code per 3838 codes and three more, 12 bits each.
    return size + size / 2 + size / 64 + 32;
}

std::size_t encodeTiffLzw(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    Encoder encoder(out);  // 48 KiB, on the stack: nothing to allocate, nothing to fail
    return static_cast<std::size_t>(encoder.encode(data, size) - out);
}

}  // namespace zimg
