// Integers as files store them, read and written a byte at a time: little-endian (BMP, ICO, GIF)
// and big-endian (PNG, and the PNG inside an icon).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zimg {

inline std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
// The same at an offset into a file's bytes.
inline std::uint16_t le16(std::span<const std::uint8_t> d, std::size_t at) {
    return le16(d.data() + at);
}
inline std::uint32_t le32(std::span<const std::uint8_t> d, std::size_t at) {
    return le32(d.data() + at);
}

inline void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

}  // namespace zimg
