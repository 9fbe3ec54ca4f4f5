#!/usr/bin/env bash
# Measures the program's own CPU while 8 boards are flashed at once, window included, under Xvfb:
# the end-to-end build (port list from a file) with fake-esptool as the flasher (each write lasts
# several seconds and prints progress), the local service for the version and C3.bin, and
# config.json with automatic flashing and 8 jobs at once. Reports, as % of one core (utime+stime
# of the process itself, its children excluded): idle before the boards arrive; the window in
# which all 8 flashers write (inside their first writes, the busiest time); and the whole time
# from 8 writes running to the 8th record (the boards' 5 s restart included). Also the time from
# start until the window is shown.
#   bench/gui_busy.sh [path/to/korvel-e2e]
# Environment: KORVEL_BENCH_WRITE_MS (each write, default 10000; it prints a progress line every
# 100 ms, as the real flasher does), KORVEL_BENCH_IDLE_S (default 5),
# KORVEL_BENCH_PERF=FILE records perf profiles of the program over the idle and the busy window
# into FILE.idle and FILE.busy.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
app=$(realpath "${1:-build/linux/app/korvel-e2e}")
write_ms=${KORVEL_BENCH_WRITE_MS:-10000}
idle=${KORVEL_BENCH_IDLE_S:-5}
perf_out=${KORVEL_BENCH_PERF:+$(realpath -m "$KORVEL_BENCH_PERF")}
fake=$(realpath build/linux/tests/fake_esptool/fake-esptool)
boards=8
service_port=8080  # the development build's service URL

# The busy window lies inside the first writes, clear of the boards that started late.
busy=$(awk -v ms="$write_ms" 'BEGIN { printf "%.1f", ms * 0.7 / 1000 }')
steps=$((write_ms / 100))
if [ "$steps" -lt 10 ]; then
    echo "writes of $write_ms ms are too short to measure" >&2
    exit 2
fi
# Sockets of an earlier run may linger in TIME-WAIT; the service reuses the address as well.
if python3 -c "import socket; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $service_port))" 2>/dev/null; then :; else
    echo "port $service_port is taken; the e2e build asks the service there" >&2
    exit 2
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# The working folder, like the e2e test's: tools/esptool, config.json, the service's folder.
mkdir -p "$work/tools" "$work/service"
cp "$fake" "$work/tools/esptool"
{
    for i in $(seq 0 $((boards - 1))); do
        printf 'match flash_id\nmatch --port /dev/ttyUSB%d\n' "$i"
        printf 'out Detecting chip type... ESP32-C3\\nChip type:          ESP32-C3 (QFN32) (revision v0.4)\\n'
        printf 'MAC:                58:cf:79:b0:00:0%d\\nDetected flash size: 4MB\\n\n' "$i"
        printf 'exit 0\n'
    done
    printf 'match write_flash\nout Connecting...\\n\n'
    for step in $(seq 1 "$steps"); do
        printf 'sleep 100\nout Writing at 0x00009000... (%d %%)\\n\n' $((step * 100 / steps))
    done
    printf 'out Hash of data verified.\\n\nexit 0\n'
} >"$work/tools/scenario.txt"
printf '{\r\n  "autoBurn": true,\r\n  "bluetoothPrefix": "Yolt_",\r\n  "parallelJobs": 8\r\n}' \
    >"$work/config.json"
: >"$work/ports.txt"
printf '1.1.0' >"$work/service/ver"
python3 scripts/make_test_firmware.py "$work/service/C3.bin" >/dev/null

python3 scripts/local_service.py --bind 127.0.0.1 --port "$service_port" "$work/service" \
    >"$work/service.port" 2>/dev/null &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/service.port" ] && break; sleep 0.05; done

# Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"
export KORVEL_E2E_PORTS_FILE=ports.txt no_proxy=127.0.0.1,localhost
unset http_proxy HTTP_PROXY

cd "$work"
start=$(date +%s%N)
"$app" >app.log 2>&1 &
pid=$!
pids+=("$pid")
until xdotool search --onlyvisible --name '^Korvel$' >/dev/null 2>&1; do sleep 0.02; done
mapped=$(date +%s%N)
until [ -s tmpdata/C3.bin ]; do sleep 0.1; done  # the firmware came from the service
# Start-up messages stay on the status line for 5 s and the device-list notice pulses for 3 s:
# both redraw the window every frame. Idle means after them.
sleep 6

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
now() { date +%s%N; }
count() { local n; n=$(grep -c -- "$1" "$2" 2>/dev/null) || true; echo "${n:-0}"; }
writes() { count write_flash tools/count.txt; }
records() { count '"success": true' config.json; }
share() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v ns="$2" 'BEGIN { printf "%.1f", 100 * t / hz / (ns / 1e9) }'; }

# Sleeps for $2 seconds, recording a profile into $perf_out.$1 when asked for.
measure() {
    if [ -n "$perf_out" ]; then
        perf record -q -F 499 -g -p "$pid" -o "$perf_out.$1" -- sleep "$2" >/dev/null 2>&1
    else
        sleep "$2"
    fi
}

t0=$(now); c0=$(ticks)
measure idle "$idle"
idle_share=$(share $(($(ticks) - c0)) $(($(now) - t0)))

# All boards at once.
plugged=$(now)
for i in $(seq 0 $((boards - 1))); do echo "/dev/ttyUSB$i"; done >ports.txt
until [ "$(writes)" -ge "$boards" ]; do
    kill -0 "$pid" || { echo "the program ended" >&2; exit 1; }
    sleep 0.05
done
all_running=$(now)
t0=$(now); c0=$(ticks)
measure busy "$busy"
c1=$(ticks); t1=$(now)
busy_share=$(share $((c1 - c0)) $((t1 - t0)))
writes_in_window=$(writes)
until [ "$(records)" -ge "$boards" ]; do
    kill -0 "$pid" || { echo "the program ended" >&2; exit 1; }
    [ $(( ($(now) - plugged) / 1000000000 )) -lt 120 ] || { echo "jobs did not end in 120 s" >&2; exit 1; }
    sleep 0.1
done
done_at=$(now)
jobs_share=$(share $(($(ticks) - c0)) $((done_at - t0)))

window=$(xdotool search --name '^Korvel$' | head -n 1)
python3 "$root/scripts/x11_close_window.py" "$window"
wait "$pid" || true

echo "start to window shown: $(( (mapped - start) / 1000000 )) ms"
echo "idle CPU ($idle s, no boards): $idle_share % of one core"
echo "8 boards plugged to 8 writes running: $(( (all_running - plugged) / 1000000 )) ms"
echo "CPU while 8 flashers write ($busy s; writes started by its end: $writes_in_window of 16): $busy_share % of one core"
echo "CPU from 8 writes running to the 8th record: $jobs_share % of one core"
echo "8 boards plugged to 8 records: $(( (done_at - plugged) / 1000000 )) ms"
