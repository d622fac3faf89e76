#include "skin_engine.h"

#include <span>

#include "skin_format.h"

#if !defined(ZELVO_SKIN_LOOK_IN_PROGRAM)
#include "skin_look.h"
#else
#include <windows.h>

#include "skin_host.h"

namespace {

// Qt is linked into the program statically, so this library has no QApplication of its own: the
// theme is applied by the program's copy of Qt, through the one entry the program exports.
bool applyTheme(const skinfile::Theme& theme) {
    const auto apply = reinterpret_cast<ZelvoSkinHostApply>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), kZelvoSkinHostEntry)));
    return apply != nullptr && apply(&theme, sizeof theme) == 1;
}

}  // namespace
#endif

SKINH_API std::int32_t SKINH_CALL SkinH_AttachRes(const unsigned char* data, std::int32_t length,
                                                  const char* /*password*/, std::int32_t,
                                                  std::int32_t, std::int32_t) {
    try {
        if (data == nullptr || length <= 0) {
            return 0;
        }
        // Everything needed is copied into the theme here; the caller's bytes are not kept.
        skinfile::Theme theme;
        const std::span<const unsigned char> file(data, std::size_t(length));
        if (skinfile::readSkinFile(file, theme) != skinfile::Status::Ok) {
            return 0;
        }
        return applyTheme(theme) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
