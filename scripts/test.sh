#!/usr/bin/env bash
# The whole test suite: set up, then build and test twice (optimised, and with
# AddressSanitizer + UndefinedBehaviorSanitizer), then a bounded fuzz run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)
werror=OFF
if [ -n "${CI:-}" ]; then werror=ON; fi

# The real-file suites read the test corpus beside the project (never copied into it). A clone
# without it still builds and runs every other test, and the real-file ones skip; on CI (CI set
# to anything but "", "0" or "false", as the suites read it) a missing corpus is a failure.
corpus=$(cd "$root/.." && pwd)/shared/data
if [ ! -f "$corpus/MANIFEST.tsv" ]; then
  case "${CI:-}" in
    "" | 0 | false)
      # Said once, at the end, where it is seen.
      trap 'echo "note: the real-file suites need ../shared/data (the test corpus, missing at $corpus); they were skipped"' EXIT
      ;;
    *)
      echo "error: the real-file suites need ../shared/data (the test corpus, missing at $corpus); CI cannot pass without it" >&2
      exit 1
      ;;
  esac
fi

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUARRY_WERROR="$werror" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 ${CTEST_EXTRA:-}
}

echo "== optimised build"
run_suite build/release -DCMAKE_BUILD_TYPE=Release

echo "== sanitizer build (address, undefined)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  CTEST_EXTRA="-LE no-sanitizer" \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1" \
    -DQUARRY_SANITIZE=ON -DQUARRY_BUILD_BENCH=OFF

if [ -x scripts/fuzz.sh ]; then
  echo "== bounded fuzz run"
  bash scripts/fuzz.sh
fi
