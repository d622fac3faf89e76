// Codec libraries that only some conversions need, opened when first needed.
//
// A process pays for every shared library it is linked against before main() runs: libtiff alone
// brings libwebp, libzstd, liblzma, Lerc and jbig with it, and the GIF quantizer brings the OpenMP
// runtime. Together that is about 3 ms of every start, a quarter of a small conversion done by a
// one-shot process. A codec that uses such a library lists the functions it calls, taking a
// macro and passing it a tag and each name:
//
//   #define TIFF_FUNCTIONS(F, tag) F(tag, TIFFOpen) F(tag, TIFFClose)
//   ZIMG_OPENED_LIBRARY(Tiff, TIFF_FUNCTIONS, "libtiff.so.6")   // or, linked as usual:
//   ZIMG_LINKED_LIBRARY(Tiff, TIFF_FUNCTIONS)
//
// Either declares, in the enclosing namespace, `const TiffFunctions* lazyTiff()`, which is null
// unless the library and every listed function were found (the first call opens the library and
// looks them up), and for each name a callable object that hides the library's own declaration,
// so the codec's code after it reads as if linked directly. Being objects, not functions, they
// are not bypassed by argument-dependent lookup. They may be called only after lazyTiff() gave a
// table. The build names the file to open where it can (see CMakeLists.txt); elsewhere, as on
// Windows, the library is linked and the table holds the linked functions.
#pragma once

#include <utility>

namespace zimg::lazy {

// The library of that file name, opened with its symbols kept local; null where it cannot be
// opened. Opening the same name again returns the same handle; it is never closed.
void* open(const char* fileName) noexcept;

// The address of a function in an opened library or in the libraries it depends on, or, for a
// null library, in the program and the libraries it was linked against; null where there is none
// of that name.
void* find(void* library, const char* name) noexcept;

}  // namespace zimg::lazy

#define ZIMG_LAZY_POINTER_(tag, name) decltype(&::name) name = nullptr;

#define ZIMG_LAZY_FIND_(found, name)                                                         \
    found.name = reinterpret_cast<decltype(&::name)>(::zimg::lazy::find(library, #name));    \
    if (!found.name)                                                                         \
        return nullptr;

#define ZIMG_LAZY_LINKED_(tag, name) &::name,

#define ZIMG_LAZY_FORWARD_(tag, name)                                                        \
    [[maybe_unused]] constexpr auto name = [](auto&&... args) {                              \
        return lazy##tag()->name(std::forward<decltype(args)>(args)...);                     \
    };

#define ZIMG_OPENED_LIBRARY(tag, LIST, fileName)                                             \
    struct tag##Functions {                                                                  \
        LIST(ZIMG_LAZY_POINTER_, tag)                                                        \
    };                                                                                       \
    inline const tag##Functions* lazy##tag() noexcept {                                      \
        static const tag##Functions* const table = []() -> const tag##Functions* {           \
            static tag##Functions found;                                                     \
            void* const library = ::zimg::lazy::open(fileName);                              \
            if (!library)                                                                    \
                return nullptr;                                                              \
            LIST(ZIMG_LAZY_FIND_, found)                                                     \
            return &found;                                                                   \
        }();                                                                                 \
        return table;                                                                        \
    }                                                                                        \
    LIST(ZIMG_LAZY_FORWARD_, tag)

#define ZIMG_LINKED_LIBRARY(tag, LIST)                                                       \
    struct tag##Functions {                                                                  \
        LIST(ZIMG_LAZY_POINTER_, tag)                                                        \
    };                                                                                       \
    inline const tag##Functions* lazy##tag() noexcept {                                      \
        static const tag##Functions table{LIST(ZIMG_LAZY_LINKED_, tag)};                     \
        return &table;                                                                       \
    }                                                                                        \
    LIST(ZIMG_LAZY_FORWARD_, tag)
