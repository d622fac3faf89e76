// How failed expectations show the program's own types: texts as quoted text, imaging statuses by
// name, instead of gtest's byte dumps.
#pragma once

#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

#if __has_include("imaging.h")
#include "zimg/imaging.h"

namespace zimg {
inline void PrintTo(Status status, std::ostream* os) { *os << statusName(status); }
}  // namespace zimg
#endif
