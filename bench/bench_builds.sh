#!/usr/bin/env bash
# This build beside builds of earlier commits (3f21ed2, c1cc1a0 and b9df5c5
# unless named), in one run: large key-value writes one after another and the
# pool-bound calls beside 30 writers (ldb_builds_client.py); the review and
# the scan without a ceiling and under ulimit -v 1 GB (workflows_client.py);
# the request path against each (compare_builds.sh). An earlier commit is
# built once, in a worktree of its own under build/builds (or
# ZANDOR_EARLIER_BUILDS); ZANDOR_BUILDS_ROUNDS rounds, 3 unless set.
#
#   bench/bench_builds.sh [build folder] [commits...]
set -euo pipefail

build=${1:-build/release}
shift $(($# > 0 ? 1 : 0))
commits=("$@")
[ ${#commits[@]} -gt 0 ] || commits=(3f21ed2 c1cc1a0 b9df5c5)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
builds=${ZANDOR_EARLIER_BUILDS:-$root/build/builds}
rounds=${ZANDOR_BUILDS_ROUNDS:-3}
now=$(cd "$build" && pwd)/zandor
[ -x "$now" ] || { echo "no zandor at $now (make release)" >&2; exit 1; }
. "$here/support.sh"

# The zandor of an earlier commit, built when it is missing; the build's
# own output goes to standard error.
earlier_zandor() {
  local tree=$builds/$1
  if [ ! -x "$tree/build/release/zandor" ]; then
    [ -e "$tree/.git" ] || git -C "$root" worktree add --detach "$tree" "$1" >&2
    cmake -S "$tree" -B "$tree/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDOR_TESTS=OFF >&2
    cmake --build "$tree/build/release" -j "$(nproc)" --target zandor >&2
  fi
  echo "$tree/build/release/zandor"
}

programs=()
sides=()
for commit in "${commits[@]}"; do
  if ! program=$(earlier_zandor "$commit"); then
    echo "cannot build $commit (a clone with its history is needed): skipped" >&2
    continue
  fi
  programs+=("$program")
  sides+=("$commit=$program")
done
[ ${#programs[@]} -gt 0 ] || { echo "no earlier build to compare with" >&2; exit 1; }

export ZANDOR_BENCH_CORES=${ZANDOR_BENCH_CORES:-$(bench_cores 4)}
export ZANDOR_BIN=$now ZANDOR_PLAIN_BIN=$now ZANDOR_CORPUS_DIR=${ZANDOR_CORPUS_DIR:-$root/tests/data}

echo "-- large writes, and pool-bound calls beside writers (the last build is this one)"
/usr/bin/python3 "$here/ldb_builds_client.py" "$rounds" "${programs[@]}" "$now"
echo "-- the review and the scan"
for ceiling in 0 1000; do
  /usr/bin/python3 "$here/workflows_client.py" "$rounds" "$ceiling" "${sides[@]}" "now=$now"
done
for program in "${programs[@]}"; do
  echo "-- the request path: $program before, this build after"
  "$here/compare_builds.sh" "$program" "$now" 5 "$rounds"
done
