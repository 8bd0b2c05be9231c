#!/usr/bin/env bash
# Runs every unit and thread test program of a build directly (not through ctest), its tests
# shuffled and repeated twice (two orders in one process), several programs at once, from the
# directory it is called in. A test that depends on another's leftovers, or on its order, or
# that cannot run a second time in the same process, fails here.
# Usage: scripts/run_shuffled.sh <build dir> [jobs]
set -uo pipefail
build=${1:?usage: run_shuffled.sh <build dir> [jobs]}
jobs=${2:-$(nproc)}
list="$build/gtest_binaries.txt"
[ -s "$list" ] || { echo "run_shuffled: $list is missing or empty" >&2; exit 1; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# One program: its output goes to a log of its own, shown only when it fails.
run_one() {
  local bin=$1 logs=$2
  local name
  name=$(basename "$bin")
  # A seed of its own, printed with a failure, so that the order can be run again.
  local seed=$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))
  if timeout 1200 "$bin" --gtest_shuffle --gtest_random_seed="$seed" --gtest_repeat=2 \
      --gtest_brief=1 >"$logs/$name.log" 2>&1; then
    echo "PASS $name"
  else
    echo "FAIL $name (--gtest_random_seed=$seed; each repeat adds 1)"
    cp "$logs/$name.log" "$logs/$name.failed"
  fi
}
export -f run_one

xargs -a "$list" -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$logs" >"$logs/summary"
passed=$(grep -c '^PASS ' "$logs/summary")
failed=$(grep -c '^FAIL ' "$logs/summary")
for f in "$logs"/*.failed; do
  [ -e "$f" ] || continue
  echo "---- $(basename "$f" .failed) (shuffled, repeated) ----"
  grep "^FAIL $(basename "$f" .failed) " "$logs/summary"
  tail -n 60 "$f"
done
echo "shuffled: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
