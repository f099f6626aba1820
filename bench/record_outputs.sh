#!/usr/bin/env bash
# Records what every shipped scenario and a few star scenarios produce, for byte-for-byte
# comparison before and after a change to the kernel or the models.
#
# Usage: bench/record_outputs.sh BUILD_DIR OUT_DIR
#   then: diff -r OLD_OUT_DIR NEW_OUT_DIR
# For each scenario: NAME.stdout, NAME.stderr (wall-clock figures blanked), NAME.stats.csv,
# NAME.messages.jsonl and NAME.status; for the small ones also NAME.trace (the state-machine
# trace), and a two-gateway star with every debug attribute on.
set -euo pipefail

build=$(cd "${1:?usage: record_outputs.sh BUILD_DIR OUT_DIR}" && pwd)
out=${2:?usage: record_outputs.sh BUILD_DIR OUT_DIR}
here=$(cd "$(dirname "$0")/.." && pwd)
kv="$build/kestrelvox"
mkdir -p "$out"
# Generated scenarios are named relative to the output folder, so that the scenario path the
# outputs carry is the same whatever folder is recorded into.
cd "$out"
out=.

record() {  # record NAME SCENARIO_FILE [RUN_OPTION...]
    local name=$1 file=$2 status=0
    shift 2
    "$kv" run "$file" "$@" --wall-clock 2010-12-10T11:34:12 --fingerprint \
        --stats "$out/$name.stats.csv" --messages "$out/$name.messages.jsonl" \
        >"$out/$name.stdout" 2>"$out/$name.stderr.raw" || status=$?
    echo "$status" >"$out/$name.status"
    sed -E 's/, [0-9.]+ s wall, [0-9]+ events\/s$/, WALL/' "$out/$name.stderr.raw" \
        >"$out/$name.stderr"
    rm "$out/$name.stderr.raw"
}

for f in "$here"/scenarios/*.toml; do
    name=$(basename "$f" .toml)
    record "$name" "$f" --trace="$out/$name.trace"
done
for n in 2 10 50; do
    "$kv" scenario star --gateways "$n" >"$out/star-$n.toml"
    record "star-$n" "$out/star-$n.toml"
done
record star-2-trace "$out/star-2.toml" --trace="$out/star-2-trace.trace"
record star-2-debug "$out/star-2.toml" --set "simulation.attributes.MG debug information=1" \
    --set "simulation.attributes.Voice debug information=1" \
    --set "simulation.attributes.MGC debug information=1"
