#include "skin_engine.h"

SKINH_API std::int32_t SKINH_CALL SkinH_AttachRes(const unsigned char*, std::int32_t, const char*,
                                                   std::int32_t, std::int32_t, std::int32_t) {
    return 0;
}
