// The image formats the program converts to and looks for, one row each. Everything the program
// knows of a format is in its row: the window's format button and source check box are made from
// it, the extension label and the batch's search mask come from it, and its encoder is named by
// its class id text. A further format is one more row here (and its codec in the imaging layer).
#pragma once

#include <cstdint>
#include <span>

struct ImageFormat {
    std::int32_t index;               // the Target format value: 1 for the first row, ...
    const char* name;                 // "BMP", for people and test names
    const char* extension;            // ".bmp": the extension label, the output's ending, and
                                      // after a "*" the batch's search mask
    const char16_t* encoderClassIdText;  // the imaging layer knows its encoders by these ids
    // Its radio button in the window's format row, and its check box among the batch's source
    // formats (captioned with the extension): design name, left edge and width in their row.
    const char* radioName;
    const char* radioCaption;
    int radioLeft, radioWidth;
    const char* sourceBoxName;
    int sourceBoxLeft, sourceBoxWidth;
};

// Every row, in index order: the order of the format buttons and of the batch's walks.
std::span<const ImageFormat> imageFormats();
// The row of a Target format value, or null for a value no row has.
const ImageFormat* imageFormat(std::int32_t index);

namespace program {
// The Target format: the index of the row every conversion encodes to. 0 until the window's
// created event chooses the default.
inline std::int32_t targetFormat = 0;
}  // namespace program
