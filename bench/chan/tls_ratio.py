#!/usr/bin/env python3
"""Reports our TLS channel against OpenSSL's own client on libssl, measured interleaved on the
same loopback server (tests/peers/tls_echo_server.py, certificates made here with openssl):
the handshake, a 200-byte round trip on an open connection, and a handshake plus 1 MiB echoed.
Both programs run the same benchmarks (bench/chan/tls_bench_body.h), one after the other in
several rounds. Give it the two programs from an optimised build (scripts/bench.sh does all):

    cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
    cmake --build build/bench --target bench_chan_tls bench_openssl_tls
    bench/chan/tls_ratio.py build/bench/bench/chan/bench_chan_tls \
        build/bench/bench/chan/bench_openssl_tls

Targets: the handshake at most OpenSSL's (--limit); the others are shown without one.
Exits 1 when the target is missed."""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "tests", "peers", "tls_echo_server.py")
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib as bl  # noqa: E402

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


FIGURES = [("BM_TlsHandshake", "TLS 1.2 handshake (verified)", True),
           ("BM_TlsRoundTrip200", "TLS 200-byte round trip", False),
           ("BM_TlsHandshakeEcho1MiB", "TLS handshake + 1 MiB echoed", False)]


def measure(ours, theirs, limit=1.0, rounds=6, min_time=0.1, timeout=60):
    with tempfile.TemporaryDirectory() as tmp:
        ca, crt, key = make_certs(tmp)
        server = subprocess.Popen([sys.executable, SERVER, "--cert", crt, "--key", key,
                                   "--lifetime", "600"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline().split()[1])
            env = dict(os.environ, KIV_BENCH_TLS_PORT=str(port), KIV_BENCH_TLS_CA=ca)
            runs = {ours: bl.Runs(), theirs: bl.Runs()}

            def run(binary):
                runs[binary].add(bl.run_gbench(binary, repetitions=1, min_time=min_time,
                                               env=env, timeout=timeout))

            run(ours)  # warms up the server and the page cache; not counted
            runs[ours] = bl.Runs()
            bl.interleave(rounds, lambda: run(ours), lambda: run(theirs))
        finally:
            server.stdin.close()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
    rows = []
    for name, figure, targeted in FIGURES:
        a, b = runs[ours].median(name), runs[theirs].median(name)
        # The client's own CPU time: the server's is the same Python process for both.
        cpu = runs[ours].median(name, "cpu") / runs[theirs].median(name, "cpu")
        rows.append(bl.Row(figure, bl.fmt_time(a), "OpenSSL client (libssl, C API)",
                           bl.fmt_time(b), a / b, "<= %gx" % limit if targeted else "",
                           a / b <= limit if targeted else None, cpu_ratio=cpu))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("ours", help="path of bench_chan_tls")
    parser.add_argument("theirs", help="path of bench_openssl_tls")
    parser.add_argument("--limit", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=6)
    args = parser.parse_args()
    rows = measure(args.ours, args.theirs, args.limit, args.rounds)
    bl.print_table(rows)
    return 0 if bl.all_met(rows) else 1


if __name__ == "__main__":
    sys.exit(main())
