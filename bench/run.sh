#!/usr/bin/env bash
# Measures the whole simulation (kernel and models) on generated star scenarios and prints one
# table: N, simulated seconds, events, wall seconds, M events/s, simulated seconds per wall
# second, peak RSS and marginal instructions per event; with the anchor benchmark's ns-3 variant
# (Debian libns3-dev, map scheduler) on the same gateway count, tick and duration when it can be
# built, so that the two rates come from the same invocation.
#
# Usage: bench/run.sh [BUILD_DIR]            (make bench runs it on build/)
# Settings (environment):
#   GATEWAYS="10 50 254"   gateway counts
#   TICK=0.02              tick of every node, seconds
#   DURATION=600           simulated seconds at 254 gateways; scaled by 254/N for smaller N so
#                          that every run executes about the same number of events
#   REPS=3                 timed runs per cell, interleaved; the median is reported
#   CALLGRIND=1            marginal instructions per event with callgrind, when valgrind is there
#   PERF=1                 marginal cycles and L1 data-cache misses per event with perf stat,
#                          when perf can count them on this machine
#   PERF_PAIRS=3           pairs of perf runs per figure, interleaved; the median of their marginals
#                          (the counts of a shared machine vary from run to run)
#   STARS=20               also measure STARS independent stars of 254 gateways each in one
#                          scenario (instructions and cycles per event; 0: skip)
#   HOUR=1                 also run a simulated hour at 254 gateways, with and without --stats,
#                          and report its peak RSS
#   ANCHOR_DIR=../shared/anchor-bench   the anchor benchmark (relative to the repository)
#   NS3=1                  run the ns-3 variant when libns3-dev is installed
#   VOICE=1                also time the 254-gateway star with --calls and --streams against
#                          without (paired wall times; instructions per event with callgrind)
#   QUICK=1                one rep, a tenth of the duration, no hour runs
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
kv="$build/kestrelvox"
[[ -x $kv ]] || { echo "bench: $kv is missing; build first (make)" >&2; exit 1; }

GATEWAYS=${GATEWAYS:-10 50 254}
TICK=${TICK:-0.02}
DURATION=${DURATION:-600}
REPS=${REPS:-3}
CALLGRIND=${CALLGRIND:-1}
PERF=${PERF:-1}
PERF_PAIRS=${PERF_PAIRS:-3}
STARS=${STARS:-20}
HOUR=${HOUR:-1}
NS3=${NS3:-1}
ANCHOR_DIR=${ANCHOR_DIR:-$repo/../shared/anchor-bench}
if [[ ${QUICK:-0} == 1 ]]; then
    REPS=1
    HOUR=0
    DURATION=$(awk -v d="$DURATION" 'BEGIN {print d / 10}')
fi
command -v valgrind >/dev/null || CALLGRIND=0
if [[ $PERF == 1 ]] && ! { command -v perf >/dev/null &&
    perf stat -x, -e cycles,instructions -- true >/dev/null 2>&1; }; then
    PERF=0
fi
TIME_BIN=/usr/bin/time
[[ -x $TIME_BIN ]] || TIME_BIN=""

work="$build/bench"
mkdir -p "$work"

# ---- the ns-3 variant: built from a copy of the anchor benchmark, only when it can be ----------
ns3=""
if [[ $NS3 == 1 ]] && dpkg -s libns3-dev >/dev/null 2>&1 && [[ -f $ANCHOR_DIR/Makefile ]]; then
    rm -rf "$work/anchor"
    cp -r "$ANCHOR_DIR" "$work/anchor"
    rm -rf "$work/anchor/build"
    if make -s -C "$work/anchor" build/ns3_hub >"$work/anchor-build.log" 2>&1; then
        ns3="$work/anchor/build/ns3_hub"
    else
        echo "bench: the ns-3 variant did not build (see $work/anchor-build.log); measuring without it" >&2
    fi
else
    echo "bench: ns-3 variant skipped (needs libns3-dev and the anchor benchmark at $ANCHOR_DIR)" >&2
