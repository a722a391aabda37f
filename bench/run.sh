#!/usr/bin/env bash
# Prints every benchmark's figures beside its peer. Usage: bench/run.sh BUILD_DIR
set -euo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
"$build/bench/zandor_bench" --benchmark_counters_tabular=true
for script in "$here"/bench_*.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$script")"
  "$script" "$build"
done
