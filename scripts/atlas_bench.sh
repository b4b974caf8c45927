#!/usr/bin/env bash
# The directory-map scaling benchmark (not a test): copies one small data set into a tree of
# many yearly files under different names, then prints as JSON on standard output
#   * "extraction": the metadata extraction alone (bench/atlas) with 1 and N threads, in files
#     per second and as a ratio to one thread;
#   * "whole_run": quarry-atlas itself (walk, extraction, grouping, both map files) with
#     --jobs 1 and --jobs N, and whether both runs wrote identical maps.
# Progress goes to standard error. The programs come from build/release (built when missing).
#   --files N          files in the tree (default 10000)
#   --jobs N           threads of the parallel run (default: the number of cores)
#   --repeat N         timed runs per setting, the best is reported (default 3)
# The figures are for a warm page cache (the tree was just written); a cold disk favours more
# threads further.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=10000
jobs=$(nproc)
repeat=3
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

bin=$root/build/release/bin/quarry-atlas
bench=$root/build/release/bench/atlas/atlas_bench
if [ ! -x "$bin" ] || [ ! -x "$bench" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" --target quarry-atlas atlas_bench >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quarry-atlas-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "writing $files files under $work/tree ..." >&2
# 100 folders of registers, each register one file per year from 1995 on.
for ((i = 0; i < files; i++)); do
  folder=$work/tree/d$((i % 100))
  [ -d "$folder" ] || mkdir -p "$folder"
  cp "$root/examples/example.sas7bdat" "$folder/reg$((i / 100 % 25))_$((1995 + i / 2500)).sas7bdat"
done
count=$(find "$work/tree" -name '*.sas7bdat' | wc -l)

best_seconds() {  # jobs out-base
  local best=""
  for ((r = 0; r < repeat; r++)); do
    local start end s
    start=$(date +%s.%N)
    "$bin" "$work/tree" --jobs "$1" --out "$2" 2>/dev/null
    end=$(date +%s.%N)
    s=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    if [ -z "$best" ] || awk -v s="$s" -v b="$best" 'BEGIN { exit !(s < b) }'; then best=$s; fi
  done
  echo "$best"
}

echo "timing the extraction with 1 and $jobs threads ..." >&2
extraction=$("$bench" "$work/tree" 1 "$jobs" | sed '1d;$d')
echo "timing --jobs 1 and --jobs $jobs, best of $repeat ..." >&2
one=$(best_seconds 1 "$work/one")
many=$(best_seconds "$jobs" "$work/many")
strip() { sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z//' "$1"; }
identical=true
if ! cmp -s <(strip "$work/one.json") <(strip "$work/many.json") || ! cmp -s <(strip "$work/one.md") <(strip "$work/many.md"); then
  identical=false
fi
echo "{"
printf '%s,\n' "$extraction"
awk -v n="$count" -v j="$jobs" -v one="$one" -v many="$many" -v same="$identical" 'BEGIN {
  printf "  \"whole_run\": {\n    \"jobs\": %d,\n    \"seconds_1\": %.3f,\n    \"seconds_n\": %.3f,\n", j, one, many
  printf "    \"files_per_second_1\": %.0f,\n    \"files_per_second_n\": %.0f,\n", n / one, n / many
  printf "    \"ratio\": %.2f,\n    \"identical_outputs\": %s\n  }\n}\n", one / many, same
}'

