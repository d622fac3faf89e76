#include "png/deflate_join.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace zimg {

namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads words as stored");

// Reads a deflate stream's bits, least significant first. Past the end it reads zeros, and
// counts them, so that a stream cut short is found without reading outside it.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : m_next(data), m_end(data + size) {}

    // At least 56 bits buffered afterwards; false once well past the end.
    bool refill()
    {
        if (m_end - m_next >= 8) {
            std::uint64_t word;
            std::memcpy(&word, m_next, 8);
            m_bits |= word << m_count;
            const unsigned bytes = (63 - m_count) >> 3;
            m_next += bytes;
            m_loaded += bytes;
            m_count |= 56;
            return true;
        }
        while (m_count <= 56) {
            const std::uint64_t byte = m_next < m_end ? *m_next++ : (++m_pastEnd, 0);
            m_bits |= byte << m_count;
            m_count += 8;
            ++m_loaded;
        }
        return m_pastEnd <= 8;
    }

    std::uint32_t peek(unsigned n) const
    {
        return static_cast<std::uint32_t>(m_bits & ((std::uint64_t{1} << n) - 1));
    }
    void drop(unsigned n)
    {
        m_bits >>= n;
        m_count -= n;
    }
    // n <= 32 bits, refilling as needed.
    std::uint32_t take(unsigned n)
    {
        if (m_count < n)
            refill();
        const std::uint32_t v = peek(n);
        drop(n);
        return v;
    }
    void alignToByte() { drop(m_count & 7); }

    // Bits read so far.
    std::size_t position() const { return m_loaded * 8 - m_count; }

    // Skips n whole bytes from a byte boundary; false if the stream has fewer.
    bool skipBytes(std::size_t n, std::size_t size)
    {
        const std::size_t at = position() / 8;
        if (n > size || at > size - n)
            return false;
        m_next = m_end - (size - at - n);
        m_loaded = at + n;
        m_bits = 0;
        m_count = 0;
        m_pastEnd = 0;
        return true;
    }

private:
    const std::uint8_t* m_next;
    const std::uint8_t* m_end;
    std::uint64_t m_bits = 0;
    unsigned m_count = 0;
    std::size_t m_loaded = 0;   // bytes taken into m_bits, those past the end included
    std::size_t m_pastEnd = 0;
};

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kLitLenTableBits = 11;
constexpr unsigned kDistanceTableBits = 9;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kLitLenSymbols = 286;
constexpr unsigned kDistanceSymbols = 30;

// Extra bits after each length symbol (from 257) and each distance symbol.
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                                       1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                                       4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,
                                                         4, 4, 5, 5, 6, 6, 7, 7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A canonical Huffman code: a table of the next tableBits bits for the codes that fit, and the
// counts and symbols in code order to decode the longer ones bit by bit. A table entry holds the
// symbol (bits 16 and up), the bits to skip after the code for it (8 to 15) and the code's length
// (0 to 7); 0 where no code that short starts with those bits.
template <unsigned TableBits, unsigned Symbols>
class HuffmanCode {
public:
    // extra: the extra bits after each symbol from firstExtra on. False for lengths that
    // over-subscribe the code.
    bool build(const std::uint8_t* lengths, unsigned n, const std::uint8_t* extra,
               unsigned extraCount, unsigned firstExtra)
    {
        m_counts.fill(0);
        for (unsigned s = 0; s < n; ++s)
            ++m_counts[lengths[s]];
        m_counts[0] = 0;
        int left = 1;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            left = (left << 1) - m_counts[len];
            if (left < 0)
                return false;
        }
        std::array<std::uint16_t, kMaxCodeBits + 1> offsets{};
        for (unsigned len = 1; len < kMaxCodeBits; ++len)
            offsets[len + 1] = static_cast<std::uint16_t>(offsets[len] + m_counts[len]);
        for (unsigned s = 0; s < n; ++s)
            if (lengths[s] != 0)
                m_symbols[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);

