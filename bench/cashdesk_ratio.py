#!/usr/bin/env python3
"""Reports the cash desk's login round trip (eftp_do through libkiv_vs, kiv_vm and the terminal
simulator answering at once) as a ratio to a bare fork + execv + waitpid of a trivial program,
and the resident memory of the library in the cash desk's process and of kiv_vm for a sale.
Builds nothing: give it a bench_cashdesk binary from an optimised build, e.g.

    cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
    cmake --build build/rel --target bench_cashdesk
    bench/cashdesk_ratio.py build/rel/bench/cashdesk/bench_cashdesk

Targets: ratio under 3 (--limit), each memory figure under 8 MiB (--mib). Exits 1 when one is
missed."""
import argparse
import json
import re
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", help="path of bench_cashdesk")
    parser.add_argument("--limit", type=float, default=3.0)
    parser.add_argument("--mib", type=float, default=8.0)
    args = parser.parse_args()

    out = subprocess.run(
        [args.binary, "--benchmark_format=json", "--benchmark_min_time=2",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True, timeout=1800).stdout
    text, _, tail = out.rpartition("}")
    report = json.loads(text + "}")
    median = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
            median[b["run_name"].split("/")[0]] = b["real_time"] * scale
    floor, login = median["BM_SpawnFloor"], median["BM_LoginRoundTrip"]
    memory = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", tail))
    ratio = login / floor
    print("fork+execv+waitpid floor: median %.0f us" % floor)
    print("eftp_do login round trip: median %.0f us (%.2fx the floor; target < %.1fx)"
          % (login, ratio, args.limit))
    lib_mib = memory["library_rss_kib"] / 1024.0
    vm_mib = memory["kiv_vm_peak_rss_kib"] / 1024.0
    print("libkiv_vs resident in the cash desk: %.2f MiB (target < %.0f MiB)" % (lib_mib, args.mib))
    print("kiv_vm peak resident for a sale: %.2f MiB (target < %.0f MiB)" % (vm_mib, args.mib))
    ok = ratio < args.limit and lib_mib < args.mib and vm_mib < args.mib
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
