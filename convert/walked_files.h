// What a folder conversion needs to know of the files it finds: which file a path names, however
// it is spelled, and the part of a name that outputs are named after. Names stay in the file
// system's own form throughout, so a name that is not valid text is converted like any other.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#ifndef _WIN32
#include <sys/types.h>
#endif

#ifdef _WIN32
// The volume and the file's index on it: the same for every spelling of a path, every link to
// the file and every hard link.
struct FileKey {
    unsigned long volume;
    unsigned long indexHigh;
    unsigned long indexLow;
    auto operator<=>(const FileKey&) const = default;
};
#else
struct FileKey {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileKey&) const = default;
};
#endif

// The identity of the file or folder at path, links followed; nothing when it cannot be reached.
std::optional<FileKey> fileKey(const std::filesystem::path& path);

// The name up to its last dot: IMG.2024.01.jpg gives IMG.2024.01, .hid.bmp gives .hid. A name
// without a dot is kept whole.
std::filesystem::path::string_type nameBeforeLastDot(const std::filesystem::path::string_type& name);

// True when name ends in extension (".bmp"), letters compared without regard to case, as the
// search masks of Windows match.
bool hasExtension(const std::filesystem::path::string_type& name, std::string_view extension);
