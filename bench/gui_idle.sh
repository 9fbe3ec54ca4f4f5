#!/usr/bin/env bash
# Measures the window's cost under Xvfb: time from start until its first frame is on the screen,
# CPU share of one core over an idle period, and resident memory (full Chinese glyph ranges
# loaded). Goals: first frame under 400 ms, idle CPU under 5 % of a core, memory under 120 MB.
#   bench/gui_idle.sh [path/to/korvel] [idle seconds, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
app=$(realpath "${1:-build/linux/app/korvel}")
idle=${2:-10}
work=$(mktemp -d)
# Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"

bench=$(pwd)/bench
cd "$work"
start=$(date +%s%N)
"$app" >/dev/null 2>&1 &
pid=$!
first_frame=$(python3 "$bench/x11_first_frame.py" Korvel "$start" 30 || true)
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
# On a busy machine the wait includes other programs' turns; the CPU time is the program's own.
start_cpu=$(ticks)
sleep 2  # let start-up work (version check, first frames) settle
before=$(ticks)
sleep "$idle"
after=$(ticks)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
window=$(xdotool search --name '^Korvel$' | head -n 1)
python3 "$OLDPWD/scripts/x11_close_window.py" "$window"
wait "$pid" || true

echo "start to first frame: $first_frame ms (CPU time: $((start_cpu * 1000 / hz)) ms; load average $(cut -d' ' -f1 /proc/loadavg))"
awk -v t=$((after - before)) -v hz="$hz" -v s="$idle" 'BEGIN { printf "idle CPU: %.1f %% of one core\n", 100 * t / hz / s }'
echo "resident memory: $((rss / 1024)) MB"
