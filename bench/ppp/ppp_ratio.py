#!/usr/bin/env python3
"""The PPP channel's cost against plain TCP, measured interleaved in one run.

A login round trip ("30" answered by "31", bare format) to the terminal simulator over the
PPP channel (the PPP peer plays the terminal in a network namespace of its own, the
simulator listens there on port 4001) against the same to the same simulator over a TCP
channel on the loopback. The fixed costs of PPP are shown apart: the set-up of the channel
(handshake, 100 ms of discarded input, 300 ms after IPCP, the connection to the terminal's
port) once per operation. Then the endpoint's CPU while the session waits (LocTmPpp 1 ms)
and after data flow (50 ms), as a share of one core, beside the TCP process's own share in
the same windows.

Needs root (a network namespace and a TUN device). Give it the ppp_probe program:

    bench/ppp/ppp_ratio.py build/test/tests/units/ppp/ppp_probe [--rounds 30] [--idle 5]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "..", "tests", "peers")
sys.path.insert(0, PEERS)
from line_process import LineProcess  # noqa: E402

LOGIN = (b"30" + b"0000000001" + b"00").hex()
ANSWER_LEN = 14


def cpu_share(probe, seconds):
    a = int(probe.ask("cpu").split()[1])
    time.sleep(seconds)
    b = int(probe.ask("cpu").split()[1])
    return (b - a) / (seconds * 1000.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--idle", type=float, default=5.0)
    opts = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="ppp_bench_")
    scenario = os.path.join(tmp, "scenario.json")
    with open(scenario, "w") as f:
        json.dump({"format": "bare", "scripts": {"30": [{"send": "31"}]}}, f)
    sim_args = [sys.executable, os.path.join(PEERS, "terminal_sim.py"), "--transport", "tcp",
                "--format", "bare", "--turnaround-ms", "0", "--scenario", scenario]

    peer = LineProcess([sys.executable, os.path.join(PEERS, "ppp_peer.py")])
    first = peer.expect("", 20)
    if not first.startswith("PTY "):
        sys.exit("the PPP peer could not start: " + first)
    peer.ask("run " + " ".join(sim_args + ["--host", "0.0.0.0", "--port", "4001"]))
    tcp_sim = subprocess.Popen(sim_args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    tcp_port = tcp_sim.stdout.readline().decode().strip()
    try:
        ppp = LineProcess([opts.probe, "--mode", "chan", "--addr", first[4:], "--to", "15000"])
        ppp_setup = int(ppp.expect("INIT", 30).split()[2])
        tcp = LineProcess([opts.probe, "--mode", "chan", "--type", "IP",
                           "--addr", "127.0.0.1:" + tcp_port, "--to", "5000"])
        tcp_setup = int(tcp.expect("INIT", 30).split()[2])
        results = {}
        for pause in (1, 50):
            ppp.ask("loctm %d" % pause)
            rt_ppp, rt_tcp = [], []
            for _ in range(opts.rounds):
                for probe, out in ((ppp, rt_ppp), (tcp, rt_tcp)):
                    r = probe.ask("rt %s %d 5000" % (LOGIN, ANSWER_LEN)).split()
                    if r[2] != "ok":
                        sys.exit("a login round trip got no answer")
                    out.append(int(r[1]) / 1000.0)
            results[pause] = (statistics.median(rt_ppp), statistics.median(rt_tcp))
        cpu = {}
        for pause in (1, 50):
            ppp.ask("loctm %d" % pause)
            cpu[pause] = (cpu_share(ppp, opts.idle), cpu_share(tcp, opts.idle))
        print("fixed cost per operation: PPP channel set-up %d ms (of which 100 ms discarded "
              "input and 300 ms after IPCP by design), TCP set-up %d ms" % (ppp_setup, tcp_setup))
        for pause, (p, t) in results.items():
            print("login round trip, LocTmPpp %2d ms: PPP %.2f ms, TCP %.2f ms, ratio %.1f"
                  % (pause, p, t, p / t if t > 0 else float("inf")))
        for pause, (p, t) in cpu.items():
            print("endpoint CPU while idle, LocTmPpp %2d ms: %.2f%% of one core (target %s); "
                  "TCP process %.2f%%" % (pause, p * 100, "< 2%" if pause == 1 else "< 1%", t * 100))
        ok = cpu[1][0] < 0.02 and cpu[50][0] < 0.01
        ppp.close()
        tcp.close()
        sys.exit(0 if ok else 1)
    finally:
        peer.close()
        tcp_sim.terminate()
        tcp_sim.wait()


if __name__ == "__main__":
    main()
