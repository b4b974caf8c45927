#!/usr/bin/env bash
# The scan benchmark: builds it in Release (build/bench) and runs it. It generates ~1 GiB data
# sets with the test-side writer (numeric-only, mixed, mostly-ASCII text, windows-1252 text,
# RLE- and RDC-compressed) into a folder it reuses between runs, then prints, as JSON on
# standard output, each scan mode's bytes per second and its ratio to a floor measured in the
# same run (a plain read of every 8-byte word of the same memory map); progress goes to
# standard error. The mode parquet_export converts each file to Parquet the way quarry-export
# does with its default options (decode, Arrow arrays, Parquet encoding and the file writes,
# one thread) into a file in the same folder, and also reports that file's size
# (output_bytes); the file is deleted at the end. The mode fixture_profile profiles the file as
# quarry-roster does (open by path, 256 sampled rows, column facts and tags), to set beside a
# full typed scan. Arguments go to the program:
#   --size-mib N    size of each generated file (default 1024)
#   --dir PATH      where the files are kept (default: $TMPDIR/quarry-scan-bench)
#   --repeat N      timed runs per mode, the best is reported (default 3)
#   --files a,b     numeric, mixed, ascii_text, windows1252, rle, rdc (default: all)
#   --modes a,b     raw_rows, typed_rows, typed_lossless_rows, typed_batches,
#                   typed_lossless_batches, parquet_export, fixture_profile, process_parquet,
#                   process_csv, process_max_rows_1000 (default: all)
#   --export PATH   the quarry-export the process_* modes run (default: build/bench/bin's)
# The process_* modes time quarry-export in a fresh process per run (fork and exec; the input
# in the page cache) against the file read as cat reads it (cat_floor), with peak RSS.
# Figures are only meaningful on a quiet machine: one thread, nothing else running.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ -z "${QUARRY_SKIP_SETUP:-}" ]; then bash scripts/setup.sh; fi

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target scan_bench quarry-export >&2
exec "$build/bench/scan/scan_bench" "$@"