        m_table.fill(0);
        // Canonical codes in order of length, then symbol; stored reversed, first bit lowest.
        std::uint32_t code = 0;
        std::size_t index = 0;
        for (unsigned len = 1; len <= TableBits; ++len) {
            for (unsigned i = 0; i < m_counts[len]; ++i, ++code) {
                const unsigned symbol = m_symbols[index++];
                const unsigned skip = symbol >= firstExtra && symbol - firstExtra < extraCount
                                          ? extra[symbol - firstExtra]
                                          : 0;
                const std::uint32_t entry = symbol << 16 | skip << 8 | len;
                const std::uint32_t reversed = reverse(code, len);
                for (std::uint32_t at = reversed; at < (1u << TableBits); at += 1u << len)
                    m_table[at] = entry;
            }
            code <<= 1;
        }
        return true;
    }

    std::uint32_t entry(std::uint32_t bits) const { return m_table[bits]; }

    // The next symbol, bit by bit; -1 where no code matches.
    int decodeSlowly(BitReader& in) const
    {
        int code = 0;
        int first = 0;
        int index = 0;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            code |= static_cast<int>(in.take(1));
            const int count = m_counts[len];
            if (code - count < first)
                return m_symbols[index + (code - first)];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    static std::uint32_t reverse(std::uint32_t code, unsigned len)
    {
        std::uint32_t r = 0;
        for (unsigned i = 0; i < len; ++i, code >>= 1)
            r = (r << 1) | (code & 1);
        return r;
    }

    std::array<std::uint32_t, std::size_t{1} << TableBits> m_table{};
    std::array<std::uint16_t, kMaxCodeBits + 1> m_counts{};
    std::array<std::uint16_t, Symbols> m_symbols{};
};

using LitLenCode = HuffmanCode<kLitLenTableBits, 288>;
using DistanceCode = HuffmanCode<kDistanceTableBits, 32>;
using CodeLengthCode = HuffmanCode<7, 19>;

struct Codes {
    LitLenCode litLen;
    DistanceCode distance;
    bool build(const std::uint8_t* lengths, unsigned litLenCount, unsigned distanceCount)
    {
        return litLen.build(lengths, litLenCount, kLengthExtra.data(), kLengthExtra.size(),
                            kEndOfBlock + 1) &&
               distance.build(lengths + litLenCount, distanceCount, kDistanceExtra.data(),
                              kDistanceExtra.size(), 0);
    }
};

