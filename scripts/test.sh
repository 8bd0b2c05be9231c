#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UndefinedBehaviorSanitizer, runs every
# test, then runs the thread-heavy tests again under ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/deps.sh
kiv_install_deps strace

jobs=$(nproc)
build=${KIV_BUILD_DIR:-build/test}
tsan=${KIV_TSAN_DIR:-build/tsan}

# Both trees are built for the tests alone: -O1 (the sanitizers' own advice) with line tables
# only (-g1: enough for their stack traces) compiles in about half the time of -O2 -g, and the
# benchmarks, which no test runs, are left out (scripts/bench.sh builds them in Release).
flags="-O1 -g1 -DNDEBUG"
tree_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags"
              -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DKIV_WERROR=ON -DKIV_BENCH=OFF)

cmake -S . -B "$build" -DKIV_SANITIZE=ON "${tree_options[@]}" >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
# The unit and thread test programs once more, each run directly with its tests shuffled
# (twice in one process: two orders, and every test once after all the others).
scripts/run_shuffled.sh "$build" "$jobs"

cmake -S . -B "$tsan" -DKIV_TSAN=ON "${tree_options[@]}" >/dev/null
cmake --build "$tsan" -j"$jobs" --target kiv_thread_tests
# Non-zero only on failures: a tree without thread tests yet has nothing to run here.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$tsan" -L threads --output-on-failure -j"$jobs" --no-tests=ignore
echo "all tests passed"
