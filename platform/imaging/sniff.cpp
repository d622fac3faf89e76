/*
 * Recognises no format: sniffing returns Unknown and decoding always reports UnknownFormat.
 */
#include "codecs.h"

namespace zimg {

FileFormat sniffFormat(ByteSpan) { return FileFormat::Unknown; }

Status decodeImage(ByteSpan, Pixmap&, const Limits&) { return Status::UnknownFormat; }

}  // namespace zimg
