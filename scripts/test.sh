#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test headless (the test preset of
# CMakePresets.json sets QT_QPA_PLATFORM=offscreen). Extra arguments go to cmake's configure, as
# with build.sh; ZELVO_PRESET chooses the preset (release, the default, or asan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${ZELVO_PRESET:-release}
bash scripts/setup.sh
bash scripts/build.sh -DZELVO_BUILD_TESTS=ON "$@"
ctest --preset "$preset" --parallel "$(nproc)"

# Where scripts/windows.sh has left its Windows libraries (Qt among them, an hour's build), the
# Windows program is built again from them, so that a change that breaks the Windows build shows.
# Without that cache, MinGW-w64 or Wine, this says so and does nothing.
bash scripts/windows.sh --program
