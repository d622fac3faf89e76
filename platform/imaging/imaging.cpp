#include "zimg/imaging.h"

#include "core/atomic_file.h"
#include "codecs.h"
#include "core/parallel.h"
#include "core/pixmap.h"
#include "core/rows.h"
#include "core/source_bytes.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#ifdef __GLIBC__
#include <malloc.h>
#endif


namespace fs = std::filesystem;

namespace zimg {

namespace {

std::atomic<int> g_starts{0};
constexpr Token kToken = 0x5A454C56;  // any non-zero value; shutdown only checks it is ours

// Runs a codec: one that throws (some C++ wrappers do) fails with OutOfMemory for want of memory
// and with otherwise for anything else (CorruptData from a decoder, CannotWrite from an encoder),
// and never takes the program down.
template <typename Run>
Status caught(Status otherwise, Run&& run) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    } catch (...) {
        return otherwise;
    }
}

}  // namespace

struct Image {
    Pixmap pixmap;
    SourceBytes::Identity source;
};

const char* statusName(Status status) {
    switch (status) {
    case Status::Ok: return "Ok";
    case Status::InvalidArgument: return "InvalidArgument";
    case Status::FileNotFound: return "FileNotFound";
    case Status::UnknownFormat: return "UnknownFormat";
    case Status::CorruptData: return "CorruptData";
    case Status::TooLarge: return "TooLarge";
    case Status::UnknownEncoder: return "UnknownEncoder";
    case Status::CannotWrite: return "CannotWrite";
    case Status::SameFile: return "SameFile";
    case Status::NotStarted: return "NotStarted";
    case Status::OutOfMemory: return "OutOfMemory";
    }
    return "Unknown status";
}

void tuneHeapForConversions() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

Status startup(Token* token) {
    if (!token)
        return Status::InvalidArgument;
    ++g_starts;
    *token = kToken;
    return Status::Ok;
}

void shutdown(Token token) {
    if (token != kToken)
        return;
    int starts = g_starts.load();
    while (starts > 0 && !g_starts.compare_exchange_weak(starts, starts - 1)) {
    }
}

Status loadImageFromFile(const fs::path& path, Image** image) {
    if (!image)
        return Status::InvalidArgument;
    *image = nullptr;
    if (g_starts.load() <= 0)
        return Status::NotStarted;
    if (path.empty())
        return Status::FileNotFound;

    std::unique_ptr<SourceBytes> bytes;
    if (Status s = SourceBytes::open(path, looksLikeImage, bytes); s != Status::Ok)
        return s;

    std::unique_ptr<Image> loaded;
    try {
        loaded = std::make_unique<Image>();
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    const auto decode = [&] { return decodeImage(*bytes, loaded->pixmap); };
    if (Status s = caught(Status::CorruptData, decode); s != Status::Ok)
        return s;
    if (!loaded->pixmap.data || loaded->pixmap.width == 0 || loaded->pixmap.height == 0)
        return Status::CorruptData;
    loaded->source = bytes->identity();
    *image = loaded.release();
    return Status::Ok;
}

Status saveImageToFile(const Image* image, const fs::path& path, const ClassId& encoder) {
    if (!image)
        return Status::InvalidArgument;
    if (g_starts.load() <= 0)
        return Status::NotStarted;
    const EncodeFunction encode = encoderForClassId(encoder);
    if (!encode)
        return Status::UnknownEncoder;
    if (path.empty())
        return Status::CannotWrite;

    // The identity is the file's, reached through any links, as the write reaches it.
    if (SourceBytes::identityOf(path) == image->source)
        return Status::SameFile;

    const Pixmap& pixels = image->pixmap;
    auto write = [&](std::FILE* out) {
        return caught(Status::CannotWrite, [&] { return encode(pixels, out); });
    };
    try {
        return writeFileAtomically(path, write);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    } catch (...) {
        return Status::CannotWrite;
    }
}

Status convertImageFile(const fs::path& source, const fs::path& destination,
                        const ClassId& encoder) {
    if (g_starts.load() <= 0)
        return Status::NotStarted;
    if (source.empty())
        return Status::FileNotFound;
    try {
        std::unique_ptr<SourceBytes> bytes;
        if (Status s = SourceBytes::open(source, looksLikeImage, bytes); s != Status::Ok)
            return s;
        std::unique_ptr<RowSource> rows;
        if (Status s = caught(Status::CorruptData, [&] { return openRows(*bytes, rows); });
            s != Status::Ok)
            return s;
        const Pixmap& info = rows->info();
        if (info.width == 0 || info.height == 0)
            return Status::CorruptData;

        const EncodeRowsFunction encode = rowEncoderForClassId(encoder);
        if (!encode)
            return Status::UnknownEncoder;
        if (destination.empty())
            return Status::CannotWrite;
        if (SourceBytes::identityOf(destination) == bytes->identity())
            return Status::SameFile;
        const auto write = [&](RowSource& picture) {
            // A picture that streams is decoded on the second core while the first encodes it.
            std::unique_ptr<ReadAheadRows> ahead;
            if (!picture.whole() && picture.worthReadingAhead() && pictureThreads() > 1)
                ahead = std::make_unique<ReadAheadRows>(picture);
            RowSource& feed = ahead ? static_cast<RowSource&>(*ahead) : picture;
            return writeFileAtomically(destination, [&](std::FILE* out) {
                return caught(Status::CannotWrite, [&] { return encode(feed, out); });
            });
        };
        const Status written = write(*rows);
        if (written == Status::Ok || !rows->needsWholeDecode())
            return written;
        // The file is not what its start said (rare: a damaged file, as a rule), and the attempt
        // has left nothing behind. The whole decoder says what it holds, and that is written.
        rows.reset();
        const auto reopen = [&] { return openDecoded(decodeImage, *bytes, {}, rows); };
        if (Status s = caught(Status::CorruptData, reopen); s != Status::Ok)
            return s;
        return write(*rows);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    } catch (...) {
        return Status::CannotWrite;
    }
}

Status disposeImage(Image* image) {
    if (!image)
        return Status::InvalidArgument;
    std::unique_ptr<Image> owned(image);
    return Status::Ok;
}

Status getImageInfo(const Image* image, ImageInfo* info) {
    if (!image || !info)
        return Status::InvalidArgument;
    const Pixmap& p = image->pixmap;
    info->width = p.width;
    info->height = p.height;
    info->hasAlpha = hasAlphaChannel(p.format) ||
                     (p.format == PixelFormat::Indexed8 && p.hasTransparency());
    info->bitsPerChannel = isSixteenBit(p.format) ? 16 : 8;
    return Status::Ok;
}

const Pixmap* pixmapOf(const Image* image) {
    return image ? &image->pixmap : nullptr;
}

}  // namespace zimg
