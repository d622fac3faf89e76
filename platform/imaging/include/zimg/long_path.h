// Paths longer than the old Windows limit of 260 characters.
#pragma once

#include <filesystem>

namespace zimg {

// On Windows, the path in its extended-length form ("\\?\C:\..." or "\\?\UNC\server\share\..."),
// which the wide file functions take up to 32767 characters long; without it they fail on any
// path over 260, as a deep folder tree or a long name next to a temporary suffix soon makes. The
// path is first made full the way the system makes it for any call (against the current folder;
// separators turned into backslashes, "." and ".." resolved), since the system takes an extended
// path as written: it names the same file as the path given. A path already in a prefixed form is
// given back unchanged, and so is every path elsewhere than Windows. For calls to the system
// only: names shown to people stay as they were.
std::filesystem::path extendedPath(const std::filesystem::path& path);

}  // namespace zimg
