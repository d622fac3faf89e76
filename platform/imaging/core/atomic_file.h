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
// destination that exists and is not a regular file (a folder, device, pipe or socket), and so is
// a read-only file (on Windows the read-only attribute; elsewhere no write permission for anyone,
// or none for this user), as on either system writing into it would fail.
// Before the write, the temporary files that killed writes left in destination's folder are
// removed, whatever destination they were for: files of the temporary form below whose writer is
// gone (its lock, on Windows its handle, went with it). One that a live writer holds, of this
// program or of another running at the same time, is left alone.
Status writeFileAtomically(const std::filesystem::path& destination, const StreamWriter& write);

// The temporary files of destinationName are named ".<name part>.<16 hex digits>.zelvo-part",
// where the name part is destinationName cut so that the temporary name is no longer than
// destinationName itself, or than 61 bytes when destinationName is shorter (it keeps at least 32
// bytes of the name). True when entryName is one.
bool isTemporaryFileOf(const std::string& entryName, const std::string& destinationName);
// True when entryName has the form of a temporary file, of any destination.
bool isTemporaryFile(const std::filesystem::path& entryName);

}  // namespace zimg
