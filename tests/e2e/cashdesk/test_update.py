"""Update packages end to end: two cash-desk processes on two terminals; the updater is the
stand-in tests/peers/updater_standin.py, lying in the library's directory as bin/kiv_vu.

KIV_PROXY_KIND as in test_cashdesk.py.
"""

import fcntl
import os
import stat
import time
import unittest

from desk_harness import Desk, Result, Updater, lock_held, msg, update_list, wait_until
from test_cashdesk import DeskCase, OTHER_SALE, OTHER_TID, SALE, TID

PACKAGE = "00000011.000"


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

    def next_package(self, package, payload):
        """package waits next, after the one installed: HI is raised to it."""
        with open(os.path.join(self.download, "verslist.upd"), "w") as f:
            f.write("[LAST]\nINST = %s\nHI = %s\n" % (self.inst(), package))
        self.updater.make_package(os.path.join(self.download, package), {"payload.txt": payload})

    def test_update_is_left_while_another_terminal_works_and_installed_when_none_does(self):
        self.sale_answers()
        self.term.start(tids=(TID, OTHER_TID))
        # The window bounds the start over after the installation: long enough here.
        other, updated = self.desk(), self.desk({"KIV_TEST_WAITS": "launch=120000"})
        self.assertEqual(other.do(OTHER_SALE).out, msg("50", OTHER_TID))
        other_lock = self.home.path("cid" + OTHER_TID.lstrip("0") + ".lck")
        self.assertTrue(lock_held(other_lock))

        # Another terminal works: the package waits for a later launch, this sale runs at once.
        updated.send(Desk.do_line(SALE))
        self.assertTrue(updated.replied_within(60), "the sale waits for the other terminal")
        reply = updated.reply()
        self.assertTrue(reply.startswith("ret=0 out=" + msg("50", TID).hex()), reply)
        self.assertEqual(self.updater_calls(), [], "nothing is installed meanwhile")
        self.assertEqual(self.inst(), "00000010.000")
        self.assertTrue(os.path.exists(os.path.join(self.download, PACKAGE)))
        self.assertIn("[VeltaS] Update left for a later launch: 1 terminal lock(s) held: "
                      + os.path.join(self.download, PACKAGE), self.home.log_text())
        for ret in (0, 0, 9):
            self.assertEqual(updated.do().ret, ret)
        for ret in (0, 0, 9):
            self.assertEqual(other.do().ret, ret)

        # No other operation runs: the next launch installs it first.
        self.run_sale(updated)
        self.assertEqual(self.updater_calls(), ["unpack", "install"])
        self.assertEqual(self.inst(), PACKAGE)
        self.assertFalse(os.path.exists(os.path.join(self.download, PACKAGE)))
        self.assertTrue(wait_until(lambda: self.home.read("payload.txt") == "v11"))

        # Both go on, and nothing is installed twice.
        self.run_sale(other, OTHER_SALE, OTHER_TID)
        self.run_sale(updated)
        self.assertEqual(self.updater_calls(), ["unpack", "install"])
        self.assertTrue(wait_until(lambda: self.home.lock_files() == []), self.home.lock_files())

    def test_an_updater_that_takes_its_lock_late_or_briefly_is_seen_installing(self):
        # The unpacking outlasts the launch window; the updater answers 3 and takes
        # updtlock.lck 1.2 s or 3 s later (letting it go at once), or takes and lets it go
        # before it answers.
        cases = [{"exit_early": True, "lock_delay_ms": 1200},
                 {"exit_early": True, "lock_delay_ms": 3000, "brief": True},
                 {"answer_after_release": True}]
        self.sale_answers()
        self.term.start()
        for n, install in enumerate(cases):
            with self.subTest(install=install):
                package = "000000%02X.000" % (0x11 + n)
                if n > 0:
                    self.next_package(package, "v%d" % n)
                calls = len(self.updater.events())
                self.updater.faults({"unpack": {"sleep_ms": 1600}, "install": install})
                desk = self.desk({"KIV_TEST_WAITS": "launch=1500"})
                r = desk.do(SALE)
                # The operation that handed over fails once, its window long closed.
                self.assertEqual((r.ret, r.out[:2]), (9, b"5X"), r)
                self.assertIn(b"X8", r.out)
                self.assertEqual(self.inst(), package)
                self.assertFalse(os.path.exists(os.path.join(self.download, package)))
                self.assertFalse(os.path.exists(os.path.join(self.download, "bad-" + package)))
                self.assertIn("[VeltaS] Installed: %s; Removed: " % package,
                              self.home.log_text())
                self.assertNotIn("Not seen installing", self.home.log_text())
                self.assertTrue(wait_until(
                    lambda: self.home.read("payload.txt") == ("v11" if n == 0 else "v%d" % n)))
                self.assertEqual(self.updater.recorded_calls(calls), ["unpack", "install"])
                self.assertTrue(wait_until(lambda: not lock_held(self.home.path("updtlock.lck"))))
                self.run_sale(desk)

    def test_a_desk_that_ignores_sigchld_gets_its_update(self):
        self.sale_answers()
        self.term.start()
        for n, disposition in enumerate(("ignore", "nocldwait")):
            with self.subTest(sigchld=disposition):
                package = "000000%02X.000" % (0x11 + n)
                if n > 0:
                    self.next_package(package, "v%d" % n)
                calls = len(self.updater.events())
                desk = self.desk({"KIV_TEST_WAITS": "launch=120000"})
                self.assertEqual(desk.sigchld(disposition), "sigchld set")
                self.run_sale(desk)
                self.assertEqual(self.updater.recorded_calls(calls), ["unpack", "install"])
                self.assertEqual(self.inst(), package)
                self.assertFalse(os.path.exists(os.path.join(self.download, package)))
                self.assertTrue(wait_until(
                    lambda: self.home.read("payload.txt") == ("v11" if n == 0 else "v%d" % n)))
                self.assertNotIn("Exit status unknown", self.home.log_text())

    def test_the_work_directory_is_shared_with_the_group_only_whatever_the_umask(self):
        # The installation fails: the work directory stays to be looked at.
        self.updater.faults({"install": {"exit": 1}})
        self.sale_answers()
        self.term.start()
        if os.geteuid() == 0:
            # A group of the home that is not the desk's own.
            os.chown(self.home.dir, -1, 1)
        old = os.umask(0)
        try:
            desk = self.desk({"KIV_TEST_WAITS": "launch=120000"})
        finally:
            os.umask(old)
        self.run_sale(desk)
        self.assertEqual(self.updater_calls(), ["unpack", "install"])
        work = os.stat(self.home.path("UPDATE_T"))
        self.assertEqual(stat.S_IMODE(work.st_mode) & ~stat.S_ISGID, 0o775)
        self.assertEqual(work.st_gid, os.stat(self.home.dir).st_gid)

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
        desk = self.desk({"KIV_TEST_WAITS": "launch=1500,handover=2000"})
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
