#!/usr/bin/env bash
# Installs every system package that building, running and testing the converter needs.
# Safe to run again: apt-get only installs what is missing. Extra package names may be given as
# arguments (the benchmark adds the other converters this way).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libjpeg62-turbo-dev libspng-dev zlib1g-dev libdeflate-dev libgif-dev libtiff-dev libimagequant-dev
  libwebp-dev libjxl-dev
  # HEIF and AVIF: libheif (with libde265 and dav1d), libavif for AVIF sequences, lcms2 for the
  # profiles made from nclx descriptions.
  libheif-dev libavif-dev liblcms2-dev
  # Not linked into the program: the tests and the benchmark's floor decode and encode with them.
  libturbojpeg0-dev libpng-dev
  libgtest-dev googletest
  fonts-wqy-microhei
  xvfb xauth x11-apps
  imagemagick python3 python3-pil libtiff-tools libimage-exiftool-perl
  desktop-file-utils
  libstb-dev
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
