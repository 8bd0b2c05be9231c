#!/usr/bin/env python3
"""Reports the HTTP file transfer's download, upload and resumed download of 20 MiB over
loopback (TCP and TLS) as MB/s and as a ratio against curl doing the same transfers on the same
server (tests/peers/update_server.py) with the same data, measured interleaved in one run; and
the transfer's peak memory for 20 MiB against 1 MiB (flat: the file is streamed). Give it a
bench_http_transfer binary from an optimised build, e.g.

    cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
    cmake --build build/rel --target bench_http_transfer
    bench/http/http_ratio.py build/rel/bench/http/bench_http_transfer

Both sides are timed as whole processes (start, connection, transfer, exit). Exits 1 when a
TCP ratio exceeds the limit (default 1.5) or the memory grows with the file."""
import argparse
import binascii
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "tests", "peers", "update_server.py")
sys.path.insert(0, os.path.join(HERE, "..", "chan"))
from tls_ratio import make_certs  # noqa: E402

MIB = 1 << 20


def start_server(root, store, cert=None, key=None):
    args = [sys.executable, SERVER, "--root", root, "--store", store]
    if cert:
        args += ["--cert", cert, "--key", key]
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    if not line.startswith("PORT "):
        raise RuntimeError("server did not start: %r" % line)
    return proc, int(line.split()[1])


def timed(argv):
    start = time.perf_counter()
    out = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    took = time.perf_counter() - start
    if out.returncode != 0:
        raise RuntimeError("%s failed: %s %s" % (argv[0], out.stdout, out.stderr))
    return took, out.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", help="path of bench_http_transfer")
    parser.add_argument("--mib", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--limit", type=float, default=1.5)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="kiv_http_bench_")
    servers = []
    try:
        root, store, local = (os.path.join(work, n) for n in ("root", "store", "local"))
        for d in (root, store, local):
            os.makedirs(d)
        data = os.urandom(args.mib * MIB)
        for path in (os.path.join(root, "big.bin"), os.path.join(local, "up.bin")):
            with open(path, "wb") as f:
                f.write(data)
        with open(os.path.join(root, "small.bin"), "wb") as f:
            f.write(data[:MIB])
        half = len(data) // 2
        half_crc = "%X" % binascii.crc_hqx(data[:half], 0xFFFF)
        ca, crt, key = make_certs(work)
        tcp, tcp_port = start_server(root, store)
        tls, tls_port = start_server(root, store, crt, key)
        servers = [tcp, tls]

        def ours(mode, transport, name="big.bin"):
            port = tcp_port if transport == "tcp" else tls_port
            out_dir = os.path.join(work, "ours") + "/"
            if mode != "put":
                shutil.rmtree(out_dir, ignore_errors=True)
                os.makedirs(out_dir)
                if mode == "resume":
                    with open(out_dir + name + ".tmp", "wb") as f:
                        f.write(data[:half])
            argv = [binary, mode, "127.0.0.1:%d" % port,
                    local + "/" if mode == "put" else out_dir, "up.bin" if mode == "put" else name]
            if transport == "tls":
                argv.append(ca)
            took, out = timed(argv)
            fields = dict(kv.split("=") for kv in out.split())
            return took, int(fields["maxrss_kib"])

        def curl(mode, transport):
            scheme, port = ("http", tcp_port) if transport == "tcp" else ("https", tls_port)
            base = "%s://127.0.0.1:%d/update/" % (scheme, port)
            argv = ["curl", "-s", "-S", "-f", "--http1.1"]
            if transport == "tls":
                argv += ["--cacert", ca]
            target = os.path.join(work, "curl.bin")
            if mode == "get":
                if os.path.exists(target):
                    os.remove(target)
                argv += ["-o", target, base + "download?tid=1&gid=0&file=big.bin"]
            elif mode == "resume":
                with open(target, "wb") as f:
                    f.write(data[:half])
                argv += ["-C", "-", "-o", target,
                         base + "download?tid=1&gid=0&file=big.bin&crc=" + half_crc]
            else:
                argv += ["-T", os.path.join(local, "up.bin"), "-H", "Transfer-Encoding: chunked",
                         "-H", "Expect:", "-o", os.devnull,
                         base + "upload?tid=1&gid=0&file=curl.bin"]
            return timed(argv)[0]

        cases = [(m, t) for m in ("get", "put", "resume") for t in ("tcp", "tls")]
        times = {c: ([], []) for c in cases}
        for r in range(args.rounds):
            for c in cases:
                first_ours = r % 2 == 0
                if first_ours:
                    times[c][0].append(ours(*c)[0])
                    times[c][1].append(curl(*c))
                else:
                    times[c][1].append(curl(*c))
                    times[c][0].append(ours(*c)[0])
        if open(os.path.join(work, "curl.bin"), "rb").read() != data:
            raise RuntimeError("curl's resumed file differs")

        ok = True
        mb = len(data) / 1e6
        print("%d MiB over loopback, median of %d interleaved rounds (whole processes)"
              % (args.mib, args.rounds))
        for c in cases:
            o, k = statistics.median(times[c][0]), statistics.median(times[c][1])
            moved = mb / 2 if c[0] == "resume" else mb
            ratio = o / k
            print("%-6s %-3s  ours %7.1f MB/s  curl %7.1f MB/s  time ratio %.2f"
                  % (c[0], c[1], moved / o, moved / k, ratio))
            if c[1] == "tcp" and ratio > args.limit:
                ok = False
        for transport in ("tcp", "tls"):
            small = ours("get", transport, "small.bin")[1]
            big = ours("get", transport)[1]
            print("peak memory (%s download): %d KiB for 1 MiB, %d KiB for %d MiB (%.2fx)"
                  % (transport, small, big, args.mib, big / small))
            if big > small * 1.25:
                ok = False
        return 0 if ok else 1
    finally:
        for s in servers:
            s.stdin.close()
            s.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
