#!/usr/bin/env bash
# The conversion benchmark (not a test): generates 1,000,000-row files of real-world shape at
# 4 KiB and 64 KiB pages, plain, RLE and RDC (bench/convert/convert_files), then times the
# whole quarry-export in fresh processes, one thread on one CPU, for Parquet, CSV and TSV,
# whole and as a window of every row, beside `cat FILE >/dev/null` in the
# same run (bench/convert/convert_bench.py). Prints markdown tables of medians; progress on
# standard error. Release build in build/bench (QUARRY_BENCH_BUILD overrides). Arguments go to
# the runner; the common ones:
#   --rows N             rows per file (default 1000000, about 1 GiB plain)
#   --dir PATH           where the input files are kept between runs (default build/convert-bench)
#   --repeat N           runs per figure (default 5)
#   --export [L=]PATH    the quarry-export to time (default the build's); repeat it to time
#                        several builds in turns (e.g. before=... after=...)
#   --sinks, --routes, --page-sizes, --kinds, --cpu N, --json FILE, --out-dir PATH
# Outputs go to a fresh folder in /dev/shm, removed at the end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ -z "${QUARRY_SKIP_SETUP:-}" ]; then bash scripts/setup.sh; fi

build=${QUARRY_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 --target convert_files run_timed quarry-export >&2

args=("$@")
has() { local a; for a in "${args[@]}"; do [ "$a" = "$1" ] && return 0; done; return 1; }
has --dir || args+=(--dir "$build/../convert-bench")
has --export || args+=(--export "$build/bin/quarry-export")
exec python3 bench/convert/convert_bench.py --generator "$build/bench/convert/convert_files" \
  --launcher "$build/bench/convert/run_timed" "${args[@]}"
