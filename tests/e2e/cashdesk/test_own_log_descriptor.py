"""The log on a cash desk's standard output (LOGFILE=stdout) writes only through the descriptor
it made itself. A desk that closed it may put a descriptor of the very same pipe or terminal on
its number: a dup of its standard output, or its terminal opened again, by name or as /dev/tty.
That descriptor is the desk's, blocking: the log must not write into it (a stalled reader or a
terminal stopped by XOFF would hold the payment up for as long as the stall lasts), nor hand it
to kiv_vm, nor close it when the library is unloaded. The lines of the library and of kiv_vm
go on through a description of the log's own. Through the library (linked, so that its log
opens before the desk's main, or loaded with dlopen), the real kiv_vm and the terminal
simulator, at the system's own waits.
"""

import os
import re
import termios
import threading
import time
import unittest

from desk_harness import Desk, OutputReader, RealDeskCase, Result, msg, wait_until
from test_reused_log_descriptor import LOG_LINE
from test_terminal_stop import TerminalDesk, lines_by_pid, open_terminal

# One terminal, with a simulator of its own, for each case: a case whose proxy is left behind
# cannot hold up the next one.
TIDS = ("0001234561", "0001234562", "0001234563", "0001234564", "0001234565")
# How long the reader reads nothing, or the terminal stays stopped.
STALL_S = 40
# What a call may take with its log stalled: the library and the proxy each wait the log's
# 3-s bound once at most, far below the stall.
CALL_S = 15
# A terminal's flow control (IXON): Ctrl-S stops its output, Ctrl-Q lets it go on.
XOFF = b"\x13"
XON = b"\x11"
# What fills the pipe before the stall: whole lines of the test's own, a page at a time.
FILLER_LINE = b"=" * 63
FILLER = (FILLER_LINE + b"\n") * 64
# What the desk writes into its journal after the sale, and through its own descriptor at the
# end of the day.
JOURNAL_LINE = "sale closed"
DESK_LINE = "day closed"


def sale(tid):
    return msg("10", tid, "000000000100")


def login(tid):
    return msg("30", tid)


def description_flags(pid, fd):
    """The status flags of the open file description the process's descriptor names."""
    with open("/proc/%d/fdinfo/%d" % (pid, fd)) as f:
        for line in f:
            if line.startswith("flags:"):
                return int(line.split()[1], 8)
    raise AssertionError("no flags for descriptor %d of process %d" % (fd, pid))


