// One libFuzzer target per decoder, chosen at compile time by ZELVO_FUZZ_DECODER. Every input that
// decodes is also checked for a truthful buffer and pushed through the encoders (fuzz_checks.h);
// a fault aborts, so libFuzzer records the input as a crash.
#include "fuzz_checks.h"

#ifdef ZELVO_FUZZ_HEADER
#include ZELVO_FUZZ_HEADER
#endif

#include <cstdio>
#include <cstdlib>

#ifndef ZELVO_FUZZ_DECODER
#error "ZELVO_FUZZ_DECODER must name a decoder of codecs.h"
#endif

namespace {

std::FILE* scratchFile() {
    static std::FILE* const file = std::tmpfile();
    return file;
}

[[noreturn]] void fail(const std::string& fault) {
    std::fprintf(stderr, "fuzz check failed: %s\n", fault.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zimg::Pixmap image;
    if (zimg::ZELVO_FUZZ_DECODER(zimg::ByteSpan(data, size), image, zfuzz::kLimits) != zimg::Status::Ok)
        return 0;
    if (std::string fault = zfuzz::checkDecoded(image); !fault.empty())
        fail(fault);
    std::FILE* scratch = scratchFile();
    if (!scratch)
        fail("no temporary file");
    // The last bytes vary most between mutations, so they spread inputs over the encoders.
    const unsigned pick = size > 0 ? data[size - 1] + static_cast<unsigned>(size) : 0;
    if (std::string fault = zfuzz::checkEncoders(image, scratch, pick); !fault.empty())
        fail(fault);
    return 0;
}
