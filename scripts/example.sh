#!/usr/bin/env bash
# The main job on the bundled example: set up, build, and run the programs on it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only the library and the two programs run below: the test suites, benchmarks and fuzz
# targets are not needed for the main job (and the real-file suites need a test corpus).
cmake --build build/release -j "$(nproc)" --target quarry-probe quarry-export
build/release/bin/quarry-probe examples/example.sas7bdat
# The main job: the data set as a Parquet file. Prints
# "examples/example.sas7bdat -> build/example/example.parquet".
build/release/bin/quarry-export --sink parquet --out-dir build/example --overwrite --progress never \
  examples/example.sas7bdat
ls -l build/example/example.parquet
# The same rows as CSV, to look at.
build/release/bin/quarry-export --sink csv --out-dir build/example --overwrite --progress never \
  examples/example.sas7bdat
head -n 4 build/example/example.csv

