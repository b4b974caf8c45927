#!/usr/bin/env bash
# How the structure run of quarry-survey scales with its workers. Builds a tree of small data
# sets (copies of the real files under 200 KiB, cycled) under a scratch folder, then profiles
# that tree together with the real corpus once with one worker (the process pinned to one CPU,
# which is what sizes the pool) and once with every CPU, for the CSV and the JSON outputs;
# checks that both runs write identical bytes and prints files per second and the speed-up.
# Arguments:
#   --files N      copies to generate (default 2400)
#   --dir PATH     scratch folder (default: $TMPDIR/quarry-survey-scale; removed at the end)
#   --repeat N     timed runs per worker count, the best is reported (default 3)
#   --build PATH   build tree holding bin/quarry-survey (default build/release)
# Figures are only meaningful on a quiet machine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

files=2400
dir="${TMPDIR:-/tmp}/quarry-survey-scale"
repeat=3
build=build/release
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
corpus=$(cd "$root/../shared/data" && pwd)
survey="$build/bin/quarry-survey"
if [ ! -x "$survey" ]; then cmake --build "$build" --target quarry-survey >&2; fi
survey=$(cd "$(dirname "$survey")" && pwd)/quarry-survey

rm -rf "$dir"
mkdir -p "$dir/tree" "$dir/out"
trap 'rm -rf "$dir"' EXIT
mapfile -t sources < <(find "$corpus" -name '*.sas7bdat' -size -200k | sort)
for ((i = 0; i < files; i++)); do
  sub="$dir/tree/d$((i % 40))"
  mkdir -p "$sub"
  cp "${sources[i % ${#sources[@]}]}" "$sub/f$i.sas7bdat"
done
total=$((files + $(find "$corpus" -name '*.sas7bdat' | wc -l)))
cpus=$(nproc)

# best_seconds LABEL PIN ARGS...: the best wall time of `repeat` runs; outputs kept per label.
best_seconds() {
  local label=$1 pin=$2
  shift 2
  local best=""
  for ((r = 0; r < repeat; r++)); do
    local start end
    start=$(date +%s.%N)
    if [ "$pin" = one ]; then
      taskset -c 0 "$survey" "$@" >"$dir/out/$label.stdout" 2>"$dir/out/$label.stderr"
    else
      "$survey" "$@" >"$dir/out/$label.stdout" 2>"$dir/out/$label.stderr"
    fi
    end=$(date +%s.%N)
    best=$(awk -v a="$start" -v b="$end" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; printf "%.3f", best }')
  done
  echo "$best"
}

cd "$dir"
echo "files: $total ($files copies + the real corpus), cpus: $cpus" >&2
for form in csv json; do
  extra=()
  [ "$form" = csv ] && extra=(--format csv)
  one=$(best_seconds "$form-1" one tree "$corpus" "${extra[@]}")
  all=$(best_seconds "$form-n" all tree "$corpus" "${extra[@]}")
  if ! cmp -s "out/$form-1.stdout" "out/$form-n.stdout"; then
    echo "$form: outputs differ between 1 and $cpus workers" >&2
    exit 1
  fi
  awk -v form="$form" -v n="$total" -v one="$one" -v all="$all" -v cpus="$cpus" 'BEGIN {
    printf "%s: 1 worker %.3fs (%.0f files/s), %d workers %.3fs (%.0f files/s), speed-up %.2fx, outputs identical\n",
      form, one, n / one, cpus, all, n / all, one / all }'
done
