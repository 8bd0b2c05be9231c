#!/usr/bin/env python3
"""Reports CRC-16 and SHA-1 speed over 1 MiB as ratios: our flatcrc16 against a table-driven
reference, our SHA-1 against sha1sum on the same bytes, each pair measured interleaved. Builds
nothing: give it a bench_crypto binary from an optimised build, e.g.

    cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
    cmake --build build/bench --target bench_crypto
    bench/crypto_ratio.py build/bench/bench/units/bench_crypto

Exits 1 when a ratio exceeds the limit (default 2.0)."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402

MIB = 1 << 20


def time_sha1sum(path, copies=64):
    """Seconds per MiB: one sha1sum process over the same file many times amortises its start."""
    start = time.perf_counter()
    subprocess.run(["sha1sum"] + [path] * copies, check=True, stdout=subprocess.DEVNULL, timeout=60)
    return (time.perf_counter() - start) / copies


def measure(binary, limit=2.0, rounds=5):
    data = bytes((i * 131 + 7) & 0xFF for i in range(MIB))
    ours, sha1sum = {}, []

    def run():
        # The CRC and its reference are interleaved inside the program.
        runs = bl.run_gbench(binary, "BM_(Crc16|Crc16Reference|Sha1)_1MiB", repetitions=3,
                             min_time=0.05, timeout=60)
        for name, values in runs.real.items():
            ours.setdefault(name, []).extend(values)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "one_mib.bin")
        with open(path, "wb") as f:
            f.write(data)
        bl.interleave(rounds, run, lambda: sha1sum.append(time_sha1sum(path)))
    rows = []
    for figure, mine, base, ref in (
            ("CRC-16 flatcrc16, 1 MiB", "BM_Crc16_1MiB", "table-driven reference loop",
             ours["BM_Crc16Reference_1MiB"]),
            ("SHA-1 SHA1Hash, 1 MiB", "BM_Sha1_1MiB", "sha1sum (coreutils)", sha1sum)):
        a, b = bl.median(ours[mine]), bl.median(ref)
        rows.append(bl.Row(figure, bl.fmt_time(a), base, bl.fmt_time(b), a / b,
                           "<= %gx" % limit, a / b <= limit))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", help="path of bench_crypto")
    parser.add_argument("--limit", type=float, default=2.0)
    args = parser.parse_args()
    rows = measure(args.binary, args.limit)
    bl.print_table(rows)
    return 0 if bl.all_met(rows) else 1


if __name__ == "__main__":
    sys.exit(main())
