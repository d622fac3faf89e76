/*
 * Decoding always reports an unknown format and encoding an unknown encoder, whatever the input.
 */
#include "codecs.h"

namespace zimg {

Status decodeGif(ByteSpan, Pixmap&, const Limits&) { return Status::UnknownFormat; }

}  // namespace zimg

namespace zimg {

Status encodeGif(const Pixmap&, std::FILE*) { return Status::UnknownEncoder; }

}  // namespace zimg
