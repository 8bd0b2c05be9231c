#!/usr/bin/env python3
"""Runs every benchmark that has a baseline, each interleaved with its baseline in the same
run, and prints one table: figure, value, baseline, ratio, target. scripts/bench.sh builds what
it needs (Release, no test hooks) and calls this; by hand:

    bench/table.py --build build/bench

Each part has a time bound of its own (285 s in all on an idle machine), which stretches
with the machine's load (at most eightfold), so that a loaded machine gives slower figures,
not errors; a part that fails or runs out of time gets an error row and the others still
run. Exits 1 when a target is missed or a part failed."""
import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "chan"))
sys.path.insert(0, os.path.join(HERE, "proxy", "session"))

import benchlib as bl  # noqa: E402
import cashdesk_ratio  # noqa: E402
import crypto_ratio  # noqa: E402
import kiv_vm_timing  # noqa: E402
import nullmode_ratio  # noqa: E402
import tls_ratio  # noqa: E402


def pipes(build):
    # Each repetition makes a fixed number of round trips (pipes_bench.cc), as in link(), so
    # no time goal applies; the program's bound is the part's.
    runs = bl.run_gbench(os.path.join(build, "bench/units/bench_pipes"), repetitions=25,
                         timeout=10)
    rows = []
    for size in (16, 1024, 16384):
        a, b = "BM_BlockRoundTrip/%d" % size, "BM_RawPipeRoundTrip/%d" % size
        ratio = runs.median(a) / runs.median(b)
        targeted = size == 16384
        rows.append(bl.Row("framed block round trip, %d B" % size, bl.fmt_time(runs.median(a)),
                           "raw pipe round trip, same size", bl.fmt_time(runs.median(b)), ratio,
                           "< 1.5x" if targeted else "", ratio < 1.5 if targeted else None,
                           cpu_ratio=runs.median(a, "cpu") / runs.median(b, "cpu")))
    return rows


def link(build):
    runs = bl.run_gbench(os.path.join(build, "bench/proxy/link/bench_proxy_link"),
                         repetitions=25, timeout=15)
    rows = []
    for transport, label in (("Tcp", "TCP loopback"), ("Pty", "pseudo-terminal")):
        a, b = "BM_Framed" + transport, "BM_Raw" + transport
        ratio = runs.median(a) / runs.median(b)
        gets = bl.median(runs.counters[a]["gets_per_frame"])
        rows.append(bl.Row("framed link, 12 KiB frame, %s (%d reads)" % (label, gets),
                           bl.fmt_time(runs.median(a)), "raw read of the same bytes",
                           bl.fmt_time(runs.median(b)), ratio, "< 2x", ratio < 2,
                           cpu_ratio=runs.median(a, "cpu") / runs.median(b, "cpu")))
    return rows


def log_line(build):
    """What a log line spends on checking that its descriptor is still the one the log made (one
    fcntl and one statx) beside the lock-file cycle every line makes; and a whole line on
    standard output that is a file (both checks in it) beside a whole line into a named log."""
    runs = bl.run_gbench(os.path.join(build, "bench/log/bench_log"),
                         "BM_(LineDescriptorCheck|LineLockFileCycle|LogLineStdoutFile|"
                         "LogLineOneProcess)", repetitions=15, min_time=0.05, timeout=20)
    check, cycle = runs.median("BM_LineDescriptorCheck"), runs.median("BM_LineLockFileCycle")
    on_stdout, named = runs.median("BM_LogLineStdoutFile"), runs.median("BM_LogLineOneProcess")
    ratio = check / cycle
    return [bl.Row("log line: its descriptor checked (fcntl, statx)", bl.fmt_time(check),
                   "the line's lock-file cycle", bl.fmt_time(cycle), ratio, "< 0.1x",
                   ratio < 0.1,
                   cpu_ratio=runs.median("BM_LineDescriptorCheck", "cpu")
                   / runs.median("BM_LineLockFileCycle", "cpu")),
            bl.Row("log line on standard output (a file)", bl.fmt_time(on_stdout),
                   "log line into a named file", bl.fmt_time(named), on_stdout / named,
                   cpu_ratio=runs.median("BM_LogLineStdoutFile", "cpu")
                   / runs.median("BM_LogLineOneProcess", "cpu"))]


