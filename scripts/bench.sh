#!/usr/bin/env bash
# Builds the deliverables and the benchmarks in Release without test hooks (-DKIV_TESTS=OFF)
# into build/bench, runs every benchmark that has a baseline, interleaved with that baseline in
# the same run, and prints one table: figure, value, baseline, ratio, target (bench/table.py).
# Every part has a time bound and the benchmarks take at most 285 s on an idle machine (about
# 80 seconds as a rule), which leaves the build the rest of five minutes; on a loaded machine
# the bounds stretch with the load (at most eightfold), so that it gives slower figures, not
# errors. Exits non-zero when a target is missed or a part failed.
#
#   scripts/bench.sh [--no-deps] [--no-build] [--build-dir DIR]
#
# Installs what is missing (unless --no-deps), OpenSSL's development files included: the TLS
# baseline is OpenSSL's own client on libssl (bench/chan/openssl_tls_bench.cc). KIV_JOBS sets
# the build's parallel jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

deps=1
build=1
build_dir=build/bench
while [ $# -gt 0 ]; do
  case "$1" in
    --no-deps) deps=0 ;;
    --no-build) build=0 ;;
    --build-dir) build_dir=$2; shift ;;
    *) echo "usage: $0 [--no-deps] [--no-build] [--build-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done

if [ "$deps" = 1 ]; then
  . scripts/lib/deps.sh
  kiv_install_deps libssl-dev
fi
if [ "$build" = 1 ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF -DKIV_BENCH=ON \
    -DKIV_SANITIZE=OFF -DKIV_TSAN=OFF -DKIV_FUZZ=OFF >/dev/null
  cmake --build "$build_dir" -j"${KIV_JOBS:-$(nproc)}" --target kiv_bench_table
fi
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
# The table bounds each part (285 s in all, up to eight times that under load); this bound
# only catches the unforeseen.
PYTHONDONTWRITEBYTECODE=1 timeout -k 5 $((285 * 8 + 60)) python3 bench/table.py --build "$build_dir"
