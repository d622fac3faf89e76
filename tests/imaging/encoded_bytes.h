// A picture run through one of the codec layer's encoders, as the bytes it would write.
#pragma once

#include "codecs.h"
#include "zimg/imaging.h"
#include "core/pixmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

inline std::vector<std::uint8_t> encodeToBytes(
    const zimg::Pixmap& p, zimg::Status (*encode)(const zimg::Pixmap&, std::FILE*)) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(encode(p, f), zimg::Status::Ok);
    std::fflush(f);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return bytes;
}
