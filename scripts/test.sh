#!/usr/bin/env bash
# Builds both targets and runs every test: Linux, Windows under wine, AddressSanitizer+UBSan,
# ThreadSanitizer, and the end-to-end tests. Installs what it needs first.
#   scripts/test.sh            everything
#   scripts/test.sh linux ...  only the named suites (layers linux windows asan tsan e2e fuzz)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(layers linux windows asan tsan e2e fuzz)
jobs=$(nproc)
passed=0
failed=0
failures=()

# Counts from ctest's closing line: "NN% tests passed, F tests failed out of T".
count() {
    local log=$1 line total bad
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -z "$line" ]; then
        return 1
    fi
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
}

run_ctest() {
    local suite=$1 dir=$2
    shift 2
    local log="build/$suite-ctest.log"
    echo "== $suite: running tests"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    count "$log" || { failed=$((failed + 1)); failures+=("$suite (no test result)"); return; }
    [ "$rc" -eq 0 ] || failures+=("$suite")
}

build_or_fail() {
    local suite=$1
    echo "== $suite: building"
    if ! bash scripts/build.sh "$suite"; then
        failed=$((failed + 1))
        failures+=("$suite (build)")
        return 1
    fi
}

for suite in "${suites[@]}"; do
    case "$suite" in
        layers)
            echo "== layers"
            if bash scripts/check_layers.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("layers"); fi
            ;;
        linux)
            build_or_fail linux && run_ctest linux build/linux -E '^e2e'
            ;;
        asan)
            build_or_fail asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
                UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest asan build/asan -E '^e2e'
            ;;
        tsan)
            build_or_fail tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
                run_ctest tsan build/tsan -E '^e2e'
            ;;
        windows)
            if build_or_fail windows; then
                # One wine prefix per run; creating it takes 10-15 s. The null graphics driver lets
                # tests create hidden windows without an X server.
                export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all
                # The driver must be set before the first program runs: a desktop process started
                # with the X11 driver and no display makes every window creation fail.
                if [ ! -f "$WINEPREFIX/system.reg" ]; then
                    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
                fi
                /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
                /usr/lib/wine/wineserver -w || true
                run_ctest windows build/windows -E '^e2e'
                /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
            fi
            ;;
        e2e)
            if [ -x tests/e2e/run_e2e.sh ]; then
                echo "== e2e"
                if bash tests/e2e/run_e2e.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("e2e"); fi
            fi
            ;;
        fuzz)
            # A short smoke run of each libFuzzer target with its seeds; one count per target.
            if build_or_fail fuzz; then
                echo "== fuzz"
                log=build/fuzz-smoke.log
                bash scripts/fuzz_long.sh 20 2>&1 | tee "$log"
                passed=$((passed + $(grep -c '^fuzz .*: passed' "$log")))
                bad=$(grep -c '^fuzz .*: failed' "$log")
                failed=$((failed + bad))
                [ "$bad" -eq 0 ] || failures+=("fuzz")
            fi
            ;;
        *) echo "unknown suite: $suite" >&2; exit 2 ;;
    esac
done

echo
if [ ${#failures[@]} -gt 0 ]; then
    echo "Failed: ${failures[*]}"
fi
echo "all: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ ${#failures[@]} -eq 0 ]
