// Whole-file writes that either complete or leave the destination as it was.
#pragma once

#include "imaging.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace zimg {

// Fills a stream; anything but Ok means the stream holds garbage.
using StreamWriter = std::function<Status(std::FILE*)>;

// Creates a temporary file in destination's folder, lets write fill it through a large stdio
// buffer, and renames it over destination only when write returned Ok and every byte reached the
// file. On any failure the temporary file is removed, destination is untouched, and the status is
// write's own or CannotWrite. After a successful rename, temporary files that an interrupted
// earlier write of the same destination left behind are removed.
Status writeFileAtomically(const std::filesystem::path& destination, const StreamWriter& write);

// The temporary files of destinationName are named ".<destinationName>.<16 hex digits>.zelvo-part"
// (the name part cut to 200 bytes, to stay within file-name limits). True when entryName is one.
bool isTemporaryFileOf(const std::string& entryName, const std::string& destinationName);

}  // namespace zimg
