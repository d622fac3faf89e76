#include "tiff_lzw.h"

#include <array>
#include <memory>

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
class Encoder {
public:
    explicit Encoder(std::vector<std::uint8_t>& out) : m_out(out) { resetTable(); }

    void encode(const std::uint8_t* data, std::size_t size) {
        if (size == 0) {
            put(kClear);
            put(kEndOfInformation);
            flushBits();
            return;
        }
        put(kClear);
        int prefix = data[0];
        for (std::size_t i = 1; i < size; ++i) {
            const std::uint8_t c = data[i];
            const std::uint32_t key = static_cast<std::uint32_t>(prefix) << 8 | c;
            std::size_t slot = (key * 0x9E3779B1u) >> (32 - kSlotBits);
            for (;;) {
                if (m_keys[slot] == key) {
                    prefix = m_codes[slot];
                    break;
                }
                if (m_keys[slot] == kEmpty) {
                    put(prefix);
                    prefix = c;
                    m_keys[slot] = key;
                    m_codes[slot] = static_cast<std::uint16_t>(m_next++);
                    if (m_next == kTableFull) {
                        put(kClear);
                        resetTable();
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
    }

private:
    static constexpr int kSlotBits = 13;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

    void resetTable() {
        m_keys.fill(kEmpty);
        m_next = kFirstFree;
        m_bits = kMinBits;
        m_maxCode = (1 << kMinBits) - 1;
    }

    void put(int code) {
        m_pending = m_pending << m_bits | static_cast<std::uint32_t>(code);
        m_pendingBits += m_bits;
        while (m_pendingBits >= 8) {
            m_pendingBits -= 8;
            m_out.push_back(static_cast<std::uint8_t>(m_pending >> m_pendingBits));
        }
        m_pending &= (1u << m_pendingBits) - 1;
    }

    void flushBits() {
        if (m_pendingBits > 0)
            m_out.push_back(static_cast<std::uint8_t>(m_pending << (8 - m_pendingBits)));
        m_pending = 0;
        m_pendingBits = 0;
    }

    std::vector<std::uint8_t>& m_out;
    std::array<std::uint32_t, kSlots> m_keys{};
    std::array<std::uint16_t, kSlots> m_codes{};
    int m_next = kFirstFree;
    int m_bits = kMinBits;
    int m_maxCode = (1 << kMinBits) - 1;
    std::uint32_t m_pending = 0;
    int m_pendingBits = 0;
};

}  // namespace

void encodeTiffLzw(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    out.clear();
    // Worst case: 12 bits per byte plus a clear code every ~4000 codes; most data needs far less.
    out.reserve(size + size / 2 + 16);
    auto encoder = std::make_unique<Encoder>(out);
    encoder->encode(data, size);
}

}  // namespace zimg
