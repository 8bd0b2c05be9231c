"""A proxy that is slow to start (a loaded or swapping till) at the system's own HELLO wait
(30 s): it is never ended before that wait has run out, whatever its terminal channel's set-up
may take. Through the library and the real kiv_vm, started through a wrapper that delays it.
"""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

from desk_harness import Desk, Home, Result, close_desks, env, msg

# Each terminal id a channel of its own, in its own <terminal id>.cfg.
NULL_TID = "0000000001"     # no terminal: the proxy answers the login itself
SERIAL_TID = "0000000002"   # a serial line (a pseudo-terminal), no port detection
TCP_TID = "0000000003"      # TCP with a time-out of its own, 1 s
SILENT_TID = "0000000004"   # the proxy never starts (and never says "HELLO")

SLOW_START_S = 12

# bin/kiv_vm: waits before it starts the real proxy (kiv_vm.real beside it); for SILENT_TID it
# never does. Its third argument is the terminal id.
WRAPPER = """#!/bin/sh
case "$3" in %s) exec sleep 600;; esac
sleep %d
exec "$(dirname "$0")/kiv_vm.real" "$@"
""" % (SILENT_TID, SLOW_START_S)


class SlowStartTest(unittest.TestCase):
    def setUp(self):
        self.home = Home("real")
        self.addCleanup(self.home.remove)
        proxy = os.path.join(self.home.bin, "kiv_vm")
        os.rename(proxy, proxy + ".real")
        with open(proxy, "w") as f:
            f.write(WRAPPER)
        os.chmod(proxy, 0o755)
        self.home.set("TILL", "CP", "866")
        self.sims = []
        self.addCleanup(self.stop_sims)
        self.desks = []
        self.addCleanup(close_desks, self.desks)

    def stop_sims(self):
        for proc in self.sims:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)
            proc.stdout.close()

    def terminal(self, transport):
        """A terminal simulator that answers a login; its address (a port or the pty)."""
        scenario = self.home.path("sim_%s.json" % transport)
        with open(scenario, "w") as f:
            json.dump({"scripts": {"30": [{"send": "31"}]}}, f)
        proc = subprocess.Popen([sys.executable, env("KIV_TERMINAL_SIM"), "--transport", transport,
                                 "--scenario", scenario],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.sims.append(proc)
        return proc.stdout.readline().strip()

    def channel(self, tid, section):
        with open(self.home.path(tid.lstrip("0") + ".cfg"), "w") as f:
            f.write("[PROXY]\n" + "".join("%s=%s\n" % kv for kv in section.items()))

    def test_no_proxy_is_ended_before_the_hello_wait_has_run_out(self):
        self.channel(NULL_TID, {"TYPE": "NULL"})
        self.channel(SERIAL_TID, {"TYPE": "RS", "ADDR": self.terminal("pty")})
        self.channel(TCP_TID, {"TYPE": "IP", "ADDR": "127.0.0.1:" + self.terminal("tcp"),
                               "TO": "1000"})
        self.channel(SILENT_TID, {"TYPE": "NULL"})
        tids = [SILENT_TID, NULL_TID, SERIAL_TID, TCP_TID]
        desks = {}
        for tid in tids:
            # The system's own waits: no shortened ones.
            desk = Desk(self.home)
            self.desks.append(desk)
            self.assertEqual(desk.create(), "create ok")
            desks[tid] = desk
        started = time.monotonic()
        for tid in tids:
            desks[tid].send(Desk.do_line(msg("30", tid)))
        # The silent one first: its answer's time is then its own.
        r = Result(desks[SILENT_TID].reply(timeout=120))
        elapsed = time.monotonic() - started
        self.assertEqual((r.ret, r.out), (9, msg("5X", SILENT_TID, "XAbad final")))
        self.assertGreaterEqual(elapsed, 29.0, "ended only once the HELLO wait ran out")
        for tid in (NULL_TID, SERIAL_TID, TCP_TID):
            with self.subTest(tid=tid):
                r = Result(desks[tid].reply(timeout=120))
                self.assertEqual((r.ret, r.out), (0, msg("31", tid)))
                self.assertEqual(desks[tid].do().ret, 9)
        self.assertGreaterEqual(time.monotonic() - started, SLOW_START_S)
        self.assertEqual(self.home.log_text().count("[VeltaS] Started: "), 4, "one proxy each")
        self.assertEqual(self.home.lock_files(), [])


if __name__ == "__main__":
    unittest.main()
