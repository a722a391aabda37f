#!/usr/bin/env bash
# `make bench`: the micro-benchmarks, then the server under load beside nginx.
set -euo pipefail
BUILD=${1:-build/release}
cd "$(dirname "$0")/.."
if [ -x "$BUILD/bench/zandor_bench" ]; then
  "$BUILD/bench/zandor_bench"
fi
./bench/server_bench.sh "$BUILD/zandor"
