#!/usr/bin/env bash
# The scan tools against the library: for each generated ~1 GiB file of the scan benchmark
# (scripts/bench.sh makes them), the library benchmark's seconds for a scan mode beside what
# quarry-bench reports for the same scan (its average over --repeat runs), and the cost of the
# survey's raw row observer in each mode (bench/scan_observer). Release build in build/bench.
#   --dir PATH      where the generated files are (default: $TMPDIR/quarry-scan-bench)
#   --files a,b     which of them (default: numeric,mixed)
#   --repeat N      runs per figure (default 3)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
dir="${TMPDIR:-/tmp}/quarry-scan-bench"
files=numeric,mixed
repeat=3
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    *) echo "usage: bench_scan_tools.sh [--dir PATH] [--files a,b] [--repeat N]" >&2; exit 2 ;;
  esac
done
build=${QUARRY_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 3 --target scan_bench quarry-bench observer_bench >&2
modes=raw_rows,typed_rows,typed_batches
"$build/bench/scan/scan_bench" --dir "$dir" --files "$files" --modes "$modes" --repeat "$repeat" 2>/dev/null |
  python3 -c '
import json, sys
for f in json.load(sys.stdin)["files"]:
    for m in f["modes"]:
        print("library", f["name"], m["mode"], m["seconds"])'
IFS=, read -ra names <<<"$files"
for name in "${names[@]}"; do
  file=$(ls "$dir/$name"-*mib.sas7bdat | head -1)
  for mode in ${modes//,/ }; do
    "$build/bin/quarry-bench" --fixture "$file" --mode "$mode" --repeat "$repeat" |
      python3 -c "import json,sys; r=json.load(sys.stdin); print('quarry-bench $name $mode', r['elapsed_ns_avg']/1e9)"
  done
  "$build/bench/scan_observer/observer_bench" --repeat "$repeat" "$file" >/dev/null
done
