"""Update packages end to end: two cash-desk processes on two terminals; the updater is the
stand-in tests/peers/updater_standin.py, lying in the library's directory as bin/kiv_vu.

KIV_PROXY_KIND as in test_cashdesk.py.
"""

import fcntl
import os
import time
import unittest

from desk_harness import (Desk, Result, Updater, flock_waiters, lock_held, msg, update_list,
                          wait_until)
from test_cashdesk import DeskCase, OTHER_TID, SALE, TID

PACKAGE = "00000011.000"
OTHER_SALE = msg("10", OTHER_TID, "000000000100")


class UpdateTest(DeskCase):
    def setUp(self):
        super().setUp()
        self.updater = Updater(self.home)
        self.download = self.home.path("DOWNLOAD", TID.lstrip("0"))
        os.makedirs(self.download)
        with open(os.path.join(self.download, "verslist.upd"), "w") as f:
            f.write("[LAST]\nINST = 00000010.000\nHI = %s\n" % PACKAGE)
        self.updater.make_package(os.path.join(self.download, PACKAGE), {"payload.txt": "v11"})

    def updater_calls(self):
        return self.updater.calls()

    def inst(self):
        return update_list(self.download).get("LAST", {}).get("INST", "")

    def test_update_waits_for_the_other_terminals_operation_installs_and_both_go_on(self):
        self.sale_answers()
        self.term.start(tids=(TID, OTHER_TID))
        # The update's wait for the other terminal is not bounded by the launch window; the
        # window still bounds the start over after the installation.
        other, updated = self.desk(), self.desk({"KIV_TEST_WAITS": "launch=120000"})
        self.assertEqual(other.do(OTHER_SALE).out, msg("50", OTHER_TID))
        other_lock = self.home.path("cid" + OTHER_TID.lstrip("0") + ".lck")
        self.assertTrue(lock_held(other_lock))

        updated.send(Desk.do_line(SALE))
        self.assertTrue(wait_until(lambda: updated.proc.pid in flock_waiters(other_lock)),
                        "the update waits for the other terminal's operation")
        self.assertFalse(updated.replied_within(0))
        self.assertEqual(self.updater_calls(), [], "nothing is installed meanwhile")

        for ret in (0, 0, 9):
            self.assertEqual(other.do().ret, ret)
        reply = updated.reply()
        self.assertTrue(reply.startswith("ret=0 out=" + msg("50", TID).hex()), reply)
        self.assertEqual(self.updater_calls(), ["unpack", "install"])
        self.assertEqual(self.inst(), PACKAGE)
        self.assertFalse(os.path.exists(os.path.join(self.download, PACKAGE)))
        self.assertTrue(wait_until(lambda: self.home.read("payload.txt") == "v11"))
        for ret in (0, 0, 9):
            self.assertEqual(updated.do().ret, ret)

        # Both go on, and nothing is installed twice.
        self.run_sale(other, OTHER_SALE, OTHER_TID)
        self.run_sale(updated)
        self.assertEqual(self.updater_calls(), ["unpack", "install"])
        self.assertTrue(wait_until(lambda: self.home.lock_files() == []), self.home.lock_files())

    def test_a_package_that_cannot_be_installed_does_not_keep_the_sale_from_running(self):
        self.updater.faults({"install": {"exit": 1}})
        self.sale_answers()
        self.term.start()
        desk = self.desk({"KIV_TEST_WAITS": "launch=120000"})
        self.run_sale(desk)
        self.assertEqual(self.updater_calls(), ["unpack", "install"])
        self.assertTrue(os.path.exists(os.path.join(self.download, "bad-" + PACKAGE)))
        # Nothing newer waits: the list moves on past the package set aside.
        self.assertEqual(self.inst(), PACKAGE)
        self.run_sale(desk)
        self.assertEqual(self.updater_calls(), ["unpack", "install"], "set aside: not tried again")

    def hangs_until_the_limit(self, limit_ms):
        self.updater.faults({"unpack": {"hang": True}})
        self.sale_answers()
        self.term.start()
        desk = self.desk({"KIV_TEST_WAITS": "launch=120000,unpack=%d" % limit_ms})
        self.run_sale(desk)
        self.assertEqual(self.updater_calls(), ["unpack"])
        self.assertTrue(os.path.exists(os.path.join(self.download, "bad-" + PACKAGE)))
        self.assertIn("[VeltaS] Ended after its time limit of %d ms: " % limit_ms,
                      self.home.log_text())

    def test_an_updater_that_hangs_is_ended_at_its_time_limit(self):
        self.hangs_until_the_limit(1500)

    def test_an_updater_ended_before_it_has_started_counts_as_called(self):
        # Ended long before its interpreter has started: the stand-in writes no record, as
        # may happen at the longer limit on a loaded machine.
        self.hangs_until_the_limit(1)

    def test_an_installation_that_never_begins_is_set_aside_and_the_next_sale_runs(self):
        # The updater answers 3, but no installer ever takes updtlock.lck.
        self.updater.faults({"install": {"no_lock": True}})
        self.sale_answers()
        self.term.start()
        desk = self.desk({"KIV_TEST_WAITS": "launch=1500"})
        r = desk.do(SALE)
        self.assertEqual(r.out[:2], b"5X", r)
        self.assertIn(b"X8", r.out, "the window closed while the library waited for it")
        self.assertTrue(os.path.exists(os.path.join(self.download, "bad-" + PACKAGE)))
        self.assertIn("[VeltaS] Not seen installing: " + PACKAGE, self.home.log_text())
        self.run_sale(desk)
        self.assertEqual(self.updater_calls(), ["unpack", "install"], "set aside: not tried again")

    def test_a_lock_held_elsewhere_fails_the_operation_when_the_launch_window_closes(self):
        os.remove(os.path.join(self.download, PACKAGE))
        self.sale_answers()
        self.term.start()
        desk = self.desk({"KIV_TEST_WAITS": "launch=1000"})
        for name in ("updtlock.lck", "mainlock.lck"):
            # Another process (a hung installation, say) keeps the lock.
            fd = os.open(self.home.path(name), os.O_RDWR | os.O_CREAT, 0o660)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                started = time.monotonic()
                desk.send(Desk.do_line(SALE))
                r = Result(desk.reply(name, timeout=60))
                self.assertGreaterEqual(time.monotonic() - started, 0.9)
                self.assertEqual(r.out[:2], b"5X", r)
                self.assertIn(b"X8", r.out)
                self.assertIn("[VeltaS] No lock within 1000 ms: %s: still held by another holder"
                              % self.home.path(name), self.home.log_text())
            finally:
                os.close(fd)
            # Once the lock is free the next sale runs.
            self.run_sale(desk)

if __name__ == "__main__":
    unittest.main()
