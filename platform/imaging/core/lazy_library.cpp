#include "core/lazy_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace zimg::lazy {

void* open(const char* fileName) noexcept {
    if (!fileName)
        return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void*>(LoadLibraryA(fileName));
#else
    // Symbols are bound as they are first called, as for a linked library; kept local, they
    // cannot stand in for another library's functions of the same name.
    return dlopen(fileName, RTLD_LAZY | RTLD_LOCAL);
#endif
}

void* find(void* library, const char* name) noexcept {
    if (!name)
        return nullptr;
#if defined(_WIN32)
    return library ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name))
                   : nullptr;
#else
    return dlsym(library ? library : RTLD_DEFAULT, name);
#endif
}

}  // namespace zimg::lazy
