// Joining deflate streams compressed one by one into one stream.
//
// libdeflate compresses a whole buffer at a time into a complete raw deflate stream: its last
// block is marked final, and the stream ends wherever the last code of that block ends, mid-byte.
// Streams compressed apart (on different threads, say) make one stream when each but the last is
// ended as zlib's sync flush ends one: the final mark cleared, and an empty stored block after
// the last code, which brings the stream to a byte boundary. The next stream then follows byte by
// byte, and the decoder reads on as if it were one (its matches never reach back across the join,
// as the next stream was compressed without that history).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zimg {

// Turns the complete raw deflate stream in bytes[0, size) into one that goes on: the final
// block's mark cleared and an empty stored block added, as a sync flush leaves it. bytes must
// have room for size + kDeflateUnfinishRoom bytes. Returns the new size, or 0 if bytes do not
// hold exactly one valid stream (nothing after its end but the last byte's unused bits).
inline constexpr std::size_t kDeflateUnfinishRoom = 5;
std::size_t unfinishDeflateStream(std::uint8_t* bytes, std::size_t size);

}  // namespace zimg
