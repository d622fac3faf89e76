/*
 * Maps the five target format values to rows of the imaging layer and derives every name, ending
 * and search pattern from the layer's space-separated pattern strings. Lookups scan the fixed
 * table in order, and readablePatterns merges the patterns of all formats the layer reads.
 */
#include "format_table.h"

#include <QDir>

#include <array>

namespace {

constexpr std::array kImageFormats = std::to_array<ImageFormat>({
    {1, zimg::FileFormat::Bmp},
    {2, zimg::FileFormat::Jpeg},
    {3, zimg::FileFormat::Gif},
    {4, zimg::FileFormat::Tiff},
    {5, zimg::FileFormat::Png},
});

// Takes the first word of the pattern list, so "*.jpg *.jpeg" gives "*.jpg". A list without a
// space is taken whole, and a missing row gives empty.
std::string_view usualPattern(const zimg::FormatInfo* info) {
    const std::string_view patterns = info ? info->patterns : "";
    return patterns.substr(0, patterns.find(' '));
}

}  // namespace

const char* ImageFormat::name() const {
    const zimg::FormatInfo* info = zimg::formatInfo(format);
    return info ? info->name : "";
}

std::string_view ImageFormat::extension() const {
    const std::string_view pattern = usualPattern(zimg::formatInfo(format));
    // Drops the leading "*", so "*.tiff" becomes ".tiff". An empty pattern is returned as it is,
    // because substr(1) on an empty view would throw.
    return pattern.empty() ? pattern : pattern.substr(1);
}

const zimg::ClassId* ImageFormat::encoder() const {
    const zimg::FormatInfo* info = zimg::formatInfo(format);
    return info ? info->encoder : nullptr;
}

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

QString targetExtension(std::int32_t index) {
    const ImageFormat* format = imageFormat(index);
    return format ? QString::fromLatin1(format->extension()) : QString();
}

QStringList targetPatterns() {
    QStringList patterns;
    for (const ImageFormat& format : kImageFormats) {
        patterns << u'*' + QString::fromLatin1(format.extension());
    }
    return patterns;
}

QStringList readablePatterns() {
    QStringList patterns;
    for (const zimg::FormatInfo& info : zimg::formats()) {
        for (const QString& pattern :
             QString::fromLatin1(info.patterns).split(u' ', Qt::SkipEmptyParts)) {
            // This keeps the first occurrence of each pattern and compares exact spellings, so the
            // order follows the imaging layer.
            if (!patterns.contains(pattern)) {
                patterns << pattern;
            }
        }
    }
    return patterns;
}

bool hasReadableName(const QString& fileName) {
    // The pattern list is built again on every call.
    return QDir::match(readablePatterns(), fileName);
}
