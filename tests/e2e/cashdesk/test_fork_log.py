"""A cash desk forks (a printer's helper, a drawer's) while another of its threads logs without
pause: a child may start while that thread holds one of the log's locks. No child may hang on
the log: each logs its line (then destroys the session, as an atexit handler of a desk does)
and ends at once, and every line of the log stays whole. Through the library, with the
log in a file of its own and on standard output (a file).
"""

import re
import unittest

from desk_harness import RealDeskCase
from test_reused_log_descriptor import LOG_LINE

FORKS = 300
# The desk kills a child not ended by then; a child that logs one line and ends takes
# milliseconds.
CHILD_LIMIT_MS = 8000
# At most FORKS children that each hang until the desk kills it, plus the forks themselves.
FORKS_REPLY_S = FORKS * CHILD_LIMIT_MS / 1000 + 120
# What each child logs of its own: its call (the desk's thread logs the same), and with
# "destroy" the end of its session.
CHILD_CALL = b"[eftp_do] in: "
CHILD_DESTROY = b"[eftp_destroy] ok"
# Every line at level H: the desk's thread calls eftp_do without a handle, which is logged
# there. The leak check at each child's exit would count the line the desk's thread was making
# at the fork (that thread does not run in the child) and take its time on every child: it
# is left to the other tests of the desk.
DESK_ENV = {"KIV_L_LEVEL": "H", "ASAN_OPTIONS": "detect_leaks=0"}


class ForkWhileLoggingTest(RealDeskCase):
    def check_log(self, data, desk):
        """Every byte of the log is in a whole line, and each child logged its call, and the
        end of its session when it destroyed it."""
        lines = data.split(b"\n")
        self.assertEqual(lines.pop(), b"", "stray bytes at the log's end")
        calls = destroys = 0
        for line in lines:
            m = LOG_LINE.match(line)
            self.assertIsNotNone(m, "not a whole line of the log: %r" % line[:200])
            if int(m.group(1), 16) != desk.proc.pid:
                calls += m.group(2).startswith(CHILD_CALL)
                destroys += m.group(2) == CHILD_DESTROY
        self.assertEqual((calls, destroys), (2 * FORKS, FORKS), "the children's lines")

    def test_children_forked_while_a_thread_logs_neither_hang_nor_tear_a_line(self):
        # (case, LOGFILE: None for the home's log file, the desk's standard output file: None
        # for the pipe of its replies)
        cases = [
            ("log file", None, None),
            ("stdout a file", "stdout", "stdout.txt"),
        ]
        for case, logfile, stdout in cases:
            with self.subTest(case=case):
                self.home.set("ENV", "LOGFILE", logfile or self.home.path("kiv_comm.log"))
                log = self.home.path(stdout or "kiv_comm.log")
                if stdout is None:
                    desk = self.new_desk(extra_env=DESK_ENV)
                else:
                    with open(log, "wb") as f:
                        desk = self.new_desk(extra_env=DESK_ENV, stdout=f.fileno())
                for command in ("forks %d" % FORKS, "forks %d destroy" % FORKS):
                    reply = desk.command(command, timeout=FORKS_REPLY_S)
                    m = re.match(r"^forked (\d+) hung (\d+) slowest (\d+)$", reply)
                    self.assertIsNotNone(m, reply)
                    self.assertEqual((int(m.group(1)), int(m.group(2))), (FORKS, 0), reply)
                    self.assertLess(int(m.group(3)), CHILD_LIMIT_MS, reply)
                self.end_desk(desk)
                with open(log, "rb") as f:
                    self.check_log(f.read(), desk)


if __name__ == "__main__":
    unittest.main()
