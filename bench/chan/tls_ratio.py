#!/usr/bin/env python3
"""Reports the time of a TLS handshake plus 1 MiB echoed over loopback through our TLS channel
as a ratio against Python's own ssl client doing the same on the same server
(tests/peers/tls_echo_server.py, certificates made here with openssl). Give it a
bench_chan_tls binary from an optimised build, e.g.

    cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
    cmake --build build/rel --target bench_chan_tls
    bench/chan/tls_ratio.py build/rel/bench/chan/bench_chan_tls

Exits 1 when the ratio exceeds the limit (default 1.5)."""
import argparse
import json
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
PIECE = 16384
HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "tests", "peers", "tls_echo_server.py")


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)


def make_certs(d):
    ca, ca_key = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=bench CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    key, csr, crt, ext = (os.path.join(d, n) for n in ("srv.key", "srv.csr", "srv.pem", "srv.ext"))
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial", "7",
            "-days", "2", "-extfile", ext, "-out", crt)
    return ca, crt, key


def python_client_seconds(port, ca, rounds, echo=True):
    """Median seconds of one handshake plus 1 MiB echoed (or the handshake alone), with the same
    pieces as the bench."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    out = bytes((i * 31 + 5) & 0xFF for i in range(PIECE))
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as raw:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                for _ in range(MIB // PIECE if echo else 0):
                    s.sendall(out)
                    got = 0
                    while got < PIECE:
                        chunk = s.recv(PIECE - got)
                        if not chunk:
                            raise RuntimeError("server closed")
                        got += len(chunk)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def our_client_seconds(binary, port, ca):
    """Median seconds per benchmark name of the bench binary."""
    env = dict(os.environ, KIV_BENCH_TLS_PORT=str(port), KIV_BENCH_TLS_CA=ca)
    out = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_min_time=1", "--benchmark_repetitions=3",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True, timeout=600, env=env).stdout
    seconds = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(b.get("error_message"))
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            seconds[b["run_name"].split("/")[0]] = b["real_time"] * scale
    if "BM_TlsHandshakeEcho1MiB" not in seconds:
        raise RuntimeError("no result from %s" % binary)
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", help="path of bench_chan_tls")
    parser.add_argument("--limit", type=float, default=1.5)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        ca, crt, key = make_certs(tmp)
        server = subprocess.Popen([sys.executable, SERVER, "--cert", crt, "--key", key],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline().split()[1])
            python_client_seconds(port, ca, 2)  # warm up the server
            theirs = python_client_seconds(port, ca, args.rounds)
            theirs_hs = python_client_seconds(port, ca, args.rounds, echo=False)
            ours_all = our_client_seconds(args.binary, port, ca)
        finally:
            server.stdin.close()
            server.wait(timeout=10)
    ours = ours_all["BM_TlsHandshakeEcho1MiB"]
    ratio = ours / theirs
    if "BM_TlsHandshake" in ours_all:
        print("handshake alone: ours %.2f ms, Python ssl client %.2f ms" %
              (ours_all["BM_TlsHandshake"] * 1e3, theirs_hs * 1e3))
    print("TLS handshake + 1 MiB echo: ours %.2f ms, Python ssl client %.2f ms, ratio %.2f "
          "(limit %.2f)" % (ours * 1e3, theirs * 1e3, ratio, args.limit))
    return 0 if ratio <= args.limit else 1


if __name__ == "__main__":
    sys.exit(main())
