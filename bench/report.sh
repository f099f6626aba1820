#!/usr/bin/env bash
# The run report at scale: the 254-gateway star (127 calls lasting the whole 600 s run) written
# with --report, then opened in headless Chromium. Prints the file size, when the call table's
# first screen is drawn, how long one call's flow takes after its click, and the page's memory.
#
# Usage: bench/report.sh [BUILD_DIR] [REPS]   (default build/ and 3; the median of REPS loads)
# Needs chromium, chromium-driver and python3-selenium (scripts/setup chromium chromium-driver
# python3-selenium). Targets: file < 5 MB, call table < 1 s, one call's flow < 0.5 s after the
# click, page memory < 300 MB; the script prints each figure beside its target and exits 1 when
# one is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
reps=${2:-3}
runner=$build/kestrelvox
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$runner" scenario star --gateways 254 --tick 0.02 --duration 600 --call-length 700 >"$work/star.toml"
start=$(date +%s.%N)
"$runner" run "$work/star.toml" --quiet --report "$work/star.html" >/dev/null
end=$(date +%s.%N)
echo "run with --report: $(echo "$end - $start" | bc) s wall"
# Debian's python3 (where python3-selenium lives), ahead of any other python3 on the path.
python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3
"$python" bench/report_bench.py "$work/star.html" "$reps"