fi

scaled() {  # scaled N -> simulated seconds for N gateways
    awk -v d="$DURATION" -v n="$1" 'BEGIN {printf "%.6g", d * 254 / n}'
}

# A star scenario with one call per pair that lasts past the end of the run (K independent stars
# with STARS_OF=K).
scenario() {  # scenario N DURATION FILE
    local stars=()
    [[ ${STARS_OF:-1} == 1 ]] || stars=(--stars "$STARS_OF")
    "$kv" scenario star "${stars[@]}" --gateways "$1" --tick "$TICK" --duration "$2" \
        --call-length "$(awk -v d="$2" 'BEGIN {print d + 100}')" >"$3"
}

# Seconds of simulated time by which every call of the scenario is up (from its header).
steady_from() {  # steady_from FILE
    awk -v tick="$TICK" '
        /off-hook event is armed by tick/ { match($0, /tick [0-9]+/); reg = substr($0, RSTART + 5, RLENGTH - 5) }
        /^# Call k/ {
            match($0, /\+ [0-9]+k/); win = substr($0, RSTART + 2, RLENGTH - 3)
            match($0, /answers [0-9]+/); ans = substr($0, RSTART + 8, RLENGTH - 8)
        }
        /^# paired into/ { match($0, /into [0-9]+/); pairs = substr($0, RSTART + 5, RLENGTH - 5) }
        END {
            if (reg == "" || win == "" || ans == "" || pairs == "") {
                print "bench: the scenario header does not say when the calls are up" > "/dev/stderr"
                exit 1
            }
            printf "%.6g", (reg + win * (pairs - 1) + ans + 20) * tick }' "$1"
}

median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# run_kv FILE [RUN_OPTION...] -> "events wall_s rss_kb". Quiet, so that the run does only the
# simulation; the events and the wall time of the run itself come from its run record.
run_kv() {
    local rss="-"
    local cmd=("$kv" run "$1" --quiet --run-json "$work/run.json" "${@:2}")
    if [[ -n $TIME_BIN ]]; then
        "$TIME_BIN" -f "%M" -o "$work/time.out" "${cmd[@]}" >/dev/null 2>"$work/run.err"
        rss=$(tail -n 1 "$work/time.out")
    else
        "${cmd[@]}" >/dev/null 2>"$work/run.err"
    fi
    echo "$(record_field events) $(record_field wall_seconds) $rss"
}
record_field() { sed -n "s/^  \"$1\": \([0-9.]*\),*$/\1/p" "$work/run.json"; }

# run_kv_summary FILE -> "events wall_s rss_kb", with the summary at the end (which follows the
# run with the recorder that counts registrations, calls and deliveries).
run_kv_summary() {
    local rss="-"
    if [[ -n $TIME_BIN ]]; then
        "$TIME_BIN" -f "%M" -o "$work/time.out" "$kv" run "$1" >/dev/null 2>"$work/run.err"
        rss=$(tail -n 1 "$work/time.out")
    else
        "$kv" run "$1" >/dev/null 2>"$work/run.err"
    fi
    sed -n 's/^kestrelvox: simulated time [0-9.]* s, \([0-9]*\) events, \([0-9.]*\) s wall.*/\1 \2/p' \
        "$work/run.err" | tr '\n' ' '
    echo "$rss"
}

# run_ns3 N DURATION -> "events wall_s rss_kb"
run_ns3() {
    local line
    line=$("$ns3" --scheduler=map --gateways="$1" --tick="$TICK" --duration="$2")
    awk '{for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
          print v["events"], v["wall_s"], v["peak_rss_kb"]}' <<<"$line"
}

