#!/usr/bin/env bash
# Builds Korvel for Linux and runs it in build/run-app/ against the local version and firmware
# service. Without a display it runs under Xvfb, saves a screenshot and closes the window.
#   scripts/run.sh              run (interactive when $DISPLAY is set)
#   KORVEL_RUN_SECONDS=10 scripts/run.sh   how long the headless run lasts (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
bash scripts/build.sh linux --target korvel

workdir="$root/build/run-app"
service_dir="$workdir/service"
mkdir -p "$workdir/tools" "$service_dir"

# The service answers the program's own version, so the main window opens (write another
# version into service/ver to see the update prompt), and serves a small valid firmware image.
[ -f "$service_dir/ver" ] || printf '1.1.0' > "$service_dir/ver"
if [ -f scripts/make_test_firmware.py ] && [ ! -f "$service_dir/C3.bin" ]; then
    python3 scripts/make_test_firmware.py "$service_dir/C3.bin"
fi

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

if [ -f scripts/local_service.py ]; then
    python3 scripts/local_service.py --bind 127.0.0.1 --port 8080 "$service_dir" >"$workdir/service.log" 2>&1 &
    pids+=($!)
    sleep 0.5
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then
        echo "warning: the local service could not start on 127.0.0.1:8080 (see $workdir/service.log);" \
             "Korvel will show the update prompt unless another service answers there" >&2
    fi
fi

cd "$workdir"
if [ -n "${DISPLAY:-}" ]; then
    echo "Korvel runs in $workdir (close its window to end)"
    "$root/build/linux/app/korvel"
    exit $?
fi

# Xvfb picks a free display and writes its number once it accepts clients.
rm -f "$workdir/xvfb.display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$workdir/xvfb.display" >"$workdir/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -s "$workdir/xvfb.display" ] && break; sleep 0.1; done
if [ ! -s "$workdir/xvfb.display" ]; then
    echo "Xvfb did not start (see $workdir/xvfb.log)" >&2
    exit 1
fi
export DISPLAY=":$(head -n 1 "$workdir/xvfb.display")"

"$root/build/linux/app/korvel" >"$workdir/korvel.log" 2>&1 &
app=$!
window=""
for _ in $(seq 100); do
    window=$(xdotool search --name '^Korvel$' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
done
sleep "${KORVEL_RUN_SECONDS:-3}"
import -window root "$workdir/screenshot.png"
if [ -n "$window" ]; then
    python3 "$root/scripts/x11_close_window.py" "$window"
fi
status=0
wait "$app" || status=$?
echo "Korvel ran under Xvfb in $workdir (exit code $status)."
echo "Screenshot: $workdir/screenshot.png"
exit "$status"
