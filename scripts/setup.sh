#!/usr/bin/env bash
# Installs everything Korvel's builds and tests need on a fresh Debian 12 machine.
# Idempotent: a second run only checks. Runs as root (or through sudo when available).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Windows dependencies are unpacked here from Debian's source packages (outside the repo).
DEPS_DIR="${KORVEL_DEPS_DIR:-/usr/local/src/korvel-deps}"

PACKAGES=(
    build-essential cmake ninja-build pkg-config git ca-certificates
    libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri zlib1g-dev libcurl4-openssl-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-tools libz-mingw-w64-dev wine64
    xvfb xauth xdotool x11-utils xclip imagemagick fonts-wqy-microhei
    dpkg-dev python3 zip hyperfine
    clang-14 libclang-rt-14-dev llvm-14
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Source packages need a deb-src entry for bookworm main on the mirror the machine already uses.
SRC_LIST=/etc/apt/sources.list.d/korvel-deb-src.sources
need_update=0
if [ ! -f "$SRC_LIST" ]; then
    mirror=$( { grep -rhE '^(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null || true; } \
             | grep -oE 'https?://[^ ]+/debian/?( |$)' | grep -v security | head -n 1 | tr -d ' ' || true)
    mirror="${mirror:-http://deb.debian.org/debian}"
    $SUDO tee "$SRC_LIST" >/dev/null <<SRC
Types: deb-src
URIs: ${mirror%/}
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ "$need_update" -eq 1 ] || [ ! -d "$DEPS_DIR/imgui" ] || [ ! -d "$DEPS_DIR/glfw3" ]; then
    $SUDO apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian's sources of imgui 1.86 and glfw3 3.3.8, cross-compiled by the Windows build.
fetch_source() {
    local name=$1 version=$2
    if [ -d "$DEPS_DIR/$name" ]; then return; fi
    local work
    work=$(mktemp -d)
    (cd "$work" && apt-get source -q --download-only "$name=$version" >/dev/null \
        && dpkg-source -x --no-check ./*.dsc src >/dev/null)
    $SUDO mkdir -p "$DEPS_DIR"
    $SUDO mv "$work/src" "$DEPS_DIR/$name"
    rm -rf "$work"
    echo "setup: unpacked $name $version into $DEPS_DIR/$name"
}
fetch_source imgui "$(apt-cache showsrc imgui | awk '/^Version:/ {print $2; exit}')"
fetch_source glfw3 "$(apt-cache showsrc glfw3 | awk '/^Version:/ {print $2; exit}')"

echo "setup: ready (Windows sources in $DEPS_DIR)"
