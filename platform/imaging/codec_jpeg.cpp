#include "codecs.h"

namespace zimg {

Status decodeJpeg(ByteSpan, Pixmap&, const Limits&) { return Status::UnknownFormat; }

}  // namespace zimg

namespace zimg {

Status encodeJpeg(const Pixmap&, std::FILE*) { return Status::UnknownEncoder; }

}  // namespace zimg