# Marginal instructions per event: two runs in the steady state, the instruction difference
# over the event difference, so that start-up, call setup and teardown cancel out.
ir_of() {  # ir_of OUT CMD... -> "instructions events"
    local out=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" >"$out.stdout" 2>"$out.stderr"
    local ir events
    ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out.stderr")
    events=$(sed -n 's/^kestrelvox: simulated time [0-9.]* s, \([0-9]*\) events.*/\1/p' "$out.stderr")
    if [[ -z $events && -f $out.json ]]; then
        events=$(sed -n 's/^  "events": \([0-9]*\),$/\1/p' "$out.json")
    fi
    [[ -n $events ]] || events=$(sed -n 's/.* events=\([0-9]*\) .*/\1/p' "$out.stdout")
    echo "$ir $events"
}
marginal() {  # marginal "IR1 EV1" "IR2 EV2"
    awk -v a="$1" -v b="$2" 'BEGIN {split(a, x); split(b, y); printf "%.0f", (y[1] - x[1]) / (y[2] - x[2])}'
}

# Cycles and L1 data-cache load misses of a run (perf stat), with its events: the same marginal
# method as the instructions, on runs long enough for the counters.
perf_of() {  # perf_of OUT CMD... -> "cycles l1_misses events"
    local out=$1
    shift
    perf stat -x, -e cycles,L1-dcache-load-misses -o "$out.perf" -- "$@" >"$out.stdout" \
        2>"$out.stderr"
    local cycles l1 events
    cycles=$(awk -F, '$3 ~ /^cycles/ {print $1}' "$out.perf")
    l1=$(awk -F, '$3 ~ /^L1-dcache-load-misses/ {print $1}' "$out.perf")
    events=""
    [[ ! -f $out.json ]] || events=$(sed -n 's/^  "events": \([0-9]*\),$/\1/p' "$out.json")
    [[ -n $events ]] || events=$(sed -n 's/.* events=\([0-9]*\) .*/\1/p' "$out.stdout")
    echo "${cycles:-0} ${l1:-0} ${events:-0}"
}
marginal_of() {  # marginal_of "C1 L1 EV1" "C2 L2 EV2" FIELD(1: cycles, 2: misses)
    awk -v a="$1" -v b="$2" -v f="$3" 'BEGIN {split(a, x); split(b, y)
        printf (f == 1 ? "%.0f" : "%.1f"), (y[f] - x[f]) / (y[3] - x[3])}'
}

# Marginal figures of kestrelvox on the steady state of a network: instructions (callgrind, two
# runs 4 simulated seconds apart) and cycles and L1 misses (perf stat, PERF_PAIRS pairs of runs
# 60 seconds apart at 5,080 gateways and longer for smaller networks, so that every pair differs
# by about the same number of events, some 40 millions: the start-up both runs share varies by
# more than a shorter steady state costs).
# steady_figures N TAG -> sets ipe[TAG], cpe[TAG], l1e[TAG]
steady_figures() {
    local n=$1 tag=$2 d1 d2 d3
    scenario "$n" 1 "$work/probe-$tag.toml"
    d1=$(steady_from "$work/probe-$tag.toml")
    d2=$(awk -v d="$d1" 'BEGIN {print d + 4}')
    d3=$(awk -v d="$d1" -v g=$((n * ${STARS_OF:-1})) \
        'BEGIN {s = 60 * 5080 / g; print d + (s > 60 ? s : 60)}')
    scenario "$n" "$d1" "$work/cg1-$tag.toml"
    scenario "$n" "$d2" "$work/cg2-$tag.toml"
    scenario "$n" "$d3" "$work/pf2-$tag.toml"
    if [[ $CALLGRIND == 1 ]]; then
        rm -f "$work/cg1-$tag.json" "$work/cg2-$tag.json"
        ir_of "$work/cg1-$tag" "$kv" run "$work/cg1-$tag.toml" --quiet --run-json \
            "$work/cg1-$tag.json" >"$work/cg1-$tag.ir" &
        ir_of "$work/cg2-$tag" "$kv" run "$work/cg2-$tag.toml" --quiet --run-json \
            "$work/cg2-$tag.json" >"$work/cg2-$tag.ir" &
        wait
        ipe[$tag]=$(marginal "$(cat "$work/cg1-$tag.ir")" "$(cat "$work/cg2-$tag.ir")")
    fi
    if [[ $PERF == 1 ]]; then
        local p1 p2 i
        : >"$work/pf-$tag.cycles"
        : >"$work/pf-$tag.l1"
        for ((i = 1; i <= PERF_PAIRS; i++)); do
            rm -f "$work/pf1-$tag.json" "$work/pf2-$tag.json"
            p1=$(perf_of "$work/pf1-$tag" "$kv" run "$work/cg1-$tag.toml" --quiet --run-json \
                "$work/pf1-$tag.json")
            p2=$(perf_of "$work/pf2-$tag" "$kv" run "$work/pf2-$tag.toml" --quiet --run-json \
                "$work/pf2-$tag.json")
            marginal_of "$p1" "$p2" 1 >>"$work/pf-$tag.cycles"
            echo >>"$work/pf-$tag.cycles"
            marginal_of "$p1" "$p2" 2 >>"$work/pf-$tag.l1"
            echo >>"$work/pf-$tag.l1"
        done
        cpe[$tag]=$(median <"$work/pf-$tag.cycles")
        l1e[$tag]=$(median <"$work/pf-$tag.l1")
    fi
}

