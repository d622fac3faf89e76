// A library that offers the engine's entry but needs a symbol nothing provides: bound lazily, the
// first call would end the process.
#include <cstdint>

extern "C" std::int32_t zelvoSymbolThatNoLibraryHas();

extern "C" __attribute__((visibility("default"))) std::int32_t SkinH_AttachRes(
    const unsigned char*, std::int32_t, const char*, std::int32_t, std::int32_t, std::int32_t) {
    return zelvoSymbolThatNoLibraryHas();
}
