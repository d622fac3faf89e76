#!/usr/bin/env bash
# Configures and builds the project with a preset of CMakePresets.json (ZELVO_PRESET: release,
# the default, into build/; asan into build-asan/). Extra arguments go to cmake's configure, such
# as -DZELVO_BUILD_TESTS=ON or -DCMAKE_CXX_COMPILER_LAUNCHER=ccache; with ZELVO_TARGET set, only
# that target and what it needs are built.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${ZELVO_PRESET:-release}
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset" --parallel "$(nproc)" ${ZELVO_TARGET:+--target "$ZELVO_TARGET"}
