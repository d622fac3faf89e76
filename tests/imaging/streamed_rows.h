// A picture handed out as a decoder that streams hands it out: a band at a time, in a buffer of
// its own that the next read overwrites, with no whole picture and nothing known in advance about
// its transparency. It can break off at a given row, on its first pass and on the ones after a
// rewind, and it counts its rewinds and the rows read before the first.
#pragma once

#include "core/pixmap.h"
#include "core/rows.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

class StreamedRows final : public zimg::RowSource {
public:
    // Fills one row (y) of the picture.
    using MakeRow = std::function<void(std::uint32_t y, std::uint8_t* row)>;

    // The rows of picture, which outlives the source; its palette and what it carries come along.
    explicit StreamedRows(const zimg::Pixmap& picture)
        : m_make([&picture](std::uint32_t y, std::uint8_t* row) {
              std::memcpy(row, picture.row(y),
                          std::size_t{picture.width} * zimg::bytesPerPixel(picture.format));
          }) {
        m_info.width = picture.width;
        m_info.height = picture.height;
        m_info.format = picture.format;
        m_info.palette = picture.palette;
        zimg::copyCarried(picture, m_info);
    }
    // Rows made as they are asked for, for a picture that is never held whole.
    StreamedRows(std::uint32_t width, std::uint32_t height, zimg::PixelFormat format, MakeRow make)
        : m_make(std::move(make)) {
        m_info.width = width;
        m_info.height = height;
        m_info.format = format;
    }

    // A read that reaches row `at` fails with CorruptData; after a rewind, one that reaches
    // `afterRewind`.
    StreamedRows& breakAt(std::uint32_t at, std::uint32_t afterRewind) {
        m_breakAt = at;
        m_breakAfterRewindAt = afterRewind;
        return *this;
    }
    StreamedRows& breakAt(std::uint32_t at) { return breakAt(at, at); }

    int rewinds() const { return m_rewinds; }
    // How often the rows were read from the top.
    int passes() const { return m_rewinds + 1; }
    std::uint32_t rowsBeforeRewind() const { return m_rowsBeforeRewind; }

protected:
    zimg::Status readRows(std::uint32_t first, std::uint32_t count, zimg::RowBand& band) override {
        if (first + count > (m_rewinds == 0 ? m_breakAt : m_breakAfterRewindAt))
            return zimg::Status::CorruptData;
        if (m_rewinds == 0)
            m_rowsBeforeRewind += count;
        const std::size_t rowBytes = std::size_t{m_info.width} * zimg::bytesPerPixel(m_info.format);
        // Filled afresh, so that an encoder that kept the band before it sees it spoilt.
        m_band.assign(rowBytes * count, 0xA5);
        for (std::uint32_t i = 0; i < count; ++i)
            m_make(first + i, m_band.data() + i * rowBytes);
        band.data = m_band.data();
        band.stride = rowBytes;
        return zimg::Status::Ok;
    }
    zimg::Status restart() override {
        ++m_rewinds;
        return zimg::Status::Ok;
    }

private:
    MakeRow m_make;
    std::uint32_t m_breakAt = UINT32_MAX;
    std::uint32_t m_breakAfterRewindAt = UINT32_MAX;
    int m_rewinds = 0;
    std::uint32_t m_rowsBeforeRewind = 0;
    std::vector<std::uint8_t> m_band;
};
