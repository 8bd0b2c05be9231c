"""Tests of updater_standin.py, run as the cash-desk library runs it: <home>/bin/kiv_vu."""
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from updater_standin import lock_held

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "updater_standin.py")


def wait_until(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


class UpdaterCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kiv_vu_test_")
        os.mkdir(self.path("bin"))
        self.vu = self.path("bin", "kiv_vu")
        self.install_standin(self.vu)
        self.work = self.path("UPDATE_T") + "/"
        os.mkdir(self.work)

    def tearDown(self):
        # An installer told to hold its lock is let go before the home disappears.
        with open(self.path("release"), "w"):
            pass
        wait_until(lambda: not lock_held(self.path("updtlock.lck")), 30)
        shutil.rmtree(self.home, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def install_standin(self, target, marker=""):
        with open(STANDIN, encoding="utf-8") as f:
            lines = f.read().split("\n", 1)
        with open(target, "w", encoding="utf-8") as f:
            f.write("#!" + sys.executable + "\n" + lines[1] + marker)
        os.chmod(target, 0o755)

    def control(self, ctl):
        with open(self.path("updater.json"), "w") as f:
            json.dump(ctl, f)

    def package(self, *args):
        out = self.path("DOWNLOAD", "0000001a.001")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        subprocess.run([sys.executable, STANDIN, "--make-package", out] + list(args), check=True)
        return out

    def call(self, *args, program=None, timeout=60):
        return subprocess.run([program or self.vu] + list(args), timeout=timeout,
                              stdout=subprocess.DEVNULL).returncode

    def log(self):
        try:
            with open(self.path("updater.log"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []


class UnpackTest(UpdaterCase):
    def test_unpacks_into_the_work_directory_and_answers_two(self):
        pkg = self.package("--file", "installed.txt=v2", "--file", "sub/dir/a.cfg=x=1")
        self.assertEqual(self.call(pkg, self.work), 2)
        with open(os.path.join(self.work, "sub", "dir", "a.cfg")) as f:
            self.assertEqual(f.read(), "x=1")
        self.assertEqual([(e["call"], e.get("exit")) for e in self.log()],
                         [("unpack", None), ("unpack", 2)])

    def test_hostile_entries_are_refused(self):
        for name in ("../escape.txt", "/abs.txt", "a/../../b.txt"):
            with self.subTest(name=name):
                pkg = self.package("--entry", name + "=x")
                self.assertEqual(self.call(pkg, self.work), 1)
                self.assertFalse(os.path.exists(self.path("escape.txt")))
                self.assertEqual(os.listdir(self.work), [])

    def test_a_file_that_is_no_archive_is_refused(self):
        os.makedirs(self.path("DOWNLOAD"))
        bad = self.path("DOWNLOAD", "00000011.000")
        with open(bad, "wb") as f:
            f.write(b"not a zip")
        self.assertEqual(self.call(bad, self.work), 1)


class CheckTest(UpdaterCase):
    def test_new_updater_in_the_work_directory_answers_zero_and_reads_the_homes_control(self):
        os.makedirs(self.path("UPDATE_T", "BIN"))
        new = self.path("UPDATE_T", "BIN", "kiv_vu")
        self.install_standin(new)
        self.assertEqual(self.call(program=new), 0)
        self.control({"check": {"exit": 5}})
        self.assertEqual(self.call(program=new), 5)
        self.assertEqual([e["call"] for e in self.log() if "exit" in e], ["check", "check"])

    def test_unknown_command_line(self):
        self.assertEqual(self.call("a", "b", "c"), 64)


class InstallTest(UpdaterCase):
    def test_installs_while_holding_the_update_lock_in_the_lock_file_format(self):
        pkg = self.package("--file", "installed.txt=v2", "--updater", self.vu)
        self.assertEqual(self.call(pkg, self.work), 2)
        self.control({"hold_file": "release"})
        self.assertEqual(self.call(self.work, self.home + "/"), 3)
        lock = self.path("updtlock.lck")
        self.assertTrue(lock_held(lock), "the lock is held when the call has answered 3")
        with open(lock, "rb") as f:
            pid, fd = f.read().split(b"\r\n")
        installer = [e for e in self.log() if e["call"] == "installer"]
        self.assertEqual(int(pid), installer[0]["pid"])
        self.assertTrue(os.path.exists("/proc/%d/fd/%d" % (int(pid), int(fd))))
        self.assertTrue(wait_until(lambda: any(e.get("event") == "installed" for e in self.log())))
        with open(self.path("installed.txt")) as f:
            self.assertEqual(f.read(), "v2")
        self.assertFalse(os.path.exists(self.path("BIN")), "BIN/ is the updater's, not installed")
        self.assertTrue(lock_held(lock))
        with open(self.path("release"), "w"):
            pass
        self.assertTrue(wait_until(lambda: not os.path.exists(lock)))
        self.assertFalse(os.path.exists(self.work))

    def test_quick_installation_keeps_the_lock_while_the_main_lock_is_held(self):
        pkg = self.package("--file", "x.txt=1")
        self.assertEqual(self.call(pkg, self.work), 2)
        main = os.open(self.path("mainlock.lck"), os.O_WRONLY | os.O_CREAT, 0o600)
        fcntl.flock(main, fcntl.LOCK_EX)
        self.assertEqual(self.call(self.work, self.home), 3)
        self.assertTrue(wait_until(lambda: any(e.get("event") == "installed" for e in self.log())))
        lock = self.path("updtlock.lck")
        self.assertTrue(lock_held(lock), "installed, yet held while the hand-over is not done")
        os.unlink(self.path("mainlock.lck"))
        os.close(main)
        self.assertTrue(wait_until(lambda: not os.path.exists(lock)))

    def test_installer_keeps_none_of_the_callers_descriptors(self):
        pkg = self.package("--file", "x.txt=1")
        self.assertEqual(self.call(pkg, self.work), 2)
        self.control({"hold_file": "release"})
        r, w = os.pipe()
        os.set_inheritable(w, True)
        proc = subprocess.run([self.vu, self.work, self.home], pass_fds=(w,), timeout=60)
        os.close(w)
        self.assertEqual(proc.returncode, 3)
        # Every write end is closed once the call has answered: the installer holds none.
        self.assertEqual(os.read(r, 1), b"")
        os.close(r)


class FaultTest(UpdaterCase):
    def setUp(self):
        super().setUp()
        self.pkg = self.package("--file", "installed.txt=v2")

    def test_exit_codes_on_command_for_the_first_calls_only(self):
        self.control({"unpack": [{"exit": 7}, None, {"exit": 9}]})
        self.assertEqual(self.call(self.pkg, self.work), 7)
        self.assertEqual(self.call(self.pkg, self.work), 2)
        self.assertEqual(self.call(self.pkg, self.work), 9)
        self.assertEqual(self.call(self.pkg, self.work), 2)

    def test_crash(self):
        self.control({"install": {"crash": True}})
        self.assertEqual(self.call(self.work, self.home), -9)
        self.assertFalse(os.path.exists(self.path("updtlock.lck")))

    def test_hang(self):
        self.control({"unpack": {"hang": True}})
        proc = subprocess.Popen([self.vu, self.pkg, self.work])
        self.assertTrue(wait_until(lambda: len(self.log()) == 1))
        self.assertIsNone(proc.poll())
        proc.kill()
        proc.wait(timeout=30)

    def test_answer_three_without_taking_the_lock(self):
        self.control({"install": {"no_lock": True}})
        self.assertEqual(self.call(self.work, self.home), 3)
        self.assertFalse(os.path.exists(self.path("updtlock.lck")))

    def test_answer_three_before_taking_the_lock(self):
        self.assertEqual(self.call(self.pkg, self.work), 2)
        self.control({"install": {"exit_early": True, "lock_delay_ms": 300}})
        self.assertEqual(self.call(self.work, self.home), 3)
        self.assertTrue(wait_until(lambda: any(e.get("event") == "released" for e in self.log())))
        events = [e.get("event") or "exit" for e in self.log() if e["call"] in ("install", "installer")
                  and ("exit" in e or "event" in e)]
        self.assertEqual(events, ["exit", "locked", "installed", "released"])


    def test_brief_installer_lets_the_lock_go_while_the_main_lock_is_held(self):
        self.assertEqual(self.call(self.pkg, self.work), 2)
        main = os.open(self.path("mainlock.lck"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            fcntl.flock(main, fcntl.LOCK_EX)
            self.control({"install": {"brief": True}})
            self.assertEqual(self.call(self.work, self.home), 3)
            self.assertTrue(wait_until(
                lambda: any(e.get("event") == "released" for e in self.log())))
            self.assertFalse(os.path.exists(self.path("updtlock.lck")))
        finally:
            os.close(main)
        with open(self.path("installed.txt")) as f:
            self.assertEqual(f.read(), "v2")

    def test_answer_three_once_the_lock_has_come_and_gone(self):
        self.assertEqual(self.call(self.pkg, self.work), 2)
        self.control({"install": {"answer_after_release": True}})
        self.assertEqual(self.call(self.work, self.home), 3)
        # Already when the call has answered: installed, and the lock let go.
        events = [e.get("event") or "exit" for e in self.log() if e["call"] in ("install", "installer")
                  and ("exit" in e or "event" in e)]
        self.assertEqual(events, ["locked", "installed", "released", "exit"])
        self.assertFalse(os.path.exists(self.path("updtlock.lck")))

if __name__ == "__main__":
    unittest.main()
