#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build ccache
  juce-modules-source
  librubberband-dev libfftw3-dev
  libasound2-dev libjack-jackd2-dev jackd2
  libcurl4-openssl-dev libflac-dev libvorbis-dev libogg-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev llvm clang-22 libclang-rt-22-dev
  python3 python3-numpy python3-pytest python3-jack-client python3-jsonschema
  sox libsox-fmt-base lame aubio-tools
  fluidsynth timgm6mb-soundfont musescore-general-soundfont-small
)

# Node runs the TypeScript client; a Node build that brings its own npm counts as both.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The TypeScript client's own dependencies, as its lock file pins them.
client="$(cd "$(dirname "$0")/.." && pwd)/clients/typescript"
if [ ! -f "$client/node_modules/.package-lock.json" ] || [ "$client/package-lock.json" -nt "$client/node_modules/.package-lock.json" ]; then
  (cd "$client" && npm ci --no-audit --no-fund --loglevel=error)
fi
