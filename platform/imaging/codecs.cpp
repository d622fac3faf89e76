#include "codecs.h"
#include "heif_decode.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace zimg {

namespace {

bool startsWith(ByteSpan data, std::initializer_list<std::uint8_t> magic) {
    return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

// An icon directory has nothing but four bytes of zeros and a small type to recognise it by, so
// the entry count must also be plausible and its directory must fit in the file.
bool looksLikeIconDirectory(ByteSpan head, std::uint64_t fileSize) {
    if (head.size() < 6 || fileSize < 6 + 16)
        return false;
    if (head[0] != 0 || head[1] != 0 || (head[2] != 1 && head[2] != 2) || head[3] != 0)
        return false;
    const std::size_t count = head[4] | (std::size_t{head[5]} << 8);
    return count >= 1 && 6 + 16 * count <= fileSize;
}

// HEIF and AVIF files start with an ftyp box whose major brand (or, in the first bytes read, the
// first compatible brand) names the kind of picture: still images or sequences, HEVC or AV1.
FileFormat isoMediaFormat(ByteSpan head)
{
    if (head.size() < 16 || !std::equal(head.begin() + 4, head.begin() + 8, "ftyp"))
        return FileFormat::Unknown;
    const std::uint32_t boxSize = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (boxSize < 16)
        return FileFormat::Unknown;
    static constexpr const char* kAvif[] = {"avif", "avis"};
    static constexpr const char* kHeif[] = {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"};
    const auto brand = [&](std::size_t at) { return std::string_view(reinterpret_cast<const char*>(head.data() + at), 4); };
    for (const std::size_t at : {std::size_t{8}, std::size_t{16}}) {
        if (at + 4 > head.size() || at + 4 > boxSize)
            break;
        for (const char* b : kAvif)
            if (brand(at) == b)
                return FileFormat::Avif;
        for (const char* b : kHeif)
            if (brand(at) == b)
                return FileFormat::Heif;
    }
    return FileFormat::Unknown;
}

}  // namespace

FileFormat sniffFormat(ByteSpan data) {
    return sniffFormat(data, data.size());
}

FileFormat sniffFormat(ByteSpan head, std::uint64_t fileSize) {
    const ByteSpan data = head.first(std::min<std::uint64_t>(head.size(), fileSize));
    if (startsWith(data, {'B', 'M'}))
        return FileFormat::Bmp;
    if (startsWith(data, {0xFF, 0xD8, 0xFF}))
        return FileFormat::Jpeg;
    if (startsWith(data, {'G', 'I', 'F', '8', '7', 'a'}) ||
        startsWith(data, {'G', 'I', 'F', '8', '9', 'a'}))
        return FileFormat::Gif;
    // Classic TIFF, then BigTIFF.
    if (startsWith(data, {'I', 'I', 42, 0}) || startsWith(data, {'M', 'M', 0, 42}) ||
        startsWith(data, {'I', 'I', 43, 0}) || startsWith(data, {'M', 'M', 0, 43}))
        return FileFormat::Tiff;
    if (startsWith(data, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}))
        return FileFormat::Png;
    if (looksLikeIconDirectory(data, fileSize))
        return FileFormat::Ico;
    if (const FileFormat isoMedia = isoMediaFormat(data); isoMedia != FileFormat::Unknown)
        return isoMedia;
    return FileFormat::Unknown;
}

Status decodeImage(ByteSpan data, Pixmap& out, const Limits& limits) {
    switch (sniffFormat(data)) {
    case FileFormat::Bmp:
        return decodeBmp(data, out, limits);
    case FileFormat::Jpeg:
        return decodeJpeg(data, out, limits);
    case FileFormat::Gif:
        return decodeGif(data, out, limits);
    case FileFormat::Tiff:
        return decodeTiff(data, out, limits);
    case FileFormat::Png:
        return decodePng(data, out, limits);
    case FileFormat::Ico:
        return decodeIco(data, out, limits);
    case FileFormat::Heif:
    case FileFormat::Avif:
        return decodeHeif(data, out, limits);
    case FileFormat::Unknown:
        break;
    }
    return Status::UnknownFormat;
}

Status openRows(SourceBytes& bytes, std::unique_ptr<RowSource>& out, const Limits& limits) {
    out.reset();
    switch (sniffFormat(bytes.read(0, kSniffBytes), bytes.size())) {
    case FileFormat::Bmp:
        return openBmpRows(bytes, limits, out);
    case FileFormat::Jpeg:
        return openJpegRows(bytes, limits, out);
    case FileFormat::Gif:
        return openGifRows(bytes, limits, out);
    case FileFormat::Tiff:
        return openTiffRows(bytes, limits, out);
    case FileFormat::Png:
        return openPngRows(bytes, limits, out);
    case FileFormat::Ico:
        return openDecoded(decodeIco, bytes, limits, out);
    case FileFormat::Heif:
    case FileFormat::Avif:
        return openDecoded(decodeHeif, bytes, limits, out);
    case FileFormat::Unknown:
        break;
    }
    return Status::UnknownFormat;
}

std::span<const FormatInfo> formats() {
    static constexpr FormatInfo kFormats[] = {
        {FileFormat::Bmp, "BMP", "*.bmp", &kBmpEncoder},
        {FileFormat::Jpeg, "JPEG", "*.jpg *.jpeg", &kJpegEncoder},
        {FileFormat::Gif, "GIF", "*.gif", &kGifEncoder},
        {FileFormat::Tiff, "TIFF", "*.tiff *.tif", &kTiffEncoder},
        {FileFormat::Png, "PNG", "*.png", &kPngEncoder},
        {FileFormat::Ico, "ICO", "*.ico", nullptr},
        {FileFormat::Heif, "HEIF", "*.heic *.heif", nullptr},
        {FileFormat::Avif, "AVIF", "*.avif", nullptr},
    };
    return kFormats;
}

const FormatInfo* formatInfo(FileFormat format) {
    for (const FormatInfo& row : formats())
        if (row.format == format)
            return &row;
    return nullptr;
}

EncodeRowsFunction rowEncoderForClassId(const ClassId& id) {
    static constexpr std::pair<const ClassId*, EncodeRowsFunction> kEncoders[] = {
        {&kBmpEncoder, encodeBmpRows},   {&kJpegEncoder, encodeJpegRows},
        {&kGifEncoder, encodeGifRows},   {&kTiffEncoder, encodeTiffRows},
        {&kPngEncoder, encodePngRows},
    };
    for (const auto& [known, encode] : kEncoders)
        if (*known == id)
            return encode;
    return nullptr;
}

EncodeFunction encoderForClassId(const ClassId& id) {
    static constexpr std::pair<const ClassId*, EncodeFunction> kEncoders[] = {
        {&kBmpEncoder, encodeBmp},   {&kJpegEncoder, encodeJpeg}, {&kGifEncoder, encodeGif},
        {&kTiffEncoder, encodeTiff}, {&kPngEncoder, encodePng},
    };
    for (const auto& [known, encode] : kEncoders)
        if (*known == id)
            return encode;
    return nullptr;
}

}  // namespace zimg
