// The three values the whole program shares. All start at 0; tests reset them with reset().
#pragma once

#include <cstdint>

namespace program {

// 1 to 5: BMP, JPEG, GIF, TIFF, PNG (see the target format table in convert/image_codec.h).
inline std::int32_t targetFormat = 0;
// Running number of the "by order" naming rule of the folder batch.
inline std::int32_t sequenceCounter = 0;
// What starting the imaging layer handed out; stopping takes it back.
inline std::uintptr_t imagingToken = 0;

inline void reset() {
    targetFormat = 0;
    sequenceCounter = 0;
    imagingToken = 0;
}

}  // namespace program
