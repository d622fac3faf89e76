#!/usr/bin/env bash
# Installs what is missing, builds, and starts the converter. Without a display it runs under a
# virtual one (Xvfb), which is what a headless machine can offer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The program alone, with the skin engine it carries: the tests are test.sh's to build.
ZELVO_TARGET=zelvo-converter bash scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: starting the converter on a virtual display (xvfb-run)."
    exec xvfb-run -a build/bin/zelvo-converter
fi
exec build/bin/zelvo-converter
