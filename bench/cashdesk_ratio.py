#!/usr/bin/env python3
"""Reports the cash desk's login and sale round trips (eftp_do through libkiv_vs and kiv_vm to a
terminal answering at once) as ratios to two floors measured interleaved in the same run: a
bare fork + execv + waitpid of a trivial program, and that floor plus the logger's lock-file
cycle (measured raw) once for every line the operation writes to the log. The terminal is the
native one of bench/peers/, whose own work stays out of the figure; the same round trips
against the Python terminal simulator follow, as the earlier tables measured them (its CPU
time runs on the proxy's processor and slows the proxy too). Also the
resident memory the library adds to the cash desk's process and kiv_vm's own peak for a sale,
beside the peak of a trivial program measured the same way. The same ratios on CPU time (the
desk and kiv_vm against the floor's parent and child) are shown too: a loaded machine inflates
CPU time far less than real time. Builds nothing: give it a
bench_cashdesk binary from an optimised build without test hooks (scripts/bench.sh does all):

    cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
    cmake --build build/bench --target bench_cashdesk
    bench/cashdesk_ratio.py build/bench/bench/cashdesk/bench_cashdesk

Targets: login under 2x the floor with the lock-file cycles (--limit), each memory figure
under 8 MiB (--mib). Exits 1 when one is missed."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402


def measure(binary, limit=2.0, mib=8.0, repetitions=12, min_time=0.25, timeout=150):
    runs = bl.run_gbench(binary, repetitions=repetitions, min_time=min_time, timeout=timeout)
    lines = bl.key_values(runs.tail, "lines:")
    memory = bl.key_values(runs.tail, "memory:")
    floor, cycle = runs.median("BM_SpawnFloor"), runs.median("BM_LockFileCycle")
    # CPU: the desk and kiv_vm for a round trip, parent and child for the floor, and the
    # cycle's own system calls.
    cpu = {name: bl.median(c["cpu_us"]) * 1e-6 for name, c in runs.counters.items()
           if "cpu_us" in c}
    cycle_cpu = runs.median("BM_LockFileCycle", "cpu")
    rows = []
    for op, bench in (("login", "BM_LoginRoundTrip"), ("sale", "BM_SaleRoundTrip")):
        n = int(lines[op])
        with_log = floor + n * cycle
        with_log_cpu = cpu["BM_SpawnFloor"] + n * cycle_cpu
        floors = "that + %d log lines x raw lock-file cycle (%s)" % (n, bl.fmt_time(cycle))
        instant = bench + "InstantTerminal"
        value = runs.median(instant)
        rows.append(bl.Row("%s round trip (eftp_do)" % op, bl.fmt_time(value),
                           "fork+execv+waitpid of /bin/true", bl.fmt_time(floor), value / floor,
                           cpu_ratio=cpu[instant] / cpu["BM_SpawnFloor"]))
        targeted = op == "login"
        rows.append(bl.Row("", "", floors, bl.fmt_time(with_log), value / with_log,
                           "< %gx" % limit if targeted else "",
                           value / with_log < limit if targeted else None,
                           cpu_ratio=cpu[instant] / with_log_cpu))
        value = runs.median(bench)
        rows.append(bl.Row("  the same, Python terminal simulator", bl.fmt_time(value),
                           floors, bl.fmt_time(with_log), value / with_log,
                           cpu_ratio=cpu[bench] / with_log_cpu))
    # Both ways alternate within every iteration of one benchmark: its counters.
    starts = runs.counters["BM_ProxyStartTwoWays"]
    blocked = bl.median(starts["blocked_us"]) * 1e-6
    spawned = bl.median(starts["posix_spawn_us"]) * 1e-6
    rows.append(bl.Row("proxy start as the library does it (/bin/true)", bl.fmt_time(blocked),
                       "posix_spawn, same descriptors and signals", bl.fmt_time(spawned),
                       blocked / spawned))
    lib, desk = memory["library_rss_kib"], memory["desk_rss_kib"]
    rows.append(bl.Row("libkiv_vs resident in the desk", bl.fmt_kib(lib),
                       "the desk before loading it", bl.fmt_kib(desk), lib / desk,
                       "< %g MiB" % mib, lib < mib * 1024))
    vm, trivial = memory["kiv_vm_peak_kib"], memory["trivial_peak_kib"]
    rows.append(bl.Row("kiv_vm peak resident, a sale", bl.fmt_kib(vm),
                       "peak of /bin/true (launcher %s)" % bl.fmt_kib(memory["launcher_kib"]),
                       bl.fmt_kib(trivial), vm / trivial, "< %g MiB" % mib, vm < mib * 1024))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", help="path of bench_cashdesk")
    parser.add_argument("--limit", type=float, default=2.0)
    parser.add_argument("--mib", type=float, default=8.0)
    args = parser.parse_args()
    rows = measure(args.binary, args.limit, args.mib)
    bl.print_table(rows)
    return 0 if bl.all_met(rows) else 1


if __name__ == "__main__":
    sys.exit(main())
