#!/usr/bin/env bash
# A bounded libFuzzer run over every fuzz target (about a minute each by default), seeded with
# the real SAS files, the test writer's fixtures and the kept regression inputs. Fails on any
# crash, leak, timeout or memory blow-up; the failing input is left in build/fuzz/artifacts/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${QUARRY_FUZZ_SECONDS:-60}
data=$(cd "$root/.." && pwd)/shared/data
# The real files seed the run where the test corpus is there; on CI it must be.
if [ ! -d "$data" ]; then
  case "${CI:-}" in
    "" | 0 | false) ;;
    *) echo "error: the fuzz run is seeded from ../shared/data (the test corpus, missing at $data)" >&2; exit 1 ;;
  esac
fi

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DQUARRY_BUILD_FUZZ=ON -DQUARRY_BUILD_TESTS=OFF -DQUARRY_BUILD_BENCH=OFF >/dev/null

targets=$(find fuzz -mindepth 2 -name CMakeLists.txt -exec dirname {} \; | xargs -r -n1 basename | sort)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }

for t in $targets; do
  name=fuzz_$t
  cmake --build build/fuzz --target "$name" -j "$(nproc)"
  seeds=build/fuzz/seeds/$t
  work=build/fuzz/corpus/$t
  mkdir -p "$seeds" "$work" build/fuzz/artifacts
  # Real files up to 256 KiB keep the run fast; larger ones add little coverage.
  if [ -d "$data" ]; then
    find "$data" -name '*.sas7bdat' -size -257k -print0 | xargs -0 -r -I{} sh -c 'cp "{}" "$1/$(echo "{}" | md5sum | cut -c1-16)"' _ "$seeds"
  fi
  [ -d "fuzz/seeds/$t" ] && cp -r "fuzz/seeds/$t/." "$seeds/"
  [ -d "fuzz/regressions/$name" ] && cp -r "fuzz/regressions/$name/." "$seeds/"
  echo "== fuzzing $name for ${seconds}s"
  status=0
  "build/fuzz/fuzz/$t/$name" "$work" "$seeds" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 \
    -max_len=262144 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
    >"build/fuzz/$name.log" 2>&1 || status=$?
  tail -n 25 "build/fuzz/$name.log"
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $name failed (status $status); see build/fuzz/artifacts/" >&2
    exit 1
  fi
done
