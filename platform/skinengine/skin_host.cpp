#include "skin_host.h"

#include "skin_look.h"
#include <type_traits>

extern "C" __declspec(dllexport) std::int32_t ZelvoSkinHost_ApplyTheme(
    const skinfile::Theme* theme, std::size_t size) {
    static_assert(std::is_same_v<decltype(&ZelvoSkinHost_ApplyTheme), ZelvoSkinHostApply>);
    try {
        return theme != nullptr && size == sizeof(skinfile::Theme) && applyTheme(*theme) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
