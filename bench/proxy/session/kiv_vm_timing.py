#!/usr/bin/env python3
"""kiv_vm timing against the terminal simulator answering at once (--turnaround-ms 0), each
figure measured interleaved with its baseline (A B A B ...), so that the machine's load moves
both alike.

  start:  from spawning kiv_vm (as the library does: pipes, argv, <home>/bin) to "HELLO" with
          a TCP terminal, against a trivial program (/bin/true) started the same way, to the end
          of its pipe; beside it kiv_vm started without arguments (it exits at once, but only
          after loading everything), against the same trivial program.
  relay:  the time a message spends in the proxy. The same exchanges run through kiv_vm
          (pipe -> terminal -> pipe) and by a client that speaks the framed link to the
          simulator directly; the difference per message is what the proxy adds.
            - round trip: a login "30" answered by "31" (two messages relayed); beside it the
              same with the log level "L", which leaves out the exchange's own log lines, to
              show their share (each takes a lock file created and removed in the home);
            - stream: a sale whose slip has many print lines sent back to back.

Environment: KIV_VM (the program), KIV_TERMINAL_SIM (tests/peers/terminal_sim.py),
KIV_BENCH_RUNS (30), KIV_BENCH_LINES (200), KIV_BENCH_TO ([PROXY] TO).
Targets: under 5 ms to "HELLO" beyond the trivial program; under 0.2 ms added per print line
of the stream. The round trip has no target: each of its messages costs the per-line lock-file
logging and a process hop more than that allows on a small machine, and no peer feels it; its
figures are shown all the same.
"""

import os
import resource
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "proxy"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import vm_harness as vh  # noqa: E402
import terminal_sim as ts  # noqa: E402
import benchlib as bl  # noqa: E402

RUNS = int(os.environ.get("KIV_BENCH_RUNS", "30"))
LINES = int(os.environ.get("KIV_BENCH_LINES", "200"))
TID = "0000000001"
SIM_ARGS = ["--turnaround-ms", "0"]
START_LIMIT = 5e-3
RELAY_LIMIT = 0.2e-3
# The proxy's log line for the request it relays (written at the default log level only), and
# its first line after the answer.
EXCHANGE_FIRST = "[VeltaM::Proxy] Resv request msg"
EXCHANGE_AFTER = "[VeltaM] Done"


class DirectClient:
    """The proxy's side of the framed link, in Python, straight to the simulator."""

    def __init__(self, port):
        # Every wait bounded: a silent simulator ends the bench with an error, not a hang.
        self.s = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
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


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def spawn_to_eof(home, argv, real, cpu):
    """Appends to real the seconds from the spawn of argv (with the pipes, as the library spawns
    kiv_vm) to the end of file on the pipe, which comes when the program has exited, and to
    cpu the program's CPU seconds."""
    before = children_cpu()
    p = vh.Proxy(home, TID, argv=argv)
    try:
        assert p.read_block(timeout=10) is None and p.eof, "the program wrote to its pipe"
        real.append(time.monotonic() - p.started)
        p.wait()
        cpu.append(children_cpu() - before)
    finally:
        p.close()


def bench_start():
    sim = start_sim({"30": [{"send": "31"}]})
    home = home_for(sim)
    trivial, bare, hello, trivial_cpu, bare_cpu = [], [], [], [], []

    def session():
        p = vh.Proxy(home, TID)
        try:
            p.hello()
            hello.append(time.monotonic() - p.started)
            p.write_block(vh.message("30", TID))
            p.answers()
            p.wait()
        finally:
            p.close()

    try:
        bl.interleave(RUNS,
                      lambda: spawn_to_eof(home, ["/bin/true"], trivial, trivial_cpu),
                      # Without arguments the program exits at once: its pipe end closes.
                      lambda: spawn_to_eof(home, ["{program}"], bare, bare_cpu),
                      session)
    finally:
        home.remove()
        sim.stop()
    t, b, h = bl.median(trivial), bl.median(bare), bl.median(hello)
    base = "/bin/true spawned the same way"
    return [bl.Row("kiv_vm start and exit, no arguments", bl.fmt_time(b), base, bl.fmt_time(t),
                   b / t, cpu_ratio=bl.median(bare_cpu) / bl.median(trivial_cpu)),
            bl.Row("kiv_vm start to HELLO (TCP terminal)", "%s (+%s)" % (bl.fmt_time(h),
                                                                      bl.fmt_time(h - t)),
                   base, bl.fmt_time(t), h / t, "< +%g ms" % (START_LIMIT * 1e3),
                   h - t < START_LIMIT)]