def end_of_day(build):
    """End of day over 9,999 stored records against 1,000, per record: the same session (the
    cash desk's steps, kiv_vm_a7, the A7 host simulator answering at once), sizes interleaved
    inside the program. Linear growth is a ratio near 1."""
    binary = os.path.join(build, "bench/proxy/eod/bench_proxy_eod")
    try:
        out = bl.run_bounded([binary, "3", "1000,9999"], 35)[0]
    except subprocess.CalledProcessError as e:
        raise bl.BenchError("bench_proxy_eod failed: %s" % (e.stderr or e.output)[-200:])
    small = bl.key_values(out, "EOD records=1000 ")
    large = bl.key_values(out, "EOD records=9999 ")
    ratio = large["per_record_ratio"]
    return [bl.Row("end of day, 9,999 records, per record",
                   bl.fmt_time(large["seconds"] / 9999), "the same, 1,000 records",
                   bl.fmt_time(small["seconds"] / 1000), ratio, "< 1.5x", ratio < 1.5)]


class OutOfTime(Exception):
    pass


def bounded(seconds, figure, part, spent=None):
    """The part's rows, or an error row when it failed or ran past its bound: seconds of an
    idle machine, charged every second by the load (the alarm interrupts any wait;
    subprocess.run kills its child on the way out). spent, a list, gets the part's
    (figure, bound, seconds of an idle machine it used, real seconds)."""
    budget = bl.Budget(seconds)
    started = time.monotonic()

    def tick(signum, frame):
        if not budget.spend():
            raise OutOfTime("no result within %d s of an idle machine" % seconds)

    old = signal.signal(signal.SIGALRM, tick)
    signal.setitimer(signal.ITIMER_REAL, 1.0, 1.0)
    try:
        return part()
    except Exception as e:  # one failed part must not cost the others their rows
        return [bl.error_row(figure, e)]
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        budget.spend()
        if spent is not None:
            spent.append((figure, seconds, seconds - budget.left, time.monotonic() - started))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    exe = lambda rel: os.path.join(build, rel)  # noqa: E731
    os.environ["KIV_VM"] = exe("src/proxy/app/kiv_vm")
    os.environ["KIV_TERMINAL_SIM"] = os.path.join(ROOT, "tests", "peers", "terminal_sim.py")
    os.environ["PYTHONDONTWRITEBYTECODE"] = "1"

    # Bounds in seconds of an idle machine, at least twice what each part takes on two
    # cores (measured in a loaded run: the round trips' time goals alone add up to about
    # 30 s, the NULL-mode sale's to 15 s; the pipe and link parts make a fixed number of
    # round trips, 1 to 2.5 s; the log line's four benchmarks take about 5 s).
    parts = [
        (70, "cash desk round trips and memory",
         lambda: cashdesk_ratio.measure(exe("bench/cashdesk/bench_cashdesk"))),
        (35, "kiv_vm start and relay", kiv_vm_timing.measure),
        (10, "pipe blocks", lambda: pipes(build)),
        (15, "framed link", lambda: link(build)),
        (40, "TLS", lambda: tls_ratio.measure(exe("bench/chan/bench_chan_tls"),
                                              exe("bench/chan/bench_openssl_tls"))),
        (20, "CRC-16 and SHA-1", lambda: crypto_ratio.measure(exe("bench/units/bench_crypto"))),
        (40, "end of day", lambda: end_of_day(build)),
        (15, "log line", lambda: log_line(build)),
        (40, "NULL-mode sale",
         lambda: nullmode_ratio.measure(exe("bench/proxy/nullmode/bench_nullmode"))),
    ]
    started = time.monotonic()
    rows, spent = [], []
    for seconds, figure, part in parts:
        rows += bounded(seconds, figure, part, spent)
    bl.print_table(rows)
    # What each part used of its bound: a part near its bound on an idle machine needs a
    # wider one (or less work) before a slower machine makes it an error row.
    print("\nTime per part, used of its bound (seconds of an idle machine; real seconds):")
    for figure, seconds, used, real in spent:
        print("  %-34s %5.1f of %3d s  (%5.1f s real)" % (figure, used, seconds, real))
    print("%d rows in %.0f s; load average (1, 5, 15 min) at the end: %s on %d processors"
          % (len(rows), time.monotonic() - started,
             ", ".join("%.2f" % x for x in os.getloadavg()), os.cpu_count()))
    print("CPU ratio: the same ratio on CPU time (the desk and kiv_vm for the round trips, the"
          " whole process for the threaded pipe and link benchmarks, the client alone for TLS);"
          " a loaded machine inflates CPU time far less than real time. Targets are on the"
          " real-time ratio.")
    print("Not in the table (absolute figures, no baseline): bench_log's other figures,"
          " bench_tree, bench_eftp, bench_proxy_store, bench_units.")
    return 0 if bl.all_met(rows) else 1


if __name__ == "__main__":
    sys.exit(main())
