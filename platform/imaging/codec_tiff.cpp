/*
 * TIFF decoding here always reports an unknown format, and encoding an unknown encoder.
 */
#include "codecs.h"

namespace zimg {

Status decodeTiff(ByteSpan, Pixmap&, const Limits&) { return Status::UnknownFormat; }

}  // namespace zimg

namespace zimg {

Status encodeTiff(const Pixmap&, std::FILE*) { return Status::UnknownEncoder; }

}  // namespace zimg
