// The conversion core: starting and stopping the imaging layer, and Convert file, the one
// operation every conversion goes through. Shows nothing. The formats are in format_table.h.
#pragma once

#include "zimg/imaging.h"

#include <QString>
#include <cstdint>
#include <filesystem>

// A program text as the file system's path, intact whatever its characters.
std::filesystem::path widenText(const QString& text);

namespace program {
// What starting the imaging layer handed out; stopping takes it back.
inline std::uintptr_t imagingToken = 0;
}  // namespace program

// Starts and stops the imaging layer, keeping its token in program::imagingToken.
void startImaging();
void stopImaging();

// Loads source and saves it to destination with the imaging layer's encoder of targetFormat's row
// in the format table. True only when the file was written. The paths are used as given.
bool convertFile(const QString& sourcePath, const QString& destinationPath,
                 std::int32_t targetFormat);
// The same for paths in the file system's own form, such as names found by a folder walk, which
// need not be valid text.
bool convertFile(const std::filesystem::path& sourcePath,
                 const std::filesystem::path& destinationPath, std::int32_t targetFormat);
