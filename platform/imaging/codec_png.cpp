#include "codecs.h"

namespace zimg {

Status decodePng(ByteSpan, Pixmap&, const Limits&) { return Status::UnknownFormat; }

}  // namespace zimg

namespace zimg {

Status encodePng(const Pixmap&, std::FILE*) { return Status::UnknownEncoder; }

}  // namespace zimg
