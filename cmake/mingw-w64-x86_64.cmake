# Cross-compiling for 64-bit Windows with MinGW-w64 (the posix thread model, which std::thread
# and Qt need). The libraries built for Windows live under one prefix, given by
# ZELVO_WINDOWS_PREFIX (environment or cache); only that prefix and the compiler's own root are
# searched for libraries, headers and packages, never the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELVO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELVO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELVO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELVO_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${ZELVO_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZELVO_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT ZELVO_WINDOWS_PREFIX)
    if(DEFINED ENV{ZELVO_WINDOWS_PREFIX})
        set(ZELVO_WINDOWS_PREFIX "$ENV{ZELVO_WINDOWS_PREFIX}")
    else()
        set(ZELVO_WINDOWS_PREFIX /var/cache/zelvo-windows/prefix)
    endif()
endif()
# try_compile projects read this file again; pass the prefix on to them.
set(ENV{ZELVO_WINDOWS_PREFIX} "${ZELVO_WINDOWS_PREFIX}")

set(CMAKE_FIND_ROOT_PATH /usr/${ZELVO_MINGW_TRIPLET} ${ZELVO_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH ${ZELVO_WINDOWS_PREFIX})

# pkg-config answers for Windows: only the prefix's .pc files, paths taken as written.
set(ENV{PKG_CONFIG_LIBDIR} "${ZELVO_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Targets that name a library of the prefix directly (-lz, <png.h>) find it as on Linux.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${ZELVO_WINDOWS_PREFIX}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${ZELVO_WINDOWS_PREFIX}/include)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${ZELVO_WINDOWS_PREFIX}/lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${ZELVO_WINDOWS_PREFIX}/lib")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-L${ZELVO_WINDOWS_PREFIX}/lib")
