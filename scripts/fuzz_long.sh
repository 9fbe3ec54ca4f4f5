#!/usr/bin/env bash
# Runs every libFuzzer target of fuzz/ for a while with its seed corpus and prints, per target,
# "fuzz <target>: passed" or "fuzz <target>: failed" and libFuzzer's closing figures.
#   scripts/fuzz_long.sh [seconds per target, default 600] [target ...]
# Builds build/fuzz first (scripts/build.sh fuzz). New inputs found are kept in
# build/fuzz/corpus/<target>; a crash leaves its input in build/fuzz/artifacts/.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(flash_id flash_output config_roundtrip nvs_csv firmware_image)

bash scripts/build.sh fuzz >/dev/null || { echo "fuzz: build failed"; exit 1; }

# Seeds: small inputs of fuzz/corpus/<target> and, where they fit, the tests' own data.
extra_seeds() {
    case "$1" in
        flash_id|flash_output) echo tests/data/esptool ;;
        nvs_csv) echo tests/data/nvs ;;
    esac
}
max_len() {
    case "$1" in
        nvs_csv) echo 16384 ;;
        *) echo 8192 ;;
    esac
}

failed=0
for target in "${targets[@]}"; do
    work="build/fuzz/corpus/$target"
    log="build/fuzz/$target.log"
    mkdir -p "$work" build/fuzz/artifacts
    # shellcheck disable=SC2046
    if "build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -max_len="$(max_len "$target")" -print_final_stats=1 \
        -artifact_prefix="build/fuzz/artifacts/$target-" \
        "$work" "fuzz/corpus/$target" $(extra_seeds "$target") >"$log" 2>&1; then
        echo "fuzz $target: passed"
    else
        echo "fuzz $target: failed (log: $log)"
        grep -E 'ERROR|property broken|SUMMARY' "$log" | head -n 5
        failed=$((failed + 1))
    fi
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log"
done
[ "$failed" -eq 0 ]
