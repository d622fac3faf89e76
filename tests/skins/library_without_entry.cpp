// A loadable library that is not the skin engine: it lacks SkinH_AttachRes.
extern "C" __attribute__((visibility("default"))) int zelvoNotTheSkinEngine() {
    return 0;
}
