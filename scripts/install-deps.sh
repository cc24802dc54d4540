#!/usr/bin/env bash
# Installs the build and test stack from Debian packages. Idempotent: packages
# already present are skipped, and apt runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-image-formats-plugins libgl-dev
  qcoro-qt6-dev qtkeychain-qt6-dev
  qt6-multimedia-dev gstreamer1.0-plugins-good gstreamer1.0-libav
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-plugins-ugly gstreamer1.0-x
  gstreamer1.0-pulseaudio
  qt6-positioning-dev libqt6positioning6-plugins
  pulseaudio pulseaudio-utils
  qt6-webengine-dev
  libqrencode-dev
  libcurl4-openssl-dev libssl-dev
  libxcb1-dev
  qt6-websockets-dev
  fonts-inter fonts-noto-color-emoji
  xvfb xauth xdotool dbus-daemon xdg-utils openssl
  chromium
  clang
  libbenchmark-dev
  libqt6svg6 qt6-qpa-plugins
  strace iproute2 util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${#missing[@]} packages" >&2
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
