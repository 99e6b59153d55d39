#!/usr/bin/env bash
# Installs every Debian package the build and the tests use. Idempotent: quiet
# and quick when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache make pkg-config lld
  clang-19 libclang-rt-19-dev
  libsqlite3-dev libzstd-dev libsodium-dev librust-blake3-dev
  libspdlog-dev libfmt-dev
  liblua5.4-dev libasio-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev
  libcurl4-gnutls-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev zlib1g-dev
  libvorbis-dev libogg-dev libsdl2-dev libimgui-dev libfreetype-dev fonts-go
  libepoxy-dev libegl-dev libgl-dev xvfb xauth libgl1-mesa-dri libegl-mesa0 glslang-tools xdotool python3-xlib
  python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
