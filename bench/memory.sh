#!/usr/bin/env bash
# Peak resident memory of one call that lasts one simulated minute and of the same call lasting ten hours.
#
# Usage: bench/memory.sh [BUILD_DIR]   (default build/; needs GNU time, Debian package "time")
# The scenario is the star network of two gateways, ticking every 20 ms: the caller goes off-hook
# at tick 7 and its party answers six ticks later; the long run is the same network written with
# a call ten hours longer, so only its hang-up (and the end of the run) moves. Both gateways send one voice packet per tick while they
# talk, so the long run carries about 3.6 million voice packets. Fails when the long run's peak
# exceeds the short one's by more than 10%.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runner=$build/kestrelvox
if [[ ! -x /usr/bin/time ]]; then
    echo "bench/memory.sh: GNU time is missing (scripts/setup time)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$runner" scenario star --gateways 2 --tick 0.02 --call-length 60 >"$work/call.toml"
# 36 060 s: ten hours more of talk.
"$runner" scenario star --gateways 2 --tick 0.02 --call-length 36060 >"$work/long.toml"

peak_kb() {  # runs kestrelvox on the scenario $1; prints its peak RSS in kB
    /usr/bin/time -v -o "$work/time.txt" "$runner" run "$@" \
        >/dev/null 2>"$work/summary.txt"
    awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
}
elapsed() {
    awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt"
}
# The runner's summary line: simulated time and events.
summary() {
    sed -n 's/^kestrelvox: \(simulated time [^,]*, [0-9]* events\).*/\1/p' "$work/summary.txt"
}

short=$(peak_kb "$work/call.toml")
short_time=$(elapsed)
short_summary=$(summary)
long=$(peak_kb "$work/long.toml")
long_time=$(elapsed)
long_summary=$(summary)

echo "one-minute call: peak RSS ${short} kB (${short_summary}, wall ${short_time})"
echo "ten-hour call:   peak RSS ${long} kB (${long_summary}, wall ${long_time})"
growth=$(awk -v s="$short" -v l="$long" 'BEGIN { printf "%.1f", (l - s) * 100.0 / s }')
echo "growth: ${growth}% (limit 10%)"
awk -v s="$short" -v l="$long" 'BEGIN { exit !(l <= s * 1.10) }' || {
    echo "bench/memory.sh: the ten-hour call's peak RSS is more than 10% above the one-minute call's" >&2
    exit 1
}
