#include "walked_files.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

std::optional<FileKey> fileKey(const std::filesystem::path& path) {
#ifdef _WIN32
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) {
        return std::nullopt;
    }
    return resolved.native();
#else
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileKey{status.st_dev, status.st_ino};
#endif
}

std::filesystem::path::string_type nameBeforeLastDot(const std::filesystem::path::string_type& name) {
    const auto dot = name.rfind(std::filesystem::path::value_type('.'));
    return dot == name.npos ? name : name.substr(0, dot);
}

bool hasExtension(const std::filesystem::path::string_type& name, std::string_view extension) {
    if (name.size() < extension.size()) {
        return false;
    }
    const auto tail = name.size() - extension.size();
    for (std::size_t i = 0; i < extension.size(); ++i) {
        auto c = name[tail + i];
        if (c >= 'A' && c <= 'Z') {
            c = c - 'A' + 'a';
        }
        if (c != static_cast<std::filesystem::path::value_type>(extension[i])) {
            return false;
        }
    }
    return true;
}
