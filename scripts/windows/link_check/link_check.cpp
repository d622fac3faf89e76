// Calls one function of each decoder library, so that a static link must resolve all of them.
#include <cstdio>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

int main()
{
    JxlDecoder *jxl = JxlDecoderCreate(nullptr);
    void *runner = JxlThreadParallelRunnerCreate(nullptr, 2);
    heif_context *heif = heif_context_alloc();
    WebPData empty = {nullptr, 0};
    WebPDemuxer *demux = WebPDemux(&empty);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    std::printf("libtiff %s\nlibheif %s\nlibwebp %x\nlibjxl %u\nlcms2 %d\n", TIFFGetVersion(),
                heif_get_version(), WebPGetDecoderVersion(), JxlDecoderVersion(), cmsGetEncodedCMMversion());
    cmsCloseProfile(srgb);
    WebPDemuxDelete(demux);
    heif_context_free(heif);
    JxlThreadParallelRunnerDestroy(runner);
    JxlDecoderDestroy(jxl);
    return 0;
}
