#include "format_table.h"

#include <array>

namespace {

constexpr std::array kImageFormats = std::to_array<ImageFormat>({
    {1, "BMP", ".bmp", u"{557CF400-1A04-11D3-9A73-0000F81EF32E}",
     "单选框1", "bmp", 83, 40, "选择框2", 111, 48},
    {2, "JPEG", ".jpg", u"{557CF401-1A04-11D3-9A73-0000F81EF32E}",
     "单选框2", "jpg", 131, 40, "选择框3", 164, 48},
    {3, "GIF", ".gif", u"{557CF402-1A04-11D3-9A73-0000F81EF32E}",
     "单选框3", "gif", 179, 40, "选择框4", 217, 48},
    {4, "TIFF", ".tiff", u"{557CF405-1A04-11D3-9A73-0000F81EF32E}",
     "单选框4", "tiff", 227, 44, "选择框5", 270, 56},
    {5, "PNG", ".png", u"{557CF406-1A04-11D3-9A73-0000F81EF32E}",
     "单选框5", "png", 275, 40, "选择框6", 334, 48},
});

}  // namespace

std::span<const ImageFormat> imageFormats() {
    return kImageFormats;
}

const ImageFormat* imageFormat(std::int32_t index) {
    for (const ImageFormat& format : kImageFormats) {
        if (format.index == index) {
            return &format;
        }
    }
    return nullptr;
}
