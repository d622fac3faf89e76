// The codecs behind the flat API, and the one file that picks among them (codecs.cpp): by the
// first bytes to read a file, by class id to write one. Decoders read a whole file held in memory;
// encoders write to an open stdio stream (the temporary file of an atomic save). Each codec lives
// in a file of its own, which keeps its library's error handling (setjmp, callbacks) to itself.
// This header is the imaging layer's own, and its tests' and tools'; the program sees imaging.h.
#pragma once

#include "heif/heif_decode.h"
#include "zimg/imaging.h"
#include "core/pixmap.h"
#include "core/rows.h"
#include "core/source_bytes.h"

#include <cstdio>
#include <memory>
#include <span>

namespace zimg {

// The codec table: one row per format the layer reads, in the order formats() lists them, which is
// also the order their content is tried in. A new format is a folder of its own and one row here.
using SniffFunction = bool (*)(ByteSpan head, std::uint64_t fileSize);
using OpenRowsFunction = Status (*)(SourceBytes& bytes, const Limits& limits,
                                    std::unique_ptr<RowSource>& out);
using EncodeFunction = Status (*)(const Pixmap& image, std::FILE* out);
using EncodeRowsFunction = Status (*)(RowSource& source, std::FILE* out);
struct Codec {
    FormatInfo info;  // what formats() lists: name, file-name patterns, class id of the encoder
    // Whether the first kSniffBytes bytes of a file (fewer when it is shorter) of that size are
    // this format's; never from a name.
    SniffFunction sniff;
    DecodeBytesFunction decode;  // reads the header first, then what it justifies
    OpenRowsFunction openRows;  // null: decoded whole, then handed out in rows
    EncodeFunction encode;  // null with the next two for a format that is only read
    EncodeRowsFunction encodeRows;
};
std::span<const Codec> codecs();

// The row whose sniff the first bytes pass, or null.
const Codec* codecForContent(ByteSpan head, std::uint64_t fileSize);

// Finds the format from the first bytes of the data, never from a name.
FileFormat sniffFormat(ByteSpan data);
// The same from the first kSniffBytes bytes of a file (fewer when the file is shorter) and the
// file's size, so that a file is read whole only when it can be an image.
inline constexpr std::size_t kSniffBytes = SourceBytes::kSniffBytes;
FileFormat sniffFormat(ByteSpan head, std::uint64_t fileSize);
// Whether sniffFormat finds a format: what SourceBytes::open asks before it reads a file whole.
bool looksLikeImage(ByteSpan head, std::uint64_t fileSize);

Status decodeBmp(ByteSpan data, Pixmap& out, const Limits& limits = {});
Status decodeIco(ByteSpan data, Pixmap& out, const Limits& limits = {});
Status decodeJpeg(ByteSpan data, Pixmap& out, const Limits& limits = {});
Status decodeGif(ByteSpan data, Pixmap& out, const Limits& limits = {});
Status decodeTiff(ByteSpan data, Pixmap& out, const Limits& limits = {});
Status decodePng(ByteSpan data, Pixmap& out, const Limits& limits = {});

// Decodes with the row the content picks.
Status decodeImage(ByteSpan data, Pixmap& out, const Limits& limits = {});

// The same decoders over a file's bytes: each checks its header before it reads more, and then
// reads its data as it goes (GIF, TIFF) or as much of the file as the header justifies, so that
// a file far larger than its picture is never read whole.
Status decodeBmp(SourceBytes& bytes, Pixmap& out, const Limits& limits = {});
Status decodeIco(SourceBytes& bytes, Pixmap& out, const Limits& limits = {});
Status decodeJpeg(SourceBytes& bytes, Pixmap& out, const Limits& limits = {});
Status decodeGif(SourceBytes& bytes, Pixmap& out, const Limits& limits = {});
Status decodeTiff(SourceBytes& bytes, Pixmap& out, const Limits& limits = {});
Status decodePng(SourceBytes& bytes, Pixmap& out, const Limits& limits = {});
Status decodeImage(SourceBytes& bytes, Pixmap& out, const Limits& limits = {});

// The same pictures handed out a band of rows at a time (rows.h), for a conversion that streams.
// Each reads its file's bytes as it goes and releases what it is done with; a layout that cannot
// stream is decoded whole first. A file that breaks off after its header shows as a failed read.
Status openBmpRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out);
Status openJpegRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out);
Status openTiffRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out);
Status openPngRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out);
Status openGifRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out);

// Opens the rows of the row the content picks; a format without a row source is decoded whole.
Status openRows(SourceBytes& bytes, std::unique_ptr<RowSource>& out, const Limits& limits = {});

// Encoders with the converter's default settings. They accept any PixelFormat and convert as
// their format needs. A non-Ok status means the stream holds garbage; the caller discards it.
Status encodeBmp(const Pixmap& image, std::FILE* out);
Status encodeJpeg(const Pixmap& image, std::FILE* out);
Status encodeGif(const Pixmap& image, std::FILE* out);
Status encodeTiff(const Pixmap& image, std::FILE* out);
Status encodePng(const Pixmap& image, std::FILE* out);

// The same encoders reading their picture from a row source, which each reads once from the
// top unless it says otherwise; the files are the same bytes.
Status encodeBmpRows(RowSource& source, std::FILE* out);
Status encodeJpegRows(RowSource& source, std::FILE* out);
Status encodeGifRows(RowSource& source, std::FILE* out);
Status encodeTiffRows(RowSource& source, std::FILE* out);
Status encodePngRows(RowSource& source, std::FILE* out);

// The pixels of a loaded image, for tests and tools that need more than getImageInfo; null for a
// null image. Valid until disposeImage.
const Pixmap* pixmapOf(const Image* image);

// The encoder a class id names, or null.
EncodeFunction encoderForClassId(const ClassId& id);
EncodeRowsFunction rowEncoderForClassId(const ClassId& id);

// The class ids of the encoders, as the table's rows give them. They are the published identifiers
// of the platform encoders the converter was first written against, so a caller names an encoder
// as it did there.
inline constexpr ClassId kBmpEncoder = {0x00, 0xF4, 0x7C, 0x55, 0x04, 0x1A, 0xD3, 0x11,
                                        0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E};
inline constexpr ClassId kJpegEncoder = {0x01, 0xF4, 0x7C, 0x55, 0x04, 0x1A, 0xD3, 0x11,
                                         0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E};
inline constexpr ClassId kGifEncoder = {0x02, 0xF4, 0x7C, 0x55, 0x04, 0x1A, 0xD3, 0x11,
                                        0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E};
inline constexpr ClassId kTiffEncoder = {0x05, 0xF4, 0x7C, 0x55, 0x04, 0x1A, 0xD3, 0x11,
                                         0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E};
inline constexpr ClassId kPngEncoder = {0x06, 0xF4, 0x7C, 0x55, 0x04, 0x1A, 0xD3, 0x11,
                                        0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E};

}  // namespace zimg
