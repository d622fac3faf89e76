// The skin engine's one entry point. The library is loaded at run time by full path and exports
// nothing else; only C types cross this boundary.
//
// Skin file layout (version 1). All integers are little-endian.
//
//   offset  size  field
//        0     4  signature ".SHE" (2E 53 48 45)
//        4     2  format version, 1
//        6     2  header size, 24
//        8     4  file size: the length of the whole file in bytes (at most 1 MiB)
//       12     4  theme size: the length of the theme text that follows the header
//       16     4  CRC-32 (IEEE 802.3, as zlib computes it) of the whole file, taken with these
//                 four bytes set to zero
//       20     4  flags, 0
//       24     n  theme text, UTF-8: one "key=value" line per theme key (see skin_format.h
//                 for the keys); colours are "#rrggbb", radii whole pixels 0..12, and "name" a
//                 short title. Tab, CR and LF are the only control characters allowed.
//   24 + n   ...  padding: zero bytes up to the file size
//
// Every skin has a fixed file size, so the padding fills the room its theme does not use.
// A theme sets the application's palette and style sheet (under the Fusion style): the window's
// background, group boxes, labels, edit boxes, buttons, radio and check boxes, combo boxes, the
// status bar, menus, tool tips and dialogs. It never changes fonts, and it sets no text colour on
// labels or edit boxes themselves, so a control that carries its own colours keeps them.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define SKINH_API extern "C" __declspec(dllexport)
#define SKINH_CALL __stdcall
#else
#define SKINH_API extern "C" __attribute__((visibility("default")))
#define SKINH_CALL
#endif

// Applies the skin in data[0, length) to the whole application and returns 1; a later call
// replaces the skin. Returns 0 and changes nothing when the data is missing (null or length 0),
// is not a complete, intact skin file of the layout above, or when no QApplication runs on the
// calling thread.
// The engine reads the caller's bytes only during the call and keeps no pointer to them: the
// caller may free or overwrite its buffer as soon as the call returns.
// password may be null; skins of this format carry none, so it is not examined. The three trailing
// integers are reserved and ignored; pass 0.
SKINH_API std::int32_t SKINH_CALL SkinH_AttachRes(const unsigned char* data, std::int32_t length,
                                                  const char* password, std::int32_t reserved1,
                                                  std::int32_t reserved2, std::int32_t reserved3);
