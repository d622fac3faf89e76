#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test headless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DZELVO_BUILD_TESTS=ON
export QT_QPA_PLATFORM=offscreen
cd build
ctest --output-on-failure --parallel "$(nproc)" --timeout 900

# Where scripts/windows.sh has left its Windows libraries (Qt among them, an hour's build), the
# Windows program is built again from them, so that a change that breaks the Windows build shows.
# Without that cache, MinGW-w64 or Wine, this says so and does nothing.
cd ..
bash scripts/windows.sh --program
