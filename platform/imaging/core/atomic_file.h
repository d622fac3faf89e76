// Whole-file writes that either complete or leave the destination as it was.
#pragma once

#include "zimg/status.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace zimg {

// Fills a stream; anything but Ok means the stream holds garbage.
using StreamWriter = std::function<Status(std::FILE*)>;

// Creates a temporary file in destination's folder, lets write fill it through a large stdio
// buffer, and renames it over destination only when write returned Ok and every byte reached the
// disk; the folder is flushed after the rename too, so that a power cut leaves the old file or the
// new one. On any failure the temporary file is removed, destination is untouched, and the status
// is write's own or CannotWrite. A destination that is a symbolic link is written through, to the
// link's target even when that does not exist yet; a loop of links is CannotWrite, and so is a
// destination that exists and is not a regular file (a folder, device, pipe or socket).
// After a successful rename, temporary files that an interrupted earlier write of the same
// destination left behind are removed; one that a live writer holds is left alone.
Status writeFileAtomically(const std::filesystem::path& destination, const StreamWriter& write);

// The temporary files of destinationName are named ".<name part>.<16 hex digits>.zelvo-part",
// where the name part is destinationName cut so that the temporary name is no longer than
// destinationName itself, or than 61 bytes when destinationName is shorter (it keeps at least 32
// bytes of the name). True when entryName is one.
bool isTemporaryFileOf(const std::string& entryName, const std::string& destinationName);

}  // namespace zimg
