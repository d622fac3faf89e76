// The conversion core: the target format table, starting and stopping the imaging layer, and
// Convert file, the one operation every conversion goes through. Shows nothing.
#pragma once

#include "imaging.h"

#include <QString>
#include <QStringView>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

struct TargetFormatRow {
    std::int32_t index;        // the value of program::targetFormat
    const char* name;          // "BMP", ...
    const char16_t* extension; // ".bmp", ...
    const char16_t* encoderClassIdText;
};

// Rows 1 to 5: BMP, JPEG, GIF, TIFF, PNG.
const std::array<TargetFormatRow, 5>& targetFormatTable();
// The row of a target format, or nothing outside 1 to 5.
std::optional<TargetFormatRow> targetFormatRow(std::int32_t targetFormat);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" to its 16 bytes in the platform's layout (first three
// groups little-endian). An empty or malformed text gives sixteen zero bytes.
zimg::ClassId parseClassId(QStringView text);

// A program text as the file system's path, intact whatever its characters.
std::filesystem::path widenText(const QString& text);

// Starts and stops the imaging layer, keeping its token in program::imagingToken.
void startImaging();
void stopImaging();

// Loads source and saves it to destination with the encoder of targetFormat. True only when the
// file was written. The paths are used as given.
bool convertFile(const QString& sourcePath, const QString& destinationPath,
                 std::int32_t targetFormat);
// The same for paths in the file system's own form, such as names found by a folder walk, which
// need not be valid text.
bool convertFile(const std::filesystem::path& sourcePath,
                 const std::filesystem::path& destinationPath, std::int32_t targetFormat);
