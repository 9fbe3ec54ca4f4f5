#!/usr/bin/env bash
# Builds the Windows release and packs it into build/package/Korvel-<version>-windows-x64.zip:
#   Korvel.exe
#   使用说明.html         the operator's guide (Chinese), one file with its pictures embedded
#   tools/README.txt      where esptool.exe goes
# The guide's pictures are screenshots of the end-to-end runs of Korvel.exe under wine, taken
# now, so they always show the current window. Texts are UTF-8 (README.txt with a byte order
# mark and CR LF line ends, so Notepad shows it as it is); the zip marks its names as UTF-8.
#   KORVEL_PACKAGE_BUILD   an existing Windows build folder to take Korvel.exe from
#   KORVEL_PACKAGE_SHOTS   existing screenshot folders (blank-separated) instead of a new run
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=${KORVEL_PACKAGE_BUILD:-}
if [ -z "$build" ]; then
    bash scripts/build.sh windows --target korvel
    build=build/windows
fi

version=$(sed -nE 's/^project\(Korvel VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
out="$root/build/package"
stage="$out/Korvel"
zipfile="$out/Korvel-$version-windows-x64.zip"
rm -rf "$stage" "$zipfile"
mkdir -p "$stage/tools"
cp "$build/app/Korvel.exe" "$stage/"

# Writes stdin to $1 as UTF-8 with BOM and CR LF line ends.
write_text() {
    printf '\xef\xbb\xbf' >"$1"
    sed 's/$/\r/' >>"$1"
}

write_text "$stage/tools/README.txt" <<'TEXT'
请将 esptool.exe 放在本文件夹（tools）中。

Korvel 通过 tools\esptool.exe 读取芯片信息并烧录设备；没有它时程序仍可打开，
但读取设备信息和烧录都会失败，状态栏会提示“esptool.exe不存在”。
TEXT

# Screenshots for the guide: the end-to-end runs of the test build under wine against the local
# service. A release build may name another service, so those programs come from their own build
# folder then. Each run gets a second try: a busy machine can miss a step's time limit.
take_screenshots() {
    local shots_build=build/windows
    if [ -n "${KORVEL_SERVICE_URL:-}" ] && [ "$KORVEL_SERVICE_URL" != "http://127.0.0.1:8080" ]; then
        shots_build=build/windows-shots
        cmake -S . -B "$shots_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
            -DCMAKE_BUILD_TYPE=Release -DKORVEL_SERVICE_URL=http://127.0.0.1:8080 >/dev/null
        cmake --build "$shots_build" -j "$(nproc)" --target korvel-e2e fake-esptool
    else
        bash scripts/build.sh windows --target korvel-e2e fake-esptool
    fi
    local app="$shots_build/app/korvel-e2e.exe" fake="$shots_build/tests/fake_esptool/fake-esptool.exe"
    local script attempt
    for script in e2e_driver.py e2e_close_while_flashing.py; do
        for attempt in 1 2; do
            if timeout 300 python3 "tests/e2e/$script" --platform wine --app "$app" --fake "$fake" \
                --out "$out/shots/${script%.py}"; then
                break
            fi
            echo "screenshots: $script failed (attempt $attempt)" >&2
        done
    done
    shots=("$out/shots/e2e_driver" "$out/shots/e2e_close_while_flashing")
}

if [ -n "${KORVEL_PACKAGE_SHOTS:-}" ]; then
    read -r -a shots <<<"$KORVEL_PACKAGE_SHOTS"
else
    rm -rf "$out/shots"
    take_screenshots
fi
python3 docs/guide/build_guide.py --version "$version" --shots "${shots[@]}" --out "$stage/使用说明.html"
python3 docs/guide/check_guide.py "$stage/使用说明.html" --sources "$root"

# Python's zip writer flags non-ASCII names as UTF-8, which Windows' own zip folders honour.
python3 - "$stage" "$zipfile" <<'PY'
import os, sys, zipfile
stage, target = sys.argv[1], sys.argv[2]
base = os.path.dirname(stage)
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
    for folder, _, files in sorted(os.walk(stage)):
        z.write(folder, os.path.relpath(folder, base))
        for name in sorted(files):
            path = os.path.join(folder, name)
            z.write(path, os.path.relpath(path, base))
PY
echo "Package: $zipfile"
python3 -m zipfile -l "$zipfile"
