#pragma once

#include <cstdint>

#if defined(_WIN32)
#define SKINH_API extern "C" __declspec(dllexport)
#define SKINH_CALL __stdcall
#else
#define SKINH_API extern "C" __attribute__((visibility("default")))
#define SKINH_CALL
#endif

SKINH_API std::int32_t SKINH_CALL SkinH_AttachRes(const unsigned char* data, std::int32_t length,
                                                   const char* password, std::int32_t reserved1,
                                                   std::int32_t reserved2, std::int32_t reserved3);
