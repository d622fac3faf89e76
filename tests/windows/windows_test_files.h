// File helpers for the Windows-only tests: bytes in and out, a folder's names, attributes, and a
// temporary folder that is emptied whatever attributes its files were given.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace wintest {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

inline Bytes readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::set<std::wstring> entries(const fs::path& folder) {
    std::set<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().wstring());
    return names;
}

inline DWORD attributesOf(const fs::path& path) {
    return GetFileAttributesW(path.c_str());
}

class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::wstring& name) {
        wchar_t base[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, base);
        // A name of its own per folder: a library loaded from an earlier one cannot be removed.
        static int made = 0;
        m_path = fs::path(base) /
                 (name + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++made));
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
        fs::create_directories(m_path);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(m_path, ignored))
            SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(m_path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

}  // namespace wintest