class OwnLogDescriptorTest(RealDeskCase):
    def setUp(self):
        super().setUp()
        self.home.set("ENV", "LOGFILE", "stdout")
        self.usual_answers()
        # Logins go through while the file go is there (see login_after_the_stall).
        self.go = self.home.path("go")
        with open(self.go, "w"):
            pass
        self.term.raw("30", [{"wait_file": self.go, "timeout_ms": 600000}, {"send": "31"}])
        self.term.start(tids=TIDS)

    def notes(self, desk, *others):
        """What the desk's process (and the processes others) wrote into the emergency log
        (the home's, shared by the cases), line by line."""
        pids = "|".join("%08X" % pid for pid in (desk.proc.pid,) + others)
        mine = re.compile(r"^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d \{(?:%s)\} : (.*)$" % pids)
        lines = self.home.read("work/kiv_expt.log").splitlines()
        return "\n".join(m.group(1) for m in map(mine.match, lines) if m)

    def output(self, kind):
        """The desk's standard output: a pipe, or a pty with flow control. (the desk's end, the
        reader, a function that stalls the reader, a function that ends the stall)."""
        if kind == "pipe":
            reader_end, desk_end = os.pipe()
            reader = OutputReader(reader_end)
            return desk_end, reader, lambda: self.fill(reader), reader.resume
        master, tty = open_terminal(tostop=False)
        self.assertTrue(termios.tcgetattr(tty)[0] & termios.IXON, "XOFF stops the output")
        reader = OutputReader(master)
        return tty, reader, lambda: os.write(master, XOFF), lambda: os.write(master, XON)

    def fill(self, reader):
        """Stops reading the pipe, and fills it through a description of the test's own, so
        that the desk's next line finds no room."""
        reader.pause()
        filler = os.open("/proc/self/fd/%d" % reader.fd, os.O_WRONLY | os.O_NONBLOCK)
        try:
            while os.write(filler, FILLER):
                pass
        except BlockingIOError:
            pass
        finally:
            os.close(filler)

    def start_desk(self, kind, desk_end, linked):
        """A desk on the output, with descriptors 3 up closed before the library's first line,
        as a daemon closes them: the linked one at the start of its main (its library has put
        the log above 2 by then), one that loads the library itself right after the load."""
        try:
            if kind == "ctty":
                desk = TerminalDesk(self.home, desk_end)
            else:
                desk = Desk(self.home, stdout=desk_end, linked=linked, close_fds=linked,
                            replies_on_stderr=True)
        finally:
            os.close(desk_end)
        self.desks.append(desk)
        if not linked:
            self.assertEqual(desk.command("closefrom 3"), "closed from 3")
        return desk

    def check_output(self, data, desk, taken):
        """Every byte that came is in a whole line: the log's, the test's filler, or the one
        line the desk wrote through its own descriptor."""
        lines = data.split(b"\n")
        self.assertEqual(lines.pop(), b"", "stray bytes at the end")
        own = [line for line in lines if not LOG_LINE.match(line) and line != FILLER_LINE]
        self.assertEqual(own, [DESK_LINE.encode()],
                         "the desk's line through descriptor %d, and no torn log line" % taken)

    def sell_through_the_stall(self, desk, tid, stall, go_on):
        """Stalls the output for STALL_S, during which a login and a sale go through, each call
        within its bound; the timer that ends the stall."""
        stall()
        stalled_from = time.monotonic()
        ending = threading.Timer(STALL_S, go_on)
        ending.start()
        self.addCleanup(ending.cancel)
        longest, _ = self.run_usual(desk, [login(tid), sale(tid)])
        self.assertLessEqual(longest, CALL_S, "the longest call during the stall")
        self.assertLess(time.monotonic() - stalled_from, STALL_S, "ran during the stall")
        self.assertIn("Can`t write log 'stdout': no room for", self.notes(desk))
        return ending

    def login_after_the_stall(self, desk, tid, reader, taken):
        """A login the terminal holds until the test has looked at its kiv_vm's standard
        output; then the lines of the library and of kiv_vm reach the output."""
        shown = len(reader.data())

        def proxies():
            by_pid = lines_by_pid(reader.data()[shown:])
            return [pid for pid, texts in by_pid.items()
                    if pid != desk.proc.pid and "[VeltaM] in" in texts]
        os.remove(self.go)
        try:
            desk.send(Desk.do_line(login(tid)))
            self.assertTrue(wait_until(proxies), "the login's kiv_vm logged its start")
            (proxy,) = proxies()
            self.assertTrue(description_flags(proxy, 1) & os.O_NONBLOCK,
                            "kiv_vm's standard output the log's own description, not the "
                            "desk's blocking descriptor %d" % taken)
        finally:
            # The next cases' logins go through again.
            with open(self.go, "w"):
                pass
        r = Result(desk.reply("the held login", timeout=CALL_S))
        self.assertEqual((r.ret, r.out), (0, msg("31", tid)))
        self.assertEqual(desk.do().ret, 9)

        def logged():
            by_pid = lines_by_pid(reader.data()[shown:])
            return ("[eftp_do] out: 9" in by_pid.get(desk.proc.pid, []) and
                    "[VeltaM] out" in by_pid.get(proxy, []))
        self.assertTrue(wait_until(logged), "the login's lines after the stall")
        # The stall is the output's: the first line that goes through notes its end, the
        # library's or its proxy's.
        self.assertIn("Log 'stdout' written again after", self.notes(desk, proxy))

    def test_desk_descriptor_on_the_log_number_is_neither_written_nor_closed(self):
        # (case, the desk's standard output, the desk's command that puts a blocking
        # descriptor of it on the log's number, the desk linked against the library (which it
        # cannot unload) or loading it itself)
        cases = [
            ("pipe read by nothing, dup of stdout", "pipe", "dup 1", True),
            ("pipe read by nothing, dup of stdout, unloaded", "pipe", "dup 1", False),
            ("terminal stopped by XOFF, dup of stdout", "pty", "dup 1", False),
            ("terminal stopped by XOFF, opened by name", "pty", "opentty name", False),
            ("controlling terminal stopped by XOFF, /dev/tty", "ctty", "opentty ctty", False),
        ]
        for n, (case, kind, take, linked) in enumerate(cases):
            with self.subTest(case=case):
                tid = TIDS[n]
                desk_end, reader, stall, go_on = self.output("pipe" if kind == "pipe" else "pty")
                self.addCleanup(reader.close)
                desk = self.start_desk(kind, desk_end, linked)
                journal = self.home.path("work", "journal%d.txt" % n)
                self.assertEqual(desk.command("open " + journal), "opened 3")
                taken = int(desk.command(take).split()[1])
                self.assertEqual(desk.create(), "create ok")
                if self.SIGCHLD is not None:
                    self.assertEqual(desk.sigchld(self.SIGCHLD), "sigchld set")

                ending = self.sell_through_the_stall(desk, tid, stall, go_on)
                self.assertEqual(desk.command("jwrite 3 " + JOURNAL_LINE), "wrote")
                ending.join()
                self.login_after_the_stall(desk, tid, reader, taken)

                self.assertEqual(desk.destroy(), "destroyed")
                if not linked:
                    self.assertEqual(desk.command("unload"), "unloaded")
                self.assertEqual(desk.command("jwrite %d %s" % (taken, DESK_LINE)), "wrote",
                                 "descriptor %d still the desk's" % taken)
                self.desks.remove(desk)
                desk.close()
                self.assertEqual(desk.proc.returncode, 0, "the cash desk ended by itself")
                self.assertTrue(wait_until(reader.ended), "the output's writers are gone")
                self.check_output(reader.data(), desk, taken)
                with open(journal, encoding="latin-1") as f:
                    self.assertEqual(f.read(), JOURNAL_LINE + "\n", "the journal")
                self.assertIn("Log 'stdout': descriptor %d is no longer the log's; took "
                              "standard output again as " % taken, self.notes(desk))


class OwnLogDescriptorReapingDeskTest(OwnLogDescriptorTest):
    """The same with a desk that reaps its children in a SIGCHLD handler of its own."""

    SIGCHLD = "waitreap"


if __name__ == "__main__":
    unittest.main()
