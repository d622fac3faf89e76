#include "gif/gif_lzw.h"

#include "core/source_bytes.h"

#include <algorithm>

namespace zimg {

namespace {

// Small enough to be a fraction of a block of a file read on demand, large enough that moving it
// on costs nothing next to decoding it.
constexpr std::size_t kWindowBytes = std::size_t{256} << 10;

}  // namespace

GifLzwReader::GifLzwReader(SourceBytes& bytes, std::uint64_t pos)
    : m_bytes(&bytes), m_data(bytes.read(pos, kWindowBytes)), m_windowStart(pos) {
    if (m_data.empty()) {
        m_state = State::Short;
        return;
    }
    m_minCodeSize = m_data[m_pos++];
    // A first code of more than 12 bits cannot exist.
    if (m_minCodeSize < 1 || m_minCodeSize > 11) {
        m_state = State::Broken;
        return;
    }
    m_clear = 1 << m_minCodeSize;
    for (int i = 0; i < m_clear; ++i) {
        m_first[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        m_length[static_cast<std::size_t>(i)] = 1;
    }
    reset();
}

// Inside a sub-block with two bytes left, a code (at most 12 bits) is at hand without the
// sub-block bookkeeping; the rest goes a byte at a time.
inline bool GifLzwReader::nextCode(int& code) {
    if (m_bitCount < m_codeSize && m_blockLeft >= 2 && m_data.size() - m_pos >= 2) {
        m_bits |= (std::uint32_t{m_data[m_pos]} | std::uint32_t{m_data[m_pos + 1]} << 8)
                  << m_bitCount;
        m_pos += 2;
        m_blockLeft -= 2;
        m_bitCount += 16;
    }
    while (m_bitCount < m_codeSize) {
        std::uint8_t byte = 0;
        if (!nextByte(byte))
            return false;
        m_bits |= std::uint32_t{byte} << m_bitCount;
        m_bitCount += 8;
    }
    code = static_cast<int>(m_bits & ((1u << m_codeSize) - 1));
    m_bits >>= m_codeSize;
    m_bitCount -= m_codeSize;
    return true;
}

// Each code's string is written straight into the caller's pixels, last pixel first, since the
// table knows its length; only a string that runs past count goes through m_pending.
std::size_t GifLzwReader::read(std::uint8_t* out, std::size_t count) {
    std::size_t n = std::min(count, m_pendingSize - m_pendingPos);
    std::copy_n(m_pending.data() + m_pendingPos, n, out);
    m_pendingPos += n;
    while (n < count && m_state == State::Reading) {
        int code = 0;
        if (!nextCode(code)) {
            m_state = State::Short;
            break;
        }
        if (code == m_clear) {
            reset();
            continue;
        }
        if (code == m_clear + 1) {
            m_state = State::Ended;
            break;
        }
        // After a clear the first code must be a literal. Literals past 255 can come with initial
        // code sizes above 8; no palette has them.
        if ((m_previous < 0 && code > m_clear) || code > m_next || code >= kMaxCodes ||
            (code < m_clear && code > 255)) {
            m_state = State::Broken;
            break;
        }
        // code == m_next is the code being defined by this very step: the previous string plus
        // its own first pixel.
        const bool defining = code == m_next;
        const int base = defining ? m_previous : code;
        const std::size_t length = std::size_t{m_length[base]} + (defining ? 1 : 0);
        std::uint8_t* const string = length <= count - n ? out + n : m_pending.data();
        std::uint8_t* p = string + length;
        if (defining)
            *--p = m_first[m_previous];
        int walk = base;
        for (; walk > m_clear + 1; walk = m_prefix[walk])
            *--p = m_suffix[walk];
        *--p = static_cast<std::uint8_t>(walk);

        if (m_previous >= 0 && m_next < kMaxCodes) {
            m_prefix[m_next] = static_cast<std::uint16_t>(m_previous);
            m_suffix[m_next] = string[0];
            m_first[m_next] = m_first[m_previous];
            m_length[m_next] = static_cast<std::uint16_t>(m_length[m_previous] + 1);
            ++m_next;
            if (m_next == (1 << m_codeSize) && m_codeSize < 12)
                ++m_codeSize;
        }
        m_previous = code;

        if (string == out + n) {
            n += length;
        } else {
            const std::size_t take = count - n;
            std::copy_n(m_pending.data(), take, out + n);
            n += take;
            m_pendingPos = take;
            m_pendingSize = length;
        }
    }
    return n;
}

std::uint64_t GifLzwReader::endOfData() {
    while (m_blockLeft > 0 || !m_sawTerminator) {
        if (m_pos >= m_data.size() && !nextWindow())
            return kNoEnd;
        if (m_blockLeft > 0) {
            const std::size_t step = std::min(m_blockLeft, m_data.size() - m_pos);
            m_pos += step;
            m_blockLeft -= step;
            continue;
        }
        m_blockLeft = m_data[m_pos++];
        if (m_blockLeft == 0)
            m_sawTerminator = true;
    }
    return position();
}

void GifLzwReader::reset() {
    m_codeSize = m_minCodeSize + 1;
    m_next = m_clear + 2;
    m_previous = -1;
}

void GifLzwReader::reread() {
    m_data = m_bytes->read(m_windowStart, kWindowBytes);
    // A file that shrank since.
    if (m_pos > m_data.size()) {
        m_pos = m_data.size();
        m_state = State::Short;
    }
}

bool GifLzwReader::nextWindow() {
    const std::uint64_t at = position();
    const ByteSpan window = m_bytes->read(at, kWindowBytes);
    if (window.empty())
        return false;
    m_data = window;
    m_windowStart = at;
    m_pos = 0;
    return true;
}

bool GifLzwReader::nextByte(std::uint8_t& byte) {
    while (m_blockLeft == 0) {
        if (m_sawTerminator || (m_pos >= m_data.size() && !nextWindow()))
            return false;
        m_blockLeft = m_data[m_pos++];
        if (m_blockLeft == 0) {
            m_sawTerminator = true;
            return false;
        }
    }
    if (m_pos >= m_data.size() && !nextWindow())
        return false;
    byte = m_data[m_pos++];
    --m_blockLeft;
    return true;
}

GifLzwWriter::GifLzwWriter(std::FILE* out, int minCodeSize)
    : m_out(out), m_minCodeSize(minCodeSize), m_clear(1 << minCodeSize) {
    std::putc(static_cast<std::uint8_t>(minCodeSize), m_out);
    resetTable();
    put(m_clear);
    resetTable();
}

// The table is a hash of (current code, next pixel), probed linearly over twice as many slots as
// there are codes, so probes stay short.
void GifLzwWriter::pixels(const std::uint8_t* p, std::size_t count) {
    std::size_t i = 0;
    if (m_current < 0 && count > 0)
        m_current = p[i++];
    for (; i < count; ++i) {
        const std::uint32_t key = static_cast<std::uint32_t>(m_current) << 8 | p[i];
        std::size_t slot = (key * 0x9E3779B1u) >> (32 - kSlotBits);
        for (;;) {
            if (m_keys[slot] == key) {
                m_current = m_codes[slot];
                break;
            }
            if (m_keys[slot] == kEmpty) {
                put(m_current);
                m_current = p[i];
                if (m_next >= kLastCode) {
                    put(m_clear);
                    resetTable();
                } else {
                    m_keys[slot] = key;
                    m_codes[slot] = static_cast<std::uint16_t>(m_next++);
                }
                break;
            }
            slot = (slot + 1) & (kSlots - 1);
        }
    }
}

void GifLzwWriter::finish() {
    if (m_current >= 0)
        put(m_current);
    put(m_clear + 1);
    if (m_bitCount > 0)
        pushByte(static_cast<std::uint8_t>(m_bits));
    flushBlock();
    std::putc(0, m_out);
}

void GifLzwWriter::resetTable() {
    m_keys.fill(kEmpty);
    m_next = m_clear + 2;
    m_codeSize = m_minCodeSize + 1;
}

void GifLzwWriter::put(int code) {
    m_bits |= static_cast<std::uint64_t>(code) << m_bitCount;
    m_bitCount += m_codeSize;
    while (m_bitCount >= 8) {
        pushByte(static_cast<std::uint8_t>(m_bits));
        m_bits >>= 8;
        m_bitCount -= 8;
    }
    // The reader widens its codes once its table reaches the current width.
    if (m_next >= (1 << m_codeSize) && m_codeSize < 12)
        ++m_codeSize;
}

void GifLzwWriter::pushByte(std::uint8_t b) {
    m_block[m_blockSize++] = b;
    if (m_blockSize == 255)
        flushBlock();
}

void GifLzwWriter::flushBlock() {
    if (m_blockSize == 0)
        return;
    std::putc(static_cast<std::uint8_t>(m_blockSize), m_out);
    std::fwrite(m_block.data(), 1, m_blockSize, m_out);
    m_blockSize = 0;
}

}  // namespace zimg
