/*
 * Decoding always reports an unknown format, whatever bytes or limits it is given.
 */
#include "codecs.h"

namespace zimg {

Status decodeIco(ByteSpan, Pixmap&, const Limits&) { return Status::UnknownFormat; }

}  // namespace zimg
