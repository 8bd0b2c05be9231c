#!/usr/bin/env python3
"""kiv_vm timing against the terminal simulator answering at once (--turnaround-ms 0).

  start:  from spawning kiv_vm (as the library does: pipes, argv, <home>/bin) to "HELLO" with
          a TCP terminal, against the time the same program needs to start and exit at once
          (no arguments): the difference is what the start-up itself costs.
  relay:  the time a message spends in the proxy. The same exchanges run once through kiv_vm
          (pipe -> terminal -> pipe) and once by a client that speaks the framed link to the
          simulator directly; the difference per message is what the proxy adds.
            - round trip: a login "30" answered by "31";
            - stream: a sale whose slip has many print lines sent back to back.

Environment: KIV_VM (the program), KIV_TERMINAL_SIM (tests/peers/terminal_sim.py).
Targets: under 5 ms to "HELLO" beyond process start; under 1 ms added per relayed message.
"""

import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "proxy"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))

import vm_harness as vh  # noqa: E402
import terminal_sim as ts  # noqa: E402

RUNS = int(os.environ.get("KIV_BENCH_RUNS", "30"))
LINES = int(os.environ.get("KIV_BENCH_LINES", "200"))
TID = "0000000001"
SIM_ARGS = ["--turnaround-ms", "0"]


def ms(x):
    return "%.3f ms" % (x * 1000.0)


def summary(name, values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(len(values) * 0.9))]
    print("  %-34s median %s  p90 %s  (n=%d)" % (name, ms(statistics.median(values)), ms(p90),
                                               len(values)))
    return statistics.median(values)


class DirectClient:
    """The proxy's side of the framed link, in Python, straight to the simulator."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", int(port)))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def byte(self):
        while not self.buf:
            data = self.s.recv(65536)
            if not data:
                raise EOFError
            self.buf += data
        b = self.buf[0]
        del self.buf[0]
        return b

    def exact(self, n):
        return bytes(self.byte() for _ in range(n))

    def send(self, msg):
        self.s.sendall(bytes([ts.ENQ]))
        while self.byte() != ts.ACK:
            pass
        self.s.sendall(ts.frame_of(msg))
        while self.byte() != ts.ACK:
            pass
        self.s.sendall(bytes([ts.EOT]))

    def recv(self):
        while self.byte() != ts.ENQ:
            pass
        self.s.sendall(bytes([ts.ACK]))
        while self.byte() != ts.DLE or self.byte() != ts.STX:
            pass
        header = self.exact(14)
        data = self.exact(ts.decode_length(header[12:14]))
        self.exact(3)
        self.s.sendall(bytes([ts.ACK]))
        while self.byte() != ts.EOT:
            pass
        return header + data

    def close(self):
        self.s.close()


def start_sim(scripts):
    sim = vh.Simulator({"scripts": scripts}, "tcp", args=SIM_ARGS)
    return sim


def home_for(sim):
    section = {"TYPE": "IP", "ADDR": "127.0.0.1:%s" % sim.address}
    if os.environ.get("KIV_BENCH_TO"):
        section["TO"] = os.environ["KIV_BENCH_TO"]
    return vh.Home({"PROXY": section})


def bench_start():
    print("start to HELLO (TCP terminal)")
    sim = start_sim({"30": [{"send": "31"}]})
    home = home_for(sim)
    hello, bare = [], []
    try:
        for _ in range(RUNS):
            # Without arguments the program exits at once: its pipe end closes at exit.
            p = vh.Proxy(home, TID, argv=["{program}"])
            assert p.read_block() is None and p.eof
            bare.append(time.monotonic() - p.started)
            p.wait()
            p.close()
            p = vh.Proxy(home, TID)
            p.hello()
            hello.append(time.monotonic() - p.started)
            p.write_block(vh.message("30", TID))
            p.answers()
            p.wait()
            p.close()
    finally:
        home.remove()
        sim.stop()
    a = summary("process start and exit", bare)
    b = summary("start to HELLO", hello)
    print("  => beyond process start: %s (target < 5 ms)" % ms(b - a))


def bench_round_trip():
    print("round trip login 30 -> 31")
    sim = start_sim({"30": [{"send": "31"}]})
    home = home_for(sim)
    via, direct = [], []
    try:
        for _ in range(RUNS):
            p = vh.Proxy(home, TID)
            p.hello()
            t0 = time.monotonic()
            p.write_block(vh.message("30", TID))
            first = p.read_block()
            via.append(time.monotonic() - t0)
            assert first[:2] == b"31", first
            p.answers()
            p.wait()
            p.close()
        c = DirectClient(sim.address)
        for _ in range(RUNS):
            t0 = time.monotonic()
            c.send(vh.message("30", TID))
            assert c.recv()[:2] == b"31"
            direct.append(time.monotonic() - t0)
        c.close()
    finally:
        home.remove()
        sim.stop()
    a = summary("through kiv_vm", via)
    b = summary("direct", direct)
    print("  => added by the proxy: %s per round trip (a request and an answer)" % ms(a - b))


def bench_stream():
    print("slip of %d print lines sent back to back" % LINES)
    scripts = {"10": [{"send": "50"}, {"send": "60", "data": vh.result_data()},
                      {"send": "32", "data": "0PRINT LINE", "repeat": LINES},
                      {"send": "32", "data": "1LAST LINE"}]}
    sim = start_sim(scripts)
    home = home_for(sim)
    try:
        p = vh.Proxy(home, TID)
        p.hello()
        stamps = []
        p.write_block(vh.message("10", TID, "000000001500"))
        p.answers(on_answer=lambda b: stamps.append(time.monotonic()))
        p.wait()
        p.close()
        c = DirectClient(sim.address)
        c.send(vh.message("10", TID, "000000001500"))
        direct = []
        for _ in range(LINES + 3):
            c.recv()
            direct.append(time.monotonic())
        c.close()
    finally:
        home.remove()
        sim.stop()
    via_gaps = [b - a for a, b in zip(stamps[2:-2], stamps[3:-1])]
    direct_gaps = [b - a for a, b in zip(direct[2:-1], direct[3:])]
    a = summary("through kiv_vm, per line", via_gaps)
    b = summary("direct, per line", direct_gaps)
    print("  => added by the proxy: %s per relayed message (target < 1 ms)" % ms(a - b))


def main():
    vh.env_path("KIV_VM")
    vh.env_path("KIV_TERMINAL_SIM")
    bench_start()
    bench_round_trip()
    bench_stream()


if __name__ == "__main__":
    main()
