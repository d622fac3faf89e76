// The program's side of the skin engine where Qt is linked statically (Windows): the engine
// library checks and reads a skin file, and hands the theme to this entry of the executable,
// which applies it with the program's own Qt. Both sides are built from the same sources in one
// build; the size argument guards against a library from another build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "skin_format.h"

inline constexpr char kZelvoSkinHostEntry[] = "ZelvoSkinHost_ApplyTheme";

// Returns 1 when the theme was applied, 0 when size is not sizeof(skinfile::Theme) or no
// QApplication runs on the calling thread.
using ZelvoSkinHostApply = std::int32_t (*)(const skinfile::Theme* theme, std::size_t size);
