#!/usr/bin/env bash
# Measures what a sweep costs beside its runs: a sweep of RUNS short runs of a small generated
# star, one at a time, and prints its wall time, the time its runs took (each from its start to
# its exit, as the sweep measured it with --verbose), the share of the wall time spent outside
# the runs (expanding, starting, reaping, keeping, collecting and writing the study's tables and
# report), and the time of `sweep --collect` on the same folder alone.
#
# Usage: bench/sweep.sh [BUILD_DIR]          (make bench runs it on build/ after bench/run.sh)
# Settings (environment):
#   RUNS=100         runs of the sweep (--repeat)
#   GATEWAYS=10      gateways of the star ([star] gateways); its calls last 10 s
#   REPS=3           sweeps; the median of each figure is reported
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
kv="$build/kestrelvox"
[[ -x $kv ]] || { echo "bench: $kv is missing; build first (make)" >&2; exit 1; }
RUNS=${RUNS:-100}
GATEWAYS=${GATEWAYS:-10}
REPS=${REPS:-3}
work="$build/bench/sweep"
rm -rf "$work"
mkdir -p "$work"
printf '[star]\ngateways = %s\n' "$GATEWAYS" >"$work/star.toml"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

: >"$work/figures"
for ((r = 1; r <= REPS; r++)); do
    echo "bench: sweep of $RUNS runs of a $GATEWAYS-gateway star, round $r of $REPS" >&2
    out="$work/study-$r"
    start=$(now)
    "$kv" sweep "$work/star.toml" --repeat "$RUNS" --jobs 1 --verbose --out "$out" 2>"$work/sweep.err" ||
        { cat "$work/sweep.err" >&2; exit 1; }
    end=$(now)
    cstart=$(now)
    "$kv" sweep --collect "$out" 2>/dev/null
    cend=$(now)
    # "kestrelvox sweep: run K exited S after W s"
    awk -v start="$start" -v end="$end" -v cs="$cstart" -v ce="$cend" '
        / exited [0-9]+ after / { runs += $(NF - 1); n++ }
        END { wall = end - start; printf "%.6f %.6f %.6f %.6f %d\n", wall, runs, (wall - runs) / wall * 100, ce - cs, n }' \
        "$work/sweep.err" >>"$work/figures"
done
wall=$(awk '{print $1}' "$work/figures" | median)
runs=$(awk '{print $2}' "$work/figures" | median)
share=$(awk '{print $3}' "$work/figures" | median)
collect=$(awk '{print $4}' "$work/figures" | median)
awk -v w="$wall" -v r="$runs" -v s="$share" -v c="$collect" -v n="$RUNS" -v g="$GATEWAYS" -v k="$REPS" 'BEGIN {
    printf "sweep of %d short runs (%d-gateway star, --jobs 1): %.3f s wall, %.3f s in the runs, %.1f %% outside the runs (target: under 10 %%); sweep --collect alone %.3f s (medians of %d sweeps)\n",
        n, g, w, r, s, c, k }'
