"""Another process keeps the log's lock file, as a kiv_vm stopped in the middle of a log line
does: the library still loads and a sale through it and the real kiv_vm still completes, the
library waiting for the lock a bounded while once and leaving its lines out meanwhile, its
kiv_vm (told by the library) not waiting at all; the emergency log (kiv_expt.log in the working
directory) says what is missing and why, once. Once the lock is free again the log takes lines
again and the count of the missing ones is noted.

The holder is a small helper that takes the lock file as a writer does and is then stopped.
"""

import os
import re
import signal
import subprocess
import sys
import unittest

from desk_harness import Desk, RealDeskCase, Result, msg, result_data

TID = "0001234567"
SALE = msg("10", TID, "000000000100")
LOGIN = msg("30", TID)
# Far beyond what the lock's bound costs an answer; a lock waited for without limit gives none.
ANSWER_S = 60

HOLDER = r"""
import fcntl, os, sys
if sys.argv[2:] == ["later"] and not sys.stdin.readline():
    sys.exit()  # released before it was told to take it
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o660)
fcntl.flock(fd, fcntl.LOCK_EX)
os.write(fd, b"%d\r\n%d" % (os.getpid(), fd))
print("held", flush=True)
sys.stdin.read()
os.unlink(sys.argv[1])
"""

NOTE = re.compile(r"^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d \{([0-9A-F]{8})\} : (.*)$")


class Holder:
    """Takes the lock file, then is stopped (SIGSTOP) until released. later: it is started
    now, and takes the lock file when told (take), in a moment: no interpreter's start
    between the call and the stall."""

    def __init__(self, path, later=False):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, path] +
                                     (["later"] if later else []), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.later = later
        self.held = False
        if not later:
            self.take()

    def take(self):
        if self.later:
            self.proc.stdin.write("take\n")
            self.proc.stdin.flush()
        self.held = self.proc.stdout.readline().strip() == "held"
        if self.held:
            os.kill(self.proc.pid, signal.SIGSTOP)

    def release(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        self.proc.stdout.close()


class LogLockTest(RealDeskCase):
    def setUp(self):
        super().setUp()
        self.lock = self.home.path("kiv_comm.log.lck")

    def ask(self, desk, line):
        return desk.command(line, timeout=ANSWER_S)

    def do(self, desk, request=None):
        return Result(self.ask(desk, Desk.do_line(request)))

    def notes(self):
        """The emergency log's lines by process id: {pid: [text, ...]}."""
        by_pid = {}
        for line in self.home.read("work/kiv_expt.log").splitlines():
            m = NOTE.match(line)
            self.assertIsNotNone(m, "not a note: %r" % line)
            by_pid.setdefault(int(m.group(1), 16), []).append(m.group(2))
        return by_pid

    def test_sale_goes_on_while_a_stopped_process_holds_the_log_lock(self):
        self.term.answers("10", [("50", ""), ("60", result_data()), ("32", "1THANK YOU")])
        self.term.answers("30", [("31", "")])
        self.term.start()
        holder = Holder(self.lock)
        self.addCleanup(holder.release)
        self.assertTrue(holder.held)

        desk = Desk(self.home)
        self.desks.append(desk)
        self.assertEqual(self.ask(desk, "create some.cfg"), "create ok")
        r = self.do(desk, SALE)
        self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
        r = self.do(desk)
        self.assertEqual((r.ret, r.out[:2]), (0, b"60"))
        r = self.do(desk)
        self.assertEqual((r.ret, r.out), (0, msg("32", TID, "1THANK YOU")))
        r = self.do(desk)
        self.assertEqual((r.ret, r.out), (9, msg("32", TID, "1THANK YOU")))
        self.assertEqual(self.home.log_text(), "", "a line written without the lock")

        # The library's process says what it left out and why, and does not flood the
        # emergency log: one note when lines stop, one at most for the count. Its proxy,
        # told of the stall by the library, leaves its lines out without a wait and notes
        # nothing the library has noted.
        notes = self.notes()
        library = notes.pop(desk.proc.pid, [])
        self.assertTrue(library, "the library noted nothing: %r" % notes)
        self.assertEqual(notes, {}, "the proxy's notes")
        held = "Can`t lock '%s' - skip " % self.lock
        missing = re.compile(r"^Can`t lock '%s' - skip block log: held by another process for "
                             r"\d+ ms; line not logged: level \d+( \[[A-Za-z0-9_:.-]+\])?$"
                             % re.escape(self.lock))
        self.assertEqual(library[0][:len(held) + 13], held + "log checksize", library)
        self.assertLessEqual(len(library), 3, library)
        self.assertEqual(len([t for t in library if missing.match(t)]), 1, library)

        # Free again: the next operation is logged, and the library counts what it missed.
        holder.release()
        r = self.do(desk, LOGIN)
        self.assertEqual((r.ret, r.out), (0, msg("31", TID)))
        self.assertEqual(self.do(desk).ret, 9)
        self.assertEqual(self.ask(desk, "destroy"), "destroyed")
        self.assertIn("[VeltaS]", self.home.log_text())
        library = self.notes()[desk.proc.pid]
        self.assertRegex(library[-1], r"^Lock '%s' free again after \d+ ms; lines not logged: "
                                      r"[1-9]\d*$" % re.escape(self.lock))
        self.assertEqual(self.home.lock_files(), [])


if __name__ == "__main__":
    unittest.main()
