"""Connections to a host that never answers, through the library and the real kiv_vm: each
costs its channel's time-out once (the connect's two tries share it), or the connect bound
when the channel has none, so neither a sale nor eftp_destroy waits for minutes.

The silent host is tests/peers/silent_host.py: a full listener's queue on loopback, whose
connection requests the kernel drops.
"""

import os
import sys
import time
import unittest

from desk_harness import Desk, Home, close_desks, msg

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
from silent_host import SilentHost  # noqa: E402

TID = "0001234567"
SALE = msg("10", TID, "000000000100")


class ConnectWaitTest(unittest.TestCase):
    def setUp(self):
        self.home = Home("real")
        self.addCleanup(self.home.remove)
        self.host = SilentHost()
        self.addCleanup(self.host.close)
        if not self.host.silent():
            self.skipTest("the kernel answered the full listener's queue")
        self.desks = []
        self.addCleanup(close_desks, self.desks)

    def desk(self, waits):
        desk = Desk(self.home, {"KIV_TEST_WAITS": waits})
        self.desks.append(desk)
        self.assertEqual(desk.create(), "create ok")
        return desk

    def test_destroy_waits_for_a_proxy_in_its_connect_no_longer_than_the_connect(self):
        # The terminal channel has no TO; the library stops waiting for HELLO long before the
        # proxy's connect ends, and eftp_destroy then waits for the proxy.
        self.home.set("PROXY", "ADDR", self.host.addr)
        desk = self.desk("hello=300,connect=2000")
        started = time.monotonic()
        r = desk.do(SALE)
        self.assertEqual(r.ret, 9, r)
        self.assertEqual(desk.command("destroy", timeout=100), "destroyed")
        self.assertLess(time.monotonic() - started, 6.0, "not the kernel's minutes")
        self.assertEqual(self.home.lock_files(), [])

    def test_a_request_again_waits_for_the_proxy_still_connecting(self):
        # The terminal channel's set-up (a connect with TO 2500 ms) takes longer than the
        # HELLO wait: the cash desk that sends its sale again after each "XL" still reaches
        # the one proxy, which tells it that the terminal cannot be reached.
        self.home.set("PROXY", "ADDR", self.host.addr)
        self.home.set("PROXY", "TO", "2500")
        self.home.set("TILL", "CP", "866")
        desk = self.desk("hello=700")
        lost = msg("5X", TID, "XLnot recv resp")
        deadline = time.monotonic() + 60
        tries = 1
        r = desk.do(SALE)
        while r.out == lost and time.monotonic() < deadline:
            r = desk.do(SALE)
            tries += 1
        self.assertEqual((r.ret, r.out[:12], r.out[14:16]), (0, b"5X" + TID.encode(), b"M1"), r)
        self.assertGreater(tries, 1, "the set-up outlasted a HELLO wait")
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, msg("5X", TID, "XAbad final")))
        self.assertEqual(self.home.log_text().count("[VeltaS] Started: "), 1, "one proxy")
        self.assertEqual(desk.destroy(), "destroyed")
        self.assertEqual(self.home.lock_files(), [])

    def test_silent_authorisation_host_answers_the_sale_within_its_time_out(self):
        self.home.set("PROXY", "TYPE", "NULL")
        self.home.sections["PROXY"].pop("ADDR", None)
        self.home.sections["AUTH"] = {"TYPE": "IP", "ADDR": self.host.addr, "TO": "4000"}
        self.home.write_cfg()
        self.home.set("TILL", "CP", "866")
        desk = self.desk("answer=20000")
        started = time.monotonic()
        r = desk.do(SALE)
        elapsed = time.monotonic() - started
        self.assertEqual((r.ret, r.out[:12], r.out[14:16]), (0, b"5X" + TID.encode(), b"M4"), r)
        # A time-out long beside what starting the proxy can take on a loaded machine, so that
        # one time-out (4 s) and two (8 s: the proxy's hold "55" would come first, at 5 s)
        # stay apart.
        self.assertGreaterEqual(elapsed, 3.9)
        self.assertLess(elapsed, 7.0, "two tries of the whole time-out each: 8 s")
        while r.ret == 0:
            r = desk.do()
        self.assertEqual(desk.destroy(), "destroyed")
        self.assertIn("[VeltaM::Channel] no connection to %s: timed out, no answer within "
                      "4000 ms" % self.host.addr, self.home.log_text())


if __name__ == "__main__":
    unittest.main()