bool readDynamicCodes(BitReader& in, Codes& codes)
{
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    const unsigned litLenCount = in.take(5) + 257;
    const unsigned distanceCount = in.take(5) + 1;
    const unsigned codeLengthCount = in.take(4) + 4;
    if (litLenCount > kLitLenSymbols || distanceCount > kDistanceSymbols)
        return false;
    std::uint8_t codeLengthLengths[19] = {};
    for (unsigned i = 0; i < codeLengthCount; ++i)
        codeLengthLengths[kOrder[i]] = static_cast<std::uint8_t>(in.take(3));
    CodeLengthCode codeLengths;
    if (!codeLengths.build(codeLengthLengths, 19, nullptr, 0, 19))
        return false;

    std::uint8_t lengths[kLitLenSymbols + kDistanceSymbols] = {};
    const unsigned total = litLenCount + distanceCount;
    for (unsigned i = 0; i < total;) {
        if (!in.refill())
            return false;
        const int symbol = codeLengths.decodeSlowly(in);
        if (symbol < 0)
            return false;
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t value = 0;
        unsigned repeat = 0;
        if (symbol == 16) {
            if (i == 0)
                return false;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
        } else if (symbol == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (repeat > total - i)
            return false;
        std::memset(lengths + i, value, repeat);
        i += repeat;
    }
    if (lengths[kEndOfBlock] == 0)
        return false;
    return codes.build(lengths, litLenCount, distanceCount);
}

void buildFixedCodes(Codes& codes)
{
    std::uint8_t lengths[288 + kDistanceSymbols];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    std::memset(lengths + 288, 5, kDistanceSymbols);
    codes.litLen.build(lengths, 288, kLengthExtra.data(), kLengthExtra.size(), kEndOfBlock + 1);
    codes.distance.build(lengths + 288, kDistanceSymbols, kDistanceExtra.data(),
                         kDistanceExtra.size(), 0);
}

// Reads one block's codes up to and including its end-of-block code, without producing its data.
bool skipCodedBlock(BitReader& in, const Codes& codes)
{
    for (;;) {
        if (!in.refill())
            return false;
        unsigned symbol;
        const std::uint32_t entry = codes.litLen.entry(in.peek(kLitLenTableBits));
        if (entry != 0) {
            symbol = entry >> 16;
            if (symbol < kEndOfBlock) {
                in.drop(entry & 0xff);
                continue;
            }
            // A length's code and its extra bits: at most 11 + 5 of the 56 buffered.
            in.drop((entry & 0xff) + (entry >> 8 & 0xff));
        } else {
            const int slow = codes.litLen.decodeSlowly(in);
            if (slow < 0)
                return false;
            symbol = static_cast<unsigned>(slow);
            if (symbol < kEndOfBlock)
                continue;
            if (symbol > kEndOfBlock && symbol < kLitLenSymbols)
                in.take(kLengthExtra[symbol - kEndOfBlock - 1]);
        }
        if (symbol == kEndOfBlock)
            return true;
        if (symbol >= kLitLenSymbols)
            return false;
        if (!in.refill())
            return false;
        const std::uint32_t distance = codes.distance.entry(in.peek(kDistanceTableBits));
        unsigned distanceSymbol;
        if (distance != 0) {
            distanceSymbol = distance >> 16;
            in.drop((distance & 0xff) + (distance >> 8 & 0xff));
        } else {
            const int slow = codes.distance.decodeSlowly(in);
            if (slow < 0 || slow >= static_cast<int>(kDistanceSymbols))
                return false;
            distanceSymbol = static_cast<unsigned>(slow);
            in.take(kDistanceExtra[distanceSymbol]);
        }
        if (distanceSymbol >= kDistanceSymbols)
            return false;
    }
}

}  // namespace

std::size_t unfinishDeflateStream(std::uint8_t* bytes, std::size_t size)
{
    BitReader in(bytes, size);
    auto codes = std::make_unique<Codes>();
    std::unique_ptr<Codes> fixed;  // built when a block first needs them
    std::size_t finalHeader = 0;
    for (bool final = false; !final;) {
        if (!in.refill())
            return 0;
        finalHeader = in.position();
        final = in.take(1) != 0;
        const unsigned type = in.take(2);
        if (type == 0) {
            in.alignToByte();
            const std::uint32_t length = in.take(16);
            const std::uint32_t check = in.take(16);
            if ((length ^ 0xffff) != check || !in.skipBytes(length, size))
                return 0;
        } else if (type == 1) {
            if (!fixed) {
                fixed = std::make_unique<Codes>();
                buildFixedCodes(*fixed);
            }
            if (!skipCodedBlock(in, *fixed))
                return 0;
        } else if (type == 2) {
            if (!readDynamicCodes(in, *codes) || !skipCodedBlock(in, *codes))
                return 0;
        } else {
            return 0;
        }
    }
    const std::size_t end = in.position();
    if (end > size * 8 || (end + 7) / 8 != size)
        return 0;

    // The final mark off, the last byte's unused bits cleared, then an empty stored block: three
    // zero bits for its header, zeros to the byte boundary, and its length, 0, and the
    // length's complement.
    bytes[finalHeader / 8] &= static_cast<std::uint8_t>(~(1u << (finalHeader % 8)));
    if (end % 8 != 0)
        bytes[end / 8] &= static_cast<std::uint8_t>((1u << (end % 8)) - 1);
    const std::size_t stored = (end + 3 + 7) / 8;
    for (std::size_t i = size; i < stored; ++i)
        bytes[i] = 0;
    static constexpr std::uint8_t kEmptyStored[4] = {0x00, 0x00, 0xff, 0xff};
    std::memcpy(bytes + stored, kEmptyStored, sizeof kEmptyStored);
    return stored + sizeof kEmptyStored;
}

}  // namespace zimg
