#include "codecs.h"

namespace zimg {

Status decodeBmp(ByteSpan, Pixmap&, const Limits&) { return Status::UnknownFormat; }

}  // namespace zimg

namespace zimg {

Status encodeBmp(const Pixmap&, std::FILE*) { return Status::UnknownEncoder; }

}  // namespace zimg
