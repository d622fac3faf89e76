#include "zimg/long_path.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#endif

namespace fs = std::filesystem;

namespace zimg {

fs::path extendedPath(const fs::path& path) {
#ifdef _WIN32
    const std::wstring& text = path.native();
    const auto isSeparator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    // "\\?\" and "\\.\" (or with slashes) are the system's own forms already; it takes them as
    // written, so they are not touched.
    const auto isDeviceForm = [&](const std::wstring& s) {
        return s.size() >= 4 && isSeparator(s[0]) && isSeparator(s[1]) &&
               (s[2] == L'?' || s[2] == L'.') && isSeparator(s[3]);
    };
    if (text.empty() || isDeviceForm(text))
        return path;
    // The system's own resolution, the one every wide call makes on a path without the prefix:
    // the current folder and drive, "." and "..", "/" and the trailing dots and spaces it drops.
    // Not std::filesystem::absolute: the runtime's takes "\\server\share" for a path on the
    // current drive and makes it "C:\server\share".
    std::wstring full(text.size() + MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            return path;
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);  // too small: length counts the terminating null
    }
    // A reserved name ("NUL", "COM1") comes back as a device; a device keeps its form.
    if (isDeviceForm(full))
        return fs::path(full);
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\')
        return fs::path(L"\\\\?\\UNC\\" + full.substr(2));
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\')
        return fs::path(L"\\\\?\\" + full);
    return path;
#else
    return path;
#endif
}

}  // namespace zimg
