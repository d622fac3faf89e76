// The data the program carries for its look: the 33 skin files and the skin engine's file image.
// Both are made at build time and are read-only.
#pragma once

#include <cstdint>
#include <span>

inline constexpr std::int32_t kSkinCount = 33;

// Skin file number `skinNumber` (1 to 33); an empty span for any other number.
std::span<const unsigned char> skinFile(std::int32_t skinNumber);
// The engine library's file image, byte for byte as the build produced it.
std::span<const unsigned char> skinEngineImage();
