// LZW as GIF uses it: after a byte giving the initial code size, codes of that size plus one bit
// up to 12 bits, packed from the least significant bit up, the width growing as the table
// reaches it, a clear code first and whenever the table fills, an end code last; the bytes go in
// sub-blocks of at most 255, each after its length, ended by an empty one.
#pragma once

#include "core/pixmap.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zimg {

class SourceBytes;

// One image's LZW data, decoded on demand a row at a time. Codes that the table does not hold
// yet are an error (giflib invents pixels for them), initial code sizes up to 11 are read (other
// readers accept those too), and a reader cut short says how many pixels arrived. The file's
// bytes are asked for a window at a time as the reader comes to them.
class GifLzwReader {
public:
    enum class State { Reading, Ended, Short, Broken };

    // The byte at pos is the initial code size byte.
    GifLzwReader(SourceBytes& bytes, std::uint64_t pos);

    State state() const { return m_state; }

    // Fills out with up to count pixels; returns how many it wrote. Fewer than count means the
    // data ended early (state Ended or Short) or broke (state Broken).
    std::size_t read(std::uint8_t* out, std::size_t count);

    // The offset of the next byte the reader takes: the bytes before it may be let go.
    std::uint64_t position() const { return m_windowStart + m_pos; }
    // Reads the window again, for a copy kept to come back to while the bytes it had in view
    // may have been let go.
    void reread();

    // Skips what is left of the image's sub-blocks; returns the offset after the terminator, or
    // kNoEnd when the file ends first.
    static constexpr std::uint64_t kNoEnd = ~std::uint64_t{0};
    std::uint64_t endOfData();

private:
    static constexpr int kMaxCodes = 4096;

    void reset();
    // Moves the window on to start at the next byte; false at the file's end.
    bool nextWindow();
    bool nextByte(std::uint8_t& byte);
    bool nextCode(int& code);

    SourceBytes* m_bytes;
    ByteSpan m_data;  // the window: the file's bytes from m_windowStart
    std::uint64_t m_windowStart = 0;
    std::size_t m_pos = 0;
    std::size_t m_blockLeft = 0;
    bool m_sawTerminator = false;
    State m_state = State::Reading;
    int m_minCodeSize = 0;
    int m_clear = 0;
    int m_codeSize = 0;
    int m_next = 0;
    int m_previous = -1;
    std::uint32_t m_bits = 0;
    int m_bitCount = 0;
    std::array<std::uint16_t, kMaxCodes> m_prefix{};
    std::array<std::uint8_t, kMaxCodes> m_suffix{};
    std::array<std::uint8_t, kMaxCodes> m_first{};
    std::array<std::uint16_t, kMaxCodes> m_length{};
    // A code's string that did not fit in the caller's pixels: handed out first on the next read.
    std::array<std::uint8_t, kMaxCodes> m_pending{};
    std::size_t m_pendingPos = 0;
    std::size_t m_pendingSize = 0;
};

// Writes one image's LZW data to a stream, the initial code size byte first. The codes are
// exactly those giflib writes: the same table, grown and cleared at the same points. Some 50 KiB:
// make it on the heap. Write errors show in the stream's error flag.
class GifLzwWriter {
public:
    GifLzwWriter(std::FILE* out, int minCodeSize);

    void pixels(const std::uint8_t* p, std::size_t count);
    // Writes the last code, the end code and the terminating empty sub-block.
    void finish();
    // Whether a write has failed (a full disk): nothing written from then on is kept.
    bool failed() const { return std::ferror(m_out) != 0; }

private:
    static constexpr int kLastCode = 4095;
    static constexpr int kSlotBits = 13;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

    void resetTable();
    void put(int code);
    void pushByte(std::uint8_t b);
    void flushBlock();

    std::FILE* m_out;
    int m_minCodeSize;
    int m_clear;
    int m_next = 0;
    int m_codeSize = 0;
    int m_current = -1;
    std::uint64_t m_bits = 0;
    int m_bitCount = 0;
    std::array<std::uint32_t, kSlots> m_keys{};
    std::array<std::uint16_t, kSlots> m_codes{};
    std::array<std::uint8_t, 255> m_block{};
    std::size_t m_blockSize = 0;
};

}  // namespace zimg