declare -A result ipe cpe l1e
first=${GATEWAYS%% *}
last=${GATEWAYS##* }
echo "bench: $(nproc) cores, $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)" >&2
for n in $GATEWAYS; do
    d=$(scaled "$n")
    scenario "$n" "$d" "$work/star-$n.toml"
    : >"$work/kv-$n.runs"
    : >"$work/ns3-$n.runs"
    : >"$work/kvs-$n.runs"
    for ((r = 1; r <= REPS; r++)); do
        echo "bench: N=$n, $d simulated seconds, round $r of $REPS" >&2
        run_kv "$work/star-$n.toml" >>"$work/kv-$n.runs"
        [[ -z $ns3 ]] || run_ns3 "$n" "$d" >>"$work/ns3-$n.runs"
        [[ $n != "$last" ]] || run_kv_summary "$work/star-$n.toml" >>"$work/kvs-$n.runs"
    done
    if [[ $CALLGRIND == 1 || $PERF == 1 ]]; then
        echo "bench: N=$n, instructions, cycles and L1 misses per event (callgrind, perf)" >&2
        steady_figures "$n" "kestrelvox-$n"
        if [[ $CALLGRIND == 1 && $n == "$last" ]]; then
            ir_of "$work/cs1-$n" "$kv" run "$work/cg1-kestrelvox-$n.toml" >"$work/cs1-$n.ir" &
            ir_of "$work/cs2-$n" "$kv" run "$work/cg2-kestrelvox-$n.toml" >"$work/cs2-$n.ir" &
            wait
            ipe[kv+summary-$n]=$(marginal "$(cat "$work/cs1-$n.ir")" "$(cat "$work/cs2-$n.ir")")
        fi
        if [[ -n $ns3 && $CALLGRIND == 1 ]]; then
            ir_of "$work/ns1-$n" "$ns3" --scheduler=map --gateways="$n" --tick="$TICK" \
                --duration=4 >"$work/ns1-$n.ir" &
            ir_of "$work/ns2-$n" "$ns3" --scheduler=map --gateways="$n" --tick="$TICK" \
                --duration=8 >"$work/ns2-$n.ir" &
            wait
            ipe[ns3-map-$n]=$(marginal "$(cat "$work/ns1-$n.ir")" "$(cat "$work/ns2-$n.ir")")
        fi
        if [[ -n $ns3 && $PERF == 1 ]]; then
            q1=$(perf_of "$work/nq1-$n" "$ns3" --scheduler=map --gateways="$n" --tick="$TICK" \
                --duration=10)
            q2=$(perf_of "$work/nq2-$n" "$ns3" --scheduler=map --gateways="$n" --tick="$TICK" \
                --duration=30)
            cpe[ns3-map-$n]=$(marginal_of "$q1" "$q2" 1)
            l1e[ns3-map-$n]=$(marginal_of "$q1" "$q2" 2)
        fi
    fi
done

row() {  # row LABEL N DURATION RUNS_FILE
    local label=$1 n=$2 d=$3 f=$4
    [[ -s $f ]] || return 0
    local events wall rss rate
    events=$(awk 'NR == 1 {print $1}' "$f")
    wall=$(awk '{print $2}' "$f" | median)
    rss=$(awk '{print $3}' "$f" | median)
    rate=$(awk -v e="$events" -v w="$wall" 'BEGIN {printf "%.3f", (w > 0 ? e / w / 1e6 : 0)}')
    result[$label-$n]=$rate
    printf "%-12s %4s %9s %11s %8.3f %8s %10.0f %9s %8s %7s %6s\n" "$label" "$n" "$d" "$events" \
        "$wall" "$rate" "$(awk -v d="$d" -v w="$wall" 'BEGIN {print (w > 0 ? d / w : 0)}')" \
        "$(awk -v k="$rss" 'BEGIN {if (k == "-") print "-"; else printf "%.1f", k / 1024}')" \
        "${ipe[$label-$n]:--}" "${cpe[$label-$n]:--}" "${l1e[$label-$n]:--}"
}

echo
echo "Star scenarios, tick $TICK s, one call per pair for the whole run; median of $REPS timed runs"
echo "(kestrelvox runs --quiet; kv+summary is the same run with the end-of-run summary)"
printf "%-12s %4s %9s %11s %8s %8s %10s %9s %8s %7s %6s\n" "variant" "N" "sim_s" "events" "wall_s" \
    "Mev/s" "sim_s/wall" "RSS_MB" "instr/ev" "cyc/ev" "L1m/ev"
for n in $GATEWAYS; do
    d=$(scaled "$n")
    row kestrelvox "$n" "$d" "$work/kv-$n.runs"
    row kv+summary "$n" "$d" "$work/kvs-$n.runs"
    [[ -z $ns3 ]] || row ns3-map "$n" "$d" "$work/ns3-$n.runs"
done
echo
for n in $GATEWAYS; do
    if [[ -n $ns3 && -n ${result[kestrelvox-$n]:-} && -n ${result[ns3-map-$n]:-} ]]; then
        echo "N=$n: kestrelvox / ns-3 map events per second = $(awk -v a="${result[kestrelvox-$n]}" \
            -v b="${result[ns3-map-$n]}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
    fi
done
if [[ -n ${ipe[kestrelvox-$first]:-} && -n ${ipe[kestrelvox-$last]:-} && $first != "$last" ]]; then
    echo "kestrelvox instructions per event, N=$last over N=$first: $(awk \
        -v a="${ipe[kestrelvox-$last]}" -v b="${ipe[kestrelvox-$first]}" 'BEGIN {printf "%.2f", a / b}')"
fi

# Independent stars of 254 gateways each, for a working set beyond the caches: the marginal
# figures of the steady state, and how cycles per event grow from one star to STARS.
if [[ $STARS -gt 1 ]] && [[ $CALLGRIND == 1 || $PERF == 1 ]]; then
    echo "bench: $STARS stars of 254 gateways, instructions and cycles per event" >&2
    STARS_OF=$STARS steady_figures 254 "stars-$STARS"
    [[ -n ${ipe[kestrelvox-254]:-} || -n ${cpe[kestrelvox-254]:-} ]] ||
        steady_figures 254 "kestrelvox-254"
    echo "$STARS stars x 254 gateways ($((STARS * 254)) gateways): instructions per event" \
        "${ipe[stars-$STARS]:--}, cycles per event ${cpe[stars-$STARS]:--}," \
        "L1 misses per event ${l1e[stars-$STARS]:--}"
    if [[ -n ${cpe[stars-$STARS]:-} && -n ${cpe[kestrelvox-254]:-} ]]; then
        echo "cycles per event, $((STARS * 254)) over 254 gateways: $(awk \
            -v a="${cpe[stars-$STARS]}" -v b="${cpe[kestrelvox-254]}" 'BEGIN {printf "%.2f", a / b}')"
    fi
fi

if [[ $HOUR == 1 ]]; then
    scenario 254 3600 "$work/hour.toml"
    echo "bench: a simulated hour at 254 gateways, without and with --stats" >&2
    plain=$(run_kv "$work/hour.toml")
    stats=$(run_kv "$work/hour.toml" --stats /dev/null)
    awk -v p="$plain" -v s="$stats" 'BEGIN {
        split(p, a); split(s, b)
        printf "simulated hour, 254 gateways: %s events; peak RSS %.1f MB (%.1f s wall), with --stats %.1f MB (%.1f s wall)\n",
            a[1], a[3] / 1024, a[2], b[3] / 1024, b[2] }'
