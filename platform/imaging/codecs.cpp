/*
 * Chooses a codec for a file by its content and for a writer by class id, from one constant table.
 * Each row holds a format description, a sniff test on the first bytes and the file size, and its
 * decode, row-source and encode functions. Rows are tried in table order and the first whose sniff
 * passes wins. Every public entry point goes through codecForContent or codecForEncoder and then
 * calls the chosen row's function.
 */
#include "codecs.h"

#include "core/byte_order.h"
#include "jxl/jxl_decode.h"
#include "webp/webp_decode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace zimg {

namespace {

// A head shorter than magic fails before std::equal runs, so the comparison never reads past the
// head's end.
bool startsWith(ByteSpan data, std::initializer_list<std::uint8_t> magic) {
    return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

// An icon directory has nothing but four bytes of zeros and a small type to recognise it by, so
// the entry count must also be plausible and its directory must fit in the file.
bool looksLikeIconDirectory(ByteSpan head, std::uint64_t fileSize) {
    if (head.size() < 6 || fileSize < 6 + 16)
        return false;
    // The type must be 1 or 2, with a zero high byte.
    if (head[0] != 0 || head[1] != 0 || (head[2] != 1 && head[2] != 2) || head[3] != 0)
        return false;
    // Little-endian count: bytes 04 01 give 4 + 256 = 260 entries.
    const std::size_t count = head[4] | (std::size_t{head[5]} << 8);
    // Three entries need 6 + 48 = 54 bytes, so a 50-byte file fails.
    return count >= 1 && 6 + 16 * count <= fileSize;
}

// HEIF and AVIF files start with an ftyp box whose major brand (or, in the first bytes read, the
// first compatible brand) names the kind of picture: still images or sequences, HEVC or AV1.
FileFormat isoMediaFormat(ByteSpan head) {
    // The type must read ftyp at bytes 4 to 8, and the box size is read big-endian.
    if (head.size() < 16 || !std::equal(head.begin() + 4, head.begin() + 8, "ftyp"))
        return FileFormat::Unknown;
    const std::uint32_t boxSize = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (boxSize < 16)
        return FileFormat::Unknown;
    static constexpr const char* kAvif[] = {"avif", "avis"};
    static constexpr const char* kHeif[] = {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"};
    const auto brand = [&](std::size_t at) { return std::string_view(reinterpret_cast<const char*>(head.data() + at), 4); };
    // Offset 8 is the major brand and offset 16 the first compatible brand. Each is read only
    // where it lies inside both the head and the box: a 16-byte box stops after the major brand,
    // while a 20-byte box reaches offset 16.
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

// The formats whose library takes the whole file at once: the file is read as far as its own
// length field reaches where it has one (a WebP's RIFF size), else whole.
std::uint64_t riffExtent(SourceBytes& bytes) {
    // Under 8 bytes there is no length field, so the whole file is taken. Otherwise the length at
    // byte 4 plus 8 is used, capped by the file size: a field of 1000 in a 5000-byte file gives
    // 1008.
    const ByteSpan head = bytes.read(0, 8);
    return head.size() < 8 ? bytes.size() : std::min(bytes.size(), 8 + std::uint64_t{le32(head, 4)});
}
std::uint64_t wholeExtent(SourceBytes& bytes) {
    return bytes.size();
}
template <DecodeFunction decode, std::uint64_t (*extent)(SourceBytes&)>
Status decodeWhole(SourceBytes& bytes, Pixmap& out, const Limits& limits) {
    const std::uint64_t size = extent(bytes);
    // A size beyond size_t fails here rather than being truncated by the cast below.
    if (size > SIZE_MAX)
        return Status::TooLarge;
    return decode(bytes.read(0, static_cast<std::size_t>(size)), out, limits);
}

// codecForContent tries these rows top to bottom and formats() lists them in the same order, so
// moving a row changes both.
constexpr Codec kCodecs[] = {
    {{FileFormat::Bmp, "BMP", "*.bmp", &kBmpEncoder},
     [](ByteSpan head, std::uint64_t) { return startsWith(head, {'B', 'M'}); },
     decodeBmp, openBmpRows, encodeBmp, encodeBmpRows},
    {{FileFormat::Jpeg, "JPEG", "*.jpg *.jpeg", &kJpegEncoder},
     [](ByteSpan head, std::uint64_t) { return startsWith(head, {0xFF, 0xD8, 0xFF}); },
     decodeJpeg, openJpegRows, encodeJpeg, encodeJpegRows},
    {{FileFormat::Gif, "GIF", "*.gif", &kGifEncoder},
     [](ByteSpan head, std::uint64_t) {
         return startsWith(head, {'G', 'I', 'F', '8', '7', 'a'}) ||
                startsWith(head, {'G', 'I', 'F', '8', '9', 'a'});
     },
     decodeGif, openGifRows, encodeGif, encodeGifRows},
    // Classic TIFF, then BigTIFF.
    {{FileFormat::Tiff, "TIFF", "*.tiff *.tif", &kTiffEncoder},
     [](ByteSpan head, std::uint64_t) {
         // Each byte-order mark is paired with the version in its own order: II puts the low byte
         // first, MM the high byte.
         return startsWith(head, {'I', 'I', 42, 0}) || startsWith(head, {'M', 'M', 0, 42}) ||
                startsWith(head, {'I', 'I', 43, 0}) || startsWith(head, {'M', 'M', 0, 43});
     },
     decodeTiff, openTiffRows, encodeTiff, encodeTiffRows},
    {{FileFormat::Png, "PNG", "*.png", &kPngEncoder},
     [](ByteSpan head, std::uint64_t) {
         return startsWith(head, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
     },
     decodePng, openPngRows, encodePng, encodePngRows},
    {{FileFormat::Ico, "ICO", "*.ico", nullptr}, looksLikeIconDirectory, decodeIco, nullptr,
     nullptr, nullptr},
    {{FileFormat::WebP, "WebP", "*.webp", nullptr},
     [](ByteSpan head, std::uint64_t) {
         // RIFF alone fits other RIFF files, so bytes 8 to 12 must also say WEBP.
         return startsWith(head, {'R', 'I', 'F', 'F'}) && head.size() >= 12 &&
                std::equal(head.begin() + 8, head.begin() + 12, "WEBP");
     },
     decodeWhole<decodeWebp, riffExtent>, nullptr, nullptr, nullptr},
    // A bare JPEG XL codestream, then the container.
    {{FileFormat::Jxl, "JPEG XL", "*.jxl", nullptr},
     [](ByteSpan head, std::uint64_t) {
         return startsWith(head, {0xFF, 0x0A}) ||
                startsWith(head, {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A});
     },
     decodeWhole<decodeJxl, wholeExtent>, nullptr, nullptr, nullptr},
    {{FileFormat::Heif, "HEIF", "*.heic *.heif", nullptr},
     [](ByteSpan head, std::uint64_t) { return isoMediaFormat(head) == FileFormat::Heif; },
     decodeWhole<decodeHeif, wholeExtent>, nullptr, nullptr, nullptr},
    {{FileFormat::Avif, "AVIF", "*.avif *.avifs", nullptr},
     [](ByteSpan head, std::uint64_t) { return isoMediaFormat(head) == FileFormat::Avif; },
     decodeWhole<decodeHeif, wholeExtent>, nullptr, nullptr, nullptr},
};

// What formats() hands out: the rows' own descriptions, side by side.
constexpr auto kFormats = [] {
    // Same count and order as kCodecs, filled at compile time.
    std::array<FormatInfo, std::size(kCodecs)> list{};
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i] = kCodecs[i].info;
    return list;
}();

// Read-only rows have a null encoder id and are skipped; the first match wins.
const Codec* codecForEncoder(const ClassId& id) {
    for (const Codec& codec : kCodecs)
        if (codec.info.encoder && *codec.info.encoder == id)
            return &codec;
    return nullptr;
}

}  // namespace

std::span<const Codec> codecs() {
    return kCodecs;
}

const Codec* codecForContent(ByteSpan head, std::uint64_t fileSize) {
    // A head longer than the file is cut to the file size: 64 bytes read with a fileSize of 20
    // pass on only 20.
    const ByteSpan data = head.first(std::min<std::uint64_t>(head.size(), fileSize));
    for (const Codec& codec : kCodecs)
        if (codec.sniff(data, fileSize))
            return &codec;
    return nullptr;
}

FileFormat sniffFormat(ByteSpan data) {
    return sniffFormat(data, data.size());
}

FileFormat sniffFormat(ByteSpan head, std::uint64_t fileSize) {
    const Codec* codec = codecForContent(head, fileSize);
    return codec ? codec->info.format : FileFormat::Unknown;
}

bool looksLikeImage(ByteSpan head, std::uint64_t fileSize) {
    return codecForContent(head, fileSize) != nullptr;
}

Status decodeImage(ByteSpan data, Pixmap& out, const Limits& limits) {
    SourceBytes bytes(data);
    return decodeImage(bytes, out, limits);
}

Status decodeImage(SourceBytes& bytes, Pixmap& out, const Limits& limits) {
    // Only the first kSniffBytes choose the codec; the codec then reads what it needs from the
    // same source.
    const Codec* codec = codecForContent(bytes.read(0, kSniffBytes), bytes.size());
    return codec ? codec->decode(bytes, out, limits) : Status::UnknownFormat;
}

Status openRows(SourceBytes& bytes, std::unique_ptr<RowSource>& out, const Limits& limits) {
    // With an unknown format, out is left empty rather than holding a source from an earlier call.
    out.reset();
    const Codec* codec = codecForContent(bytes.read(0, kSniffBytes), bytes.size());
    if (!codec)
        return Status::UnknownFormat;
    // Rows without a streaming reader are decoded whole by their decode function, then served by
    // openDecoded.
    if (!codec->openRows)
        return openDecoded(codec->decode, bytes, limits, out);
    return codec->openRows(bytes, limits, out);
}

std::span<const FormatInfo> formats() {
    return kFormats;
}

const FormatInfo* formatInfo(FileFormat format) {
    for (const FormatInfo& row : formats())
        if (row.format == format)
            return &row;
    return nullptr;
}

// Null both for an unknown id and for a row whose row encoder is null.
EncodeRowsFunction rowEncoderForClassId(const ClassId& id) {
    const Codec* codec = codecForEncoder(id);
    return codec ? codec->encodeRows : nullptr;
}

EncodeFunction encoderForClassId(const ClassId& id) {
    const Codec* codec = codecForEncoder(id);
    return codec ? codec->encode : nullptr;
}

}  // namespace zimg
