"""A cash desk started on a terminal, as a till's console starts it: the desk leads a session of
its own whose controlling terminal is its standard output, it is that terminal's foreground
process group, and the terminal stops background writers (TOSTOP). The log is that terminal,
however LOGFILE names it: standard output ("stdout"), the controlling terminal ("/dev/tty") or
the terminal's own path (/dev/pts/N). kiv_vm runs in a process group of its own, a background
one of that terminal: its lines must reach the terminal all the same, and no line of its may
stop it (and the payment with it). Through the library, the real kiv_vm and the terminal
simulator, at the system's own waits.
"""

import fcntl
import os
import subprocess
import termios
import threading
import unittest

from desk_harness import (SANITIZER_FOUND, Desk, OutputReader, RealDeskCase, Result, env, msg,
                          running, wait_until)
from test_reused_log_descriptor import LOG_LINE

# One terminal, with a simulator of its own, for each case: a case whose proxy is left behind
# cannot hold up the next one.
TIDS = ("0001234561", "0001234562", "0001234563")
SALES = 3
# A sale through a terminal that stops nothing takes a second or two even on a loaded machine;
# a proxy stopped by its terminal costs the desk the system's 30-s waits and the sale.
CALL_S = 15


class TerminalDesk(Desk):
    """The dlopen desk as the session leader of a session of its own whose controlling terminal
    is tty, its standard output (a pty's slave side); its replies come through standard error.
    Desk's methods all work on it."""

    def __init__(self, home, tty, extra_env=None):
        run_env = dict(os.environ)
        if extra_env:
            run_env.update(extra_env)
        run_env["ASAN_OPTIONS"] = ":".join(
            filter(None, [run_env.get("ASAN_OPTIONS"), "exitcode=%d" % SANITIZER_FOUND]))

        def lead_the_terminal():
            # Descriptor 1 is the pty by now; a session leader without a controlling terminal
            # takes it, and its process group becomes the terminal's foreground one.
            os.setsid()
            fcntl.ioctl(1, termios.TIOCSCTTY, 0)

        replies_r, replies_w = os.pipe()
        try:
            self.proc = subprocess.Popen(
                [env("KIV_CASHDESK_APP"), os.path.join(home.bin, "libkiv_vs.so"),
                 "--replies-fd", "2"],
                stdin=subprocess.PIPE, stdout=tty, stderr=replies_w, text=True, cwd=home.work,
                env=run_env, preexec_fn=lead_the_terminal)
        finally:
            os.close(replies_w)
        self.out = os.fdopen(replies_r, "r")


def open_terminal(tostop):
    """A pty: (master, slave). Output goes to the screen byte for byte (no CR added before
    LF), so that the log's lines can be read back as written; TOSTOP as asked."""
    master, tty = os.openpty()
    attrs = termios.tcgetattr(tty)
    attrs[1] &= ~termios.OPOST
    if tostop:
        attrs[3] |= termios.TOSTOP
    else:
        attrs[3] &= ~termios.TOSTOP
    termios.tcsetattr(tty, termios.TCSANOW, attrs)
    return master, tty


def lines_by_pid(data):
    """The whole log lines in data: {process id: [text, ...]}."""
    by_pid = {}
    for line in data.split(b"\n"):
        m = LOG_LINE.match(line)
        if m is not None:
            by_pid.setdefault(int(m.group(1), 16), []).append(m.group(2).decode("latin-1"))
    return by_pid


def process_state(pid):
    """The state letter /proc gives for the process ("T": stopped by a signal); "" when it has
    gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return ""


class StopWatch:
    """Looks at the state of every kiv_vm of a home in a thread of its own until stop(),
    every 10 ms, and keeps the process ids of those it saw stopped by a signal ("T"). A
    tracing stop ("t") is not one: the sanitizer build's leak check makes it as kiv_vm exits."""

    def __init__(self, home):
        self.program = os.path.join(home.bin, "kiv_vm")
        self.stopped = set()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._done.wait(0.01):
            for pid in running(self.program):
                if process_state(pid) == "T":
                    self.stopped.add(pid)

    def stop(self):
        """The process ids of the kiv_vm seen stopped."""
        self._done.set()
        self._thread.join(timeout=60)
        return sorted(self.stopped)


