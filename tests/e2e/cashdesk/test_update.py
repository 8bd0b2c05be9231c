"""Update packages end to end: two cash-desk processes on two terminals; the updater is the
stand-in tests/peers/updater_standin.py, lying in the library's directory as bin/kiv_vu.

KIV_PROXY_KIND as in test_cashdesk.py.
"""

import json
import os
import subprocess
import sys
import unittest

from desk_harness import Desk, env, flock_waiters, lock_held, msg, wait_until
from test_cashdesk import DeskCase, OTHER_TID, SALE, TID

PACKAGE = "00000011.000"
OTHER_SALE = msg("10", OTHER_TID, "000000000100")


class UpdateTest(DeskCase):
    def setUp(self):
        super().setUp()
        with open(env("KIV_UPDATER"), encoding="utf-8") as f:
            lines = f.read().split("\n", 1)
        updater = os.path.join(self.home.bin, "kiv_vu")
        with open(updater, "w", encoding="utf-8") as f:
            f.write("#!" + sys.executable + "\n" + lines[1])
        os.chmod(updater, 0o755)
        self.download = self.home.path("DOWNLOAD", TID.lstrip("0"))
        os.makedirs(self.download)
        with open(os.path.join(self.download, "verslist.upd"), "w") as f:
            f.write("[LAST]\nINST = 00000010.000\nHI = %s\n" % PACKAGE)
        subprocess.run([sys.executable, env("KIV_UPDATER"), "--make-package",
                        os.path.join(self.download, PACKAGE), "--file", "payload.txt=v11"],
                       check=True)

    def updater_calls(self):
        try:
            with open(self.home.path("updater.log"), encoding="utf-8") as f:
                events = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e["call"] for e in events if "argv" in e]

    def inst(self):
        with open(os.path.join(self.download, "verslist.upd"), encoding="latin-1") as f:
            for line in f:
                key, _, value = line.partition("=")
                if key.strip() == "INST":
                    return value.strip()
        return ""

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
        with open(self.home.path("updater.json"), "w") as f:
            json.dump({"install": {"exit": 1}}, f)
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

    def test_an_updater_that_hangs_is_ended_at_its_time_limit(self):
        with open(self.home.path("updater.json"), "w") as f:
            json.dump({"unpack": {"hang": True}}, f)
        self.sale_answers()
        self.term.start()
        desk = self.desk({"KIV_TEST_WAITS": "launch=120000,unpack=1500"})
        self.run_sale(desk)
        self.assertEqual(self.updater_calls(), ["unpack"])
        self.assertTrue(os.path.exists(os.path.join(self.download, "bad-" + PACKAGE)))
        self.assertIn("[VeltaS] Ended after its time limit of 1500 ms: ", self.home.log_text())


if __name__ == "__main__":
    unittest.main()
