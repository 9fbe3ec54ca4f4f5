#!/usr/bin/env bash
# Configures and builds one of Korvel's builds into build/<name>.
#   scripts/build.sh linux|release|windows|asan|tsan|fuzz [cmake --build arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: build.sh linux|release|windows|asan|tsan|fuzz}
shift || true
jobs=$(nproc)
case "$name" in
    linux)   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
    release) args=(-DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=OFF) ;;
    windows) args=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release) ;;
    asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=address,undefined -DKORVEL_BUILD_APP=OFF -DKORVEL_BUILD_BENCH=OFF) ;;
    tsan)    args=(-DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=thread -DKORVEL_BUILD_APP=OFF -DKORVEL_BUILD_BENCH=OFF) ;;
    # libFuzzer targets only (fuzz/), with Debian's clang; no GUI, no tests.
    fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
                   -DKORVEL_SANITIZE=address,undefined -DKORVEL_BUILD_FUZZ=ON -DKORVEL_BUILD_APP=OFF
                   -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=OFF) ;;
    *) echo "unknown build: $name" >&2; exit 2 ;;
esac
if [ -n "${KORVEL_SERVICE_URL:-}" ]; then
    args+=("-DKORVEL_SERVICE_URL=$KORVEL_SERVICE_URL")
fi
cmake -S . -B "build/$name" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$name" -j "$jobs" "$@"
