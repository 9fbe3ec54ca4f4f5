#!/usr/bin/env bash
# End-to-end tests of the real program: korvel-e2e under Xvfb on Linux and korvel-e2e.exe under
# wine, driven by xdotool (tests/e2e/e2e_driver.py). Screenshots: build/e2e-artifacts/<platform>/.
#   tests/e2e/run_e2e.sh               both platforms, building what they need
#   tests/e2e/run_e2e.sh linux         only one of linux, wine
# KORVEL_E2E_LINUX_BUILD / KORVEL_E2E_WINDOWS_BUILD name an existing build folder to take the
# programs from instead of building build/linux and build/windows.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

platforms=("$@")
[ ${#platforms[@]} -gt 0 ] || platforms=(linux wine)
passed=0
failed=0
failures=()

for platform in "${platforms[@]}"; do
    case "$platform" in
        linux)
            dir=${KORVEL_E2E_LINUX_BUILD:-build/linux}
            build=linux
            app="$dir/app/korvel-e2e"
            fake="$dir/tests/fake_esptool/fake-esptool"
            ;;
        wine)
            dir=${KORVEL_E2E_WINDOWS_BUILD:-build/windows}
            build=windows
            app="$dir/app/korvel-e2e.exe"
            fake="$dir/tests/fake_esptool/fake-esptool.exe"
            ;;
        *) echo "unknown platform: $platform" >&2; exit 2 ;;
    esac
    if [ "$dir" = "build/$build" ]; then
        echo "== e2e $platform: building"
        if ! bash scripts/build.sh "$build" --target korvel-e2e fake-esptool >"build/e2e-$platform-build.log" 2>&1; then
            tail -n 30 "build/e2e-$platform-build.log"
            failed=$((failed + 1)); failures+=("$platform (build)"); continue
        fi
    fi
    if timeout 900 python3 tests/e2e/e2e_driver.py --platform "$platform" --app "$app" --fake "$fake" \
        --out "build/e2e-artifacts/$platform"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1)); failures+=("$platform")
    fi
    # Closing the window during a job; under wine also the window at 144 DPI.
    extras=("e2e_close_while_flashing.py --platform $platform --out build/e2e-artifacts/$platform-closing")
    [ "$platform" = wine ] && extras+=("e2e_dpi.py --out build/e2e-artifacts/wine-144dpi")
    for extra in "${extras[@]}"; do
        read -r -a words <<<"$extra"
        if timeout 300 python3 "tests/e2e/${words[0]}" "${words[@]:1}" --app "$app" --fake "$fake"; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1)); failures+=("$platform ${words[0]}")
        fi
    done
done

[ ${#failures[@]} -eq 0 ] || echo "e2e failed: ${failures[*]}"
echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
