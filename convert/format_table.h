// The program's view of the imaging layer's formats. The imaging layer describes every format it
// reads once (zimg::formats(): name, file-name patterns, encoder); this table only says which of
// them are targets, the five format buttons in their order. Every other format is read only: it
// can be opened and converted from, never to. A new read-only format needs nothing here.
#pragma once

#include "zimg/imaging.h"

#include <QStringList>

#include <cstdint>
#include <span>
#include <string_view>

struct ImageFormat {
    std::int32_t index;       // the target format value: 1 for the first button, ...
    zimg::FileFormat format;  // its row in the imaging layer

    // "BMP", for people and test names.
    const char* name() const;
    // ".tiff": the imaging layer's usual name pattern without its "*". The output's ending, the
    // extension label, and after a "*" the batch's search mask.
    std::string_view extension() const;
    // The class id of the imaging layer's encoder; null if the layer has none for it.
    const zimg::ClassId* encoder() const;
};

// The target formats, in index order: the order of the format buttons and of the batch's walks.
std::span<const ImageFormat> imageFormats();
// The row of a target format value, or null for a value no row has.
const ImageFormat* imageFormat(std::int32_t index);

// The extension of a target format value (".png"), the ending of every output converted to it;
// empty for a value no row has.
QString targetExtension(std::int32_t index);

// "*.bmp" and so on: the name pattern of each target, in index order.
QStringList targetPatterns();
// Every name pattern of every format the program reads, targets and read-only ones, each once,
// in the imaging layer's order: "*.bmp", "*.jpg", "*.jpeg", ..., "*.ico".
QStringList readablePatterns();
// Whether a file's name matches one of them, letters compared without regard to case.
bool hasReadableName(const QString& fileName);
