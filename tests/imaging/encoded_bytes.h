// A picture run through one of the codec layer's encoders, as the bytes it would write.
#pragma once

#include "codecs.h"
#include "zimg/imaging.h"
#include "core/pixmap.h"
#include "core/rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

// What an encoder wrote to a stream of its own: its status and the bytes.
struct Written {
    zimg::Status status;
    std::vector<std::uint8_t> bytes;
};

// encode(out) writes to out and returns its status.
template <typename Encode>
Written writtenBy(Encode&& encode) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    Written w{encode(f), {}};
    std::fflush(f);
    w.bytes.resize(static_cast<std::size_t>(std::ftell(f)));
    std::rewind(f);
    if (!w.bytes.empty()) {
        EXPECT_EQ(std::fread(w.bytes.data(), 1, w.bytes.size(), f), w.bytes.size());
    }
    std::fclose(f);
    return w;
}

inline std::vector<std::uint8_t> encodeToBytes(
    const zimg::Pixmap& p, zimg::Status (*encode)(const zimg::Pixmap&, std::FILE*)) {
    Written w = writtenBy([&](std::FILE* f) { return encode(p, f); });
    EXPECT_EQ(w.status, zimg::Status::Ok);
    return std::move(w.bytes);
}

inline std::vector<std::uint8_t> encodeRowsToBytes(zimg::RowSource& rows,
                                                   zimg::EncodeRowsFunction encode,
                                                   zimg::Status expected = zimg::Status::Ok) {
    Written w = writtenBy([&](std::FILE* f) { return encode(rows, f); });
    EXPECT_EQ(w.status, expected);
    return std::move(w.bytes);
}