class TerminalStopTest(RealDeskCase):

    def proxies_on_screen(self, screen, desk, since=0):
        """The process ids other than the desk's that logged a proxy's start on the screen
        (from byte since on), with their lines."""
        by_pid = lines_by_pid(screen.data()[since:])
        by_pid.pop(desk.proc.pid, None)
        return {pid: texts for pid, texts in by_pid.items() if "[VeltaM] in" in texts}

    def test_sales_go_on_with_the_proxy_writing_to_a_terminal_that_stops_background_writers(self):
        self.usual_answers()
        # A login the terminal answers only once the test has looked at the proxy.
        self.go = self.home.path("go")
        self.term.raw("30", [{"wait_file": self.go, "timeout_ms": 600000}, {"send": "31"}])
        self.term.start(tids=TIDS)
        # (case, LOGFILE given the terminal's path)
        cases = [("stdout", lambda path: "stdout"),
                 ("controlling terminal /dev/tty", lambda path: "/dev/tty"),
                 ("the terminal's path", lambda path: path)]
        for (case, logfile), tid in zip(cases, TIDS):
            with self.subTest(case=case):
                if os.path.exists(self.go):
                    os.remove(self.go)
                master, tty = open_terminal(tostop=True)
                self.home.set("ENV", "LOGFILE", logfile(os.ttyname(tty)))
                screen = OutputReader(master)
                self.addCleanup(screen.close)
                try:
                    desk = TerminalDesk(self.home, tty)
                finally:
                    os.close(tty)
                self.desks.append(desk)
                watch = StopWatch(self.home)
                failure = None
                try:
                    self.sell_and_log_in(desk, master, screen, tid)
                except AssertionError as e:
                    failure = e
                finally:
                    stopped = watch.stop()
                self.assertEqual(stopped, [], "kiv_vm seen stopped; the operations: %s" % failure)
                if failure is not None:
                    raise failure

    def sell_and_log_in(self, desk, master, screen, tid):
        """Sales, then a login held until the test has looked at its kiv_vm, by the desk on
        the terminal whose screen the test reads from master; the desk ended at the end."""
        self.assertEqual(os.getsid(desk.proc.pid), desk.proc.pid, "the desk leads its session")
        self.assertEqual(os.tcgetpgrp(master), desk.proc.pid, "the desk is in the foreground")
        self.assertTrue(termios.tcgetattr(master)[3] & termios.TOSTOP, "TOSTOP is set")
        self.assertEqual(desk.create(), "create ok")

        longest, _ = self.run_usual(desk, [msg("10", tid, "000000000100")] * SALES)
        self.assertLessEqual(longest, CALL_S, "the longest call of %d sales" % SALES)
        self.assertTrue(wait_until(lambda: len(self.proxies_on_screen(screen, desk)) == SALES),
                        "kiv_vm's lines of each sale on the terminal: %r"
                        % self.proxies_on_screen(screen, desk))
        for pid, texts in self.proxies_on_screen(screen, desk).items():
            self.assertIn("[VeltaM] out", texts, "kiv_vm %d logged its end" % pid)

        # While the terminal holds its answer, the login's proxy has written to the terminal
        # from a background process group of the desk's session, and runs on.
        shown = len(screen.data())
        desk.send(Desk.do_line(msg("30", tid)))
        self.assertTrue(wait_until(lambda: self.proxies_on_screen(screen, desk, shown)),
                        "the login's kiv_vm logged on the terminal")
        (proxy,) = self.proxies_on_screen(screen, desk, shown)
        self.assertIn(proxy, running(os.path.join(self.home.bin, "kiv_vm")), "kiv_vm runs on")
        self.assertNotEqual(os.getpgid(proxy), desk.proc.pid, "kiv_vm's process group")
        self.assertEqual(os.getsid(proxy), desk.proc.pid, "kiv_vm in the desk's session")
        self.assertEqual(os.tcgetpgrp(master), desk.proc.pid, "the desk still in the foreground")
        self.assertNotIn(process_state(proxy), ("T", "t"), "kiv_vm stopped")
        with open(self.go, "w"):
            pass
        r = Result(desk.reply("the held login", timeout=CALL_S))
        self.assertEqual((r.ret, r.out), (0, msg("31", tid)))
        self.assertEqual(desk.do().ret, 9)
        self.end_desk(desk)
        self.assertEqual(self.home.lock_files(), [])


if __name__ == "__main__":
    unittest.main()
