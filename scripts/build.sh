#!/usr/bin/env bash
# Configures and builds the project (Release) into build/. Extra arguments go to cmake's configure;
# with ZELVO_TARGET set, only that target and what it needs are built.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build build --parallel "$(nproc)" ${ZELVO_TARGET:+--target "$ZELVO_TARGET"}