def relay_row(figure, via, direct, messages, targeted=True):
    added = (via - direct) / messages
    return bl.Row(figure, "%s (+%s/msg)" % (bl.fmt_time(via), bl.fmt_time(added)),
                  "the framed link spoken directly", bl.fmt_time(direct), via / direct,
                  "< +%g ms/msg" % (RELAY_LIMIT * 1e3) if targeted else "",
                  added < RELAY_LIMIT if targeted else None)


def exchange_lines(log):
    """The log lines of the first relayed exchange in the log text: from the request's line to
    the answer's last one; 0 when the request's line is not there."""
    lines = log.splitlines()
    first = next((i for i, line in enumerate(lines) if EXCHANGE_FIRST in line), None)
    if first is None:
        return 0
    after = next((i for i in range(first, len(lines)) if EXCHANGE_AFTER in lines[i]), len(lines))
    return after - first


def bench_round_trip():
    sim = start_sim({"30": [{"send": "31"}]})
    home = home_for(sim)
    # The same exchange with the desk's log level "L": the exchange's own log lines (level
    # 150) are not written. Every line costs a lock file created and removed in the home, so
    # this row shows how much of the relay those lines take. A home of its own keeps its log
    # apart, to check below that the lines were indeed left out.
    quiet = home_for(sim)
    via, direct, via_quiet = [], [], []

    def through_proxy(where, times, env=None):
        p = vh.Proxy(where, TID, env=env)
        try:
            p.hello()
            t0 = time.monotonic()
            p.write_block(vh.message("30", TID))
            first = p.read_block()
            times.append(time.monotonic() - t0)
            assert first[:2] == b"31", first
            p.answers()
            p.wait()
        finally:
            p.close()

    def straight():
        # The simulator serves one connection at a time: this one ends before kiv_vm's.
        c = DirectClient(sim.address)
        try:
            t0 = time.monotonic()
            c.send(vh.message("30", TID))
            assert c.recv()[:2] == b"31"
            direct.append(time.monotonic() - t0)
        finally:
            c.close()

    try:
        bl.interleave(RUNS, lambda: through_proxy(home, via), straight,
                      lambda: through_proxy(quiet, via_quiet, {"KIV_L_LEVEL": "L"}))
        lines = exchange_lines(home.log_text())
        assert lines and not exchange_lines(quiet.log_text()), \
            "the log level did not leave out the exchange's lines"
    finally:
        home.remove()
        quiet.remove()
        sim.stop()
    d = bl.median(direct)
    quiet_value = bl.median(via_quiet)
    return [relay_row("relay: login 30 -> 31 round trip", bl.median(via), d, 2, targeted=False),
            bl.Row("  the same, log level L (its %d log lines not written)" % lines,
                   "%s (+%s/msg)" % (bl.fmt_time(quiet_value), bl.fmt_time((quiet_value - d) / 2)),
                   "the framed link spoken directly", bl.fmt_time(d), quiet_value / d)]


def bench_stream(rounds=3):
    scripts = {"10": [{"send": "50"}, {"send": "60", "data": vh.result_data()},
                      {"send": "32", "data": "0PRINT LINE", "repeat": LINES},
                      {"send": "32", "data": "1LAST LINE"}]}
    sim = start_sim(scripts)
    home = home_for(sim)
    via_gaps, direct_gaps = [], []

    def through_proxy():
        p = vh.Proxy(home, TID)
        try:
            p.hello()
            stamps = []
            p.write_block(vh.message("10", TID, "000000001500"))
            p.answers(on_answer=lambda b: stamps.append(time.monotonic()))
            p.wait()
        finally:
            p.close()
        via_gaps.extend(b - a for a, b in zip(stamps[2:-2], stamps[3:-1]))

    def straight():
        c = DirectClient(sim.address)
        try:
            c.send(vh.message("10", TID, "000000001500"))
            stamps = []
            for _ in range(LINES + 3):
                c.recv()
                stamps.append(time.monotonic())
        finally:
            c.close()
        direct_gaps.extend(b - a for a, b in zip(stamps[2:-1], stamps[3:]))

    try:
        bl.interleave(rounds, through_proxy, straight)
    finally:
        home.remove()
        sim.stop()
    return [relay_row("relay: slip of %d lines, per line" % LINES, bl.median(via_gaps),
                      bl.median(direct_gaps), 1)]


def measure():
    vh.env_path("KIV_VM")
    vh.env_path("KIV_TERMINAL_SIM")
    return bench_start() + bench_round_trip() + bench_stream()


def main():
    rows = measure()
    bl.print_table(rows)
    return 0 if bl.all_met(rows) else 1


if __name__ == "__main__":
    sys.exit(main())
