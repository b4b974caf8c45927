#!/usr/bin/env bash
# Installs everything the build, the tests and the interop checks need, from Debian's
# archive by package name and from the npm registry with the committed lock file.
# Idempotent and non-interactive: packages already present are left alone.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config
  clang-19 libclang-rt-19-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libtbb-dev libfmt-dev libicu-dev libzstd-dev libmimalloc-dev
  libflatbuffers-dev flatbuffers-compiler libsimdjson-dev nlohmann-json3-dev
)
# Node.js may come with its own npm (as on these machines); ask Debian for npm only when
# the command is missing, since Debian's npm conflicts with such a nodejs.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# Independent Parquet/Arrow readers for the interop tests, pinned by the lock file.
if [ -f "$here/tests/interop/package-lock.json" ]; then
  if [ ! -d "$here/tests/interop/node_modules" ] ||
     [ "$here/tests/interop/package-lock.json" -nt "$here/tests/interop/node_modules/.package-lock.json" ]; then
    (cd "$here/tests/interop" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
  fi
fi