fi

# ---- voice measurement: the 254-gateway star with --calls and --streams against without ---------
# (VOICE=0 leaves it out.) Every call lasts the whole run, so every tick of every gateway sends a
# voice packet that the measurement follows. Wall times in pairs (without, then with, each round)
# and the median of the pairs' ratios, so that a drift of the machine's speed cancels; with
# callgrind also the marginal instructions per event of both (the steady-state runs above).
if [[ ${VOICE:-1} == 1 ]]; then
    vd=$(scaled 254)
    scenario 254 "$vd" "$work/voice.toml"
    voice_opts=(--calls "$work/voice-calls.csv" --streams "$work/voice-streams.csv")
    : >"$work/voice-off.runs"
    : >"$work/voice-on.runs"
    for ((r = 1; r <= REPS; r++)); do
        echo "bench: voice measurement, 254 gateways, $vd simulated seconds, round $r of $REPS" >&2
        run_kv "$work/voice.toml" >>"$work/voice-off.runs"
        run_kv "$work/voice.toml" "${voice_opts[@]}" >>"$work/voice-on.runs"
    done
    voff=$(awk '{print $2}' "$work/voice-off.runs" | median)
    von=$(awk '{print $2}' "$work/voice-on.runs" | median)
    vrss=$(awk '{print $3}' "$work/voice-on.runs" | median)
    vpair=$(paste -d ' ' "$work/voice-off.runs" "$work/voice-on.runs" |
        awk '{print ($5 > 0 ? $2 / $5 : 0)}' | median)
    awk -v a="$voff" -v b="$von" -v d="$vd" -v k="$vrss" -v p="$vpair" 'BEGIN {
        printf "voice measurement, 254 gateways, %s s: %.3f s wall without, %.3f s with --calls --streams (%s MB): %.2f times as fast (median of %s; the target is at least 0.80: %s)\n",
            d, a, b, (k == "-" ? "-" : sprintf("%.1f", k / 1024)), p, "the paired rounds",
            (p >= 0.8 ? "met" : "missed") }'
    if [[ $CALLGRIND == 1 ]]; then
        echo "bench: voice measurement, instructions per event (callgrind)" >&2
        [[ -f $work/cg1-kestrelvox-254.toml && -n ${ipe[kestrelvox-254]:-} ]] ||
            steady_figures 254 "kestrelvox-254"
        for i in 1 2; do
            rm -f "$work/cv$i.json"
            ir_of "$work/cv$i" "$kv" run "$work/cg$i-kestrelvox-254.toml" --quiet --run-json \
                "$work/cv$i.json" "${voice_opts[@]}" >"$work/cv$i.ir" &
        done
        wait
        vipe=$(marginal "$(cat "$work/cv1.ir")" "$(cat "$work/cv2.ir")")
        awk -v a="${ipe[kestrelvox-254]}" -v b="$vipe" 'BEGIN {
            printf "voice measurement, 254 gateways: %s instructions per event without, %s with --calls --streams: %.2f times as fast\n",
                a, b, (b > 0 ? a / b : 0) }'
    fi
fi
