#!/usr/bin/env python3
"""Reports a NULL-mode sale (eftp_do through libkiv_vs, kiv_vm with [PROXY] TYPE=NULL and the
authorisation host answering at once) as a ratio to the same sale through kiv_vm and the TCP
terminal simulator answering at once, measured interleaved in the same run (the CPU ratio:
the desk and kiv_vm). The callbacks'
10 ms polling of the host device is reported apart: a device whose work takes 1 ms waited for
through the poll, less the same device waited for by spinning on its flag (one device run per
sale: the answers after the first are handed out without polling). Builds nothing:
give it a bench_nullmode binary from an optimised build without test hooks (scripts/bench.sh
does all):

    bench/nullmode_ratio.py build/bench/bench/proxy/nullmode/bench_nullmode

Target: the NULL-mode sale less its polling share within --limit (1.1x) of the terminal's
sale: nothing beyond the polling. Exits 1 when it is missed."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402


def measure(binary, limit=1.1, repetitions=9, min_time=0.3, timeout=150):
    runs = bl.run_gbench(binary, repetitions=repetitions, min_time=min_time, timeout=timeout)
    null, terminal = runs.median("BM_NullModeSale"), runs.median("BM_TerminalSale")
    polling = max(0.0, runs.median("BM_PolledDevice") - runs.median("BM_JoinedDevice"))
    rest = null - polling
    cpu = {name: bl.median(runs.counters[name]["cpu_us"])
           for name in ("BM_NullModeSale", "BM_TerminalSale")}
    return [
        bl.Row("NULL-mode sale (eftp_do, host)", bl.fmt_time(null),
               "the same sale, TCP terminal simulator", bl.fmt_time(terminal), null / terminal,
               cpu_ratio=cpu["BM_NullModeSale"] / cpu["BM_TerminalSale"]),
        bl.Row("  of it: polling the host device", bl.fmt_time(polling),
               "the NULL-mode sale", bl.fmt_time(null), polling / null),
        bl.Row("  the sale less the polling", bl.fmt_time(rest),
               "the same sale, TCP terminal simulator", bl.fmt_time(terminal),
               rest / terminal, "< %gx" % limit, rest / terminal < limit),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", help="path of bench_nullmode")
    parser.add_argument("--limit", type=float, default=1.1)
    args = parser.parse_args()
    rows = measure(args.binary, args.limit)
    bl.print_table(rows)
    return 0 if bl.all_met(rows) else 1


if __name__ == "__main__":
    sys.exit(main())
