/*
 * Identifies a file by its volume and index, or by its device and inode, and inspects names in the
 * file system's native characters without converting them to text. fileKey opens one handle per
 * call and closes it before it returns.
 */
#include "walked_files.h"

#ifdef _WIN32
#include "zimg/long_path.h"

#include <windows.h>
#else
#include <sys/stat.h>
#endif

std::optional<FileKey> fileKey(const std::filesystem::path& path) {
#ifdef _WIN32
    // A folder opens too with backup semantics; no access is asked, so a file another program
    // holds is still known.
    const HANDLE file = CreateFileW(zimg::extendedPath(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(file, &info);
    // The handle is closed before the result is checked, so it is released whether or not the
    // query succeeded.
    CloseHandle(file);
    if (!known) {
        return std::nullopt;
    }
    return FileKey{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
#else
    struct stat status {};
    // stat follows symbolic links, so a link and its target give the same key.
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileKey{status.st_dev, status.st_ino};
#endif
}

std::filesystem::path::string_type nameBeforeLastDot(const std::filesystem::path::string_type& name) {
    // This finds the last dot, so a name like ".bmp" gives an empty name.
    const auto dot = name.rfind(std::filesystem::path::value_type('.'));
    return dot == name.npos ? name : name.substr(0, dot);
}

bool hasExtension(const std::filesystem::path::string_type& name, std::string_view extension) {
    // A name shorter than the extension cannot end in it, and this check keeps tail from
    // underflowing.
    if (name.size() < extension.size()) {
        return false;
    }
    const auto tail = name.size() - extension.size();
    for (std::size_t i = 0; i < extension.size(); ++i) {
        auto c = name[tail + i];
        // Only the name's ASCII letters are lowered, so extension must be given in lower case. For
        // example, "PHOTO.BMP" compares ".BMP" as ".bmp" and matches.
        if (c >= 'A' && c <= 'Z') {
            c = c - 'A' + 'a';
        }
        if (c != static_cast<std::filesystem::path::value_type>(extension[i])) {
            return false;
        }
    }
    return true;
}
