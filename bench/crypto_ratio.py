#!/usr/bin/env python3
"""Reports CRC-16 and SHA-1 speed over 1 MiB as ratios: our flatcrc16 against a table-driven
reference, our SHA-1 against sha1sum on the same bytes. Builds nothing: give it a bench_crypto
binary from an optimised build, e.g.

    cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
    cmake --build build/rel --target bench_crypto
    bench/crypto_ratio.py build/rel/bench/units/bench_crypto

Exits 1 when a ratio exceeds the limit (default 2.0)."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def run_bench(binary):
    out = subprocess.run(
        [binary, "--benchmark_filter=BM_(Crc16|Crc16Reference|Sha1)_1MiB",
         "--benchmark_format=json", "--benchmark_min_time=0.5", "--benchmark_repetitions=3",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True, timeout=600).stdout
    seconds = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        seconds[name] = b["real_time"] * scale
    return seconds


def time_sha1sum(path, copies=64, rounds=5):
    """Seconds per MiB: one sha1sum process over the same file many times amortises its start."""
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(["sha1sum"] + [path] * copies, check=True, stdout=subprocess.DEVNULL, timeout=600)
        elapsed = (time.perf_counter() - start) / copies
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", help="path of bench_crypto")
    parser.add_argument("--limit", type=float, default=2.0)
    args = parser.parse_args()

    data = bytes((i * 131 + 7) & 0xFF for i in range(MIB))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "one_mib.bin")
        with open(path, "wb") as f:
            f.write(data)
        sha1sum = time_sha1sum(path)
    ours = run_bench(args.binary)

    rows = [
        ("CRC-16 flatcrc16 / table-driven reference", ours["BM_Crc16_1MiB"], ours["BM_Crc16Reference_1MiB"]),
        ("SHA-1 SHA1Hash / sha1sum", ours["BM_Sha1_1MiB"], sha1sum),
    ]
    failed = False
    for name, mine, ref in rows:
        ratio = mine / ref
        failed |= ratio > args.limit
        print(f"{name}: {mine * 1e3:.3f} ms vs {ref * 1e3:.3f} ms per MiB, ratio {ratio:.2f}"
              f" ({'ok' if ratio <= args.limit else 'over'} the limit {args.limit})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
