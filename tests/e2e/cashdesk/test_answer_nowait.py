"""An answer the terminal has sent must not wait behind the log on its way to the cash desk,
and a stalled log costs each process one bounded wait at most, whoever else shares it.

ApprovalKillTest: the log stalls (the desk's terminal stopped by XOFF under LOGFILE=stdout, or
the log file's lock held by a stopped process) before the terminal sends the approved "60";
kiv_vm is killed 1 s after the terminal has sent it. By then the "60" must be with the desk:
the terminal counts it as delivered once acknowledged, so a proxy still waiting on its log
when it dies would lose an approved payment. At a till's usual level M as at H: which of
kiv_vm's lines meet the stall first, and when, differs between the two. While the log is
stalled kiv_vm may have noted nothing yet when it dies (lines it cannot write while the answer
is on its way are kept for after the hand-over), so only what the desk and the terminal saw
counts.

Nor may the stall hold up the terminal's own message: its "60" is acknowledged at once, not
left unanswered past the terminal's 3-s wait for the ACK of its ENQ.

StoppedTerminalsTest: eight desks in one working directory, each logging to its own terminal
(LOGFILE=stdout, one lock file "stdout.lck" for all of them), sell while all eight terminals
are stopped for 20 s: every sale completes within 10 s, and after XON the log goes on.

Through the library, the real kiv_vm and the terminal simulator, at the system's own waits.
"""

import os
import re
import signal
import sys
import threading
import time
import unittest

from desk_harness import Desk, OutputReader, RealDeskCase, Result, msg, result_data, wait_until
from test_log_lock import NOTE, Holder

TID = "0001234567"
SALE = msg("10", TID, "000000000100")
RUNS = 3
# The log levels of ApprovalKillTest: a till's default (M) and the one with the exchange's
# detail (H).
LEVELS = ("M", "H")
# When the proxy is killed, counted from the terminal's "60" acknowledged.
KILL_AFTER_S = 1.0
# What the terminal may wait for the ACKs of its "60" with the log stalled: far above the
# no-wait span's 50 ms, far below the log's 3-s bound (and the terminal's own 3-s ACK wait).
ACK_S = 1.0
# Far beyond any bounded wait of the log: only an answer that never comes runs into it.
ANSWER_S = 60
# One terminal, with a simulator of its own, for each desk.
TIDS = tuple("00012345%02d" % n for n in range(1, 9))
STOP_S = 20
# A sale's bound with its terminal stopped: the library and its proxy each wait the log's 3-s
# bound once at most.
SALE_S = 10
# A terminal's flow control (IXON): Ctrl-S stops its output, Ctrl-Q lets it go on.
XOFF = b"\x13"
XON = b"\x11"
# The record's line of a "60" the terminal sent and got acknowledged.
SENT_60 = "sent " + b"60".hex().upper()


def proc_stat(pid):
    """(command name, state, parent's pid) of a process; None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
    return name, state, int(ppid)


def proxies_of(desk_pid):
    """The live kiv_vm processes the desk started."""
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = proc_stat(int(name))
            if stat is not None and stat[0] == "kiv_vm" and stat[1] != "Z" and stat[2] == desk_pid:
                pids.append(int(name))
    return pids


def gone(pid):
    stat = proc_stat(pid)
    return stat is None or stat[1] == "Z"


def output_stopped(path):
    """Whether the terminal at path takes no more output. XOFF reaches the line discipline a
    moment after it is written; until then a probe's newline still goes to the screen."""
    fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        os.write(fd, b"\n")
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


class Screen:
    """A pty to be a desk's standard output; the test reads its master side as the screen."""

    def __init__(self, case):
        master, self.tty = os.openpty()
        self.path = os.ttyname(self.tty)
        self.reader = OutputReader(master)
        case.addCleanup(self.reader.close)

    def desk_end(self):
        """The slave side, given to the desk once: the screen keeps no descriptor of it, so
        that its reader sees the end once the desk and its proxies have gone."""
        tty, self.tty = self.tty, None
        return tty

    def stop(self):
        os.write(self.reader.fd, XOFF)

    def go_on(self):
        os.write(self.reader.fd, XON)

    def data(self):
        return self.reader.data()


def waiting_for_the_terminal(log, proxy):
    """Whether kiv_vm's lines in log show it waiting for the terminal's next message: a receive
    begun after the one that took the "50". It logs nothing more until a message comes."""
    steps = re.findall(rb"\{%08X\} (?:L\[\d+:\d+\] )?: \[PadsWorkRecv\] (Try|TRes)" % proxy, log)
    return b"TRes" in steps and b"Try" in steps[steps.index(b"TRes") + 1:]


# A note of a line left out, and how long that line waited.
LEFT_OUT = re.compile(r"(?:no room for|held by .* for) (\d+) ms; line not logged")


def notes_by_pid(home):
    """The emergency log's lines by process id: {pid: [text, ...]}."""
    by_pid = {}
    for line in home.read("work/kiv_expt.log").splitlines():
        m = NOTE.match(line)
        if m is not None:
            by_pid.setdefault(int(m.group(1), 16), []).append(m.group(2))
    return by_pid


class Approval:
    """What a run of ApprovalKillTest saw."""

    def __init__(self, proxy):
        self.proxy = proxy
        # From the test letting the terminal send the "60" until it had its ACK.
        self.acked_s = None
        # ENQs of the "60" that the terminal gave up waiting for their ACK.
        self.unanswered = None
        # From that ACK until the desk had the "60"; None: not before the kill.
        self.with_desk_s = None
        self.answers = []
        self.notes = []

    def waits(self):
        """How long each of the proxy's lines that it noted as left out waited, in ms."""
        return [int(m.group(1)) for m in map(LEFT_OUT.search, self.notes) if m]

    def __str__(self):
        return ("the 60 acknowledged %.2f s after its release (ENQs unanswered: %d), with the "
                "desk %s; answers %r; kiv_vm's waits for lines left out (ms): %r"
                % (self.acked_s, self.unanswered,
                   "not before the kill" if self.with_desk_s is None else
                   "%.2f s after the ACK" % self.with_desk_s,
                   [(a.ret, a.out[:2]) for a in self.answers], self.waits()))


class ApprovalKillTest(RealDeskCase):
    def setUp(self):
        super().setUp()
        self.go = self.home.path("go")
        # After the "60" the terminal holds the operation, so that the proxy is still there
        # to be killed: it never sends the slip's line.
        self.term.raw("10", [{"send": "50"},
                             {"wait_file": self.go, "timeout_ms": 600000},
                             {"send": "60", "data": result_data()},
                             {"wait_file": self.home.path("never"), "timeout_ms": 600000},
                             {"send": "32", "data": "1THANK YOU"}])
        self.term.start()

    def record(self):
        """The terminal's record, one line each."""
        with open(self.term.sims[0][1]) as f:
            return f.read().splitlines()

    # Each stall: a desk that logs where the stall will be, its log as it stands, and what
    # starts and ends the stall.

    def desk_on_a_stopped_terminal(self):
        self.home.set("ENV", "LOGFILE", "stdout")
        screen = Screen(self)
        tty = screen.desk_end()
        try:
            desk = self.new_desk(stdout=tty)
        finally:
            os.close(tty)

        def stall():
            screen.stop()
            self.assertTrue(wait_until(lambda: output_stopped(screen.path), ANSWER_S),
                            "the terminal's output stopped")
        return desk, screen.data, stall, screen.go_on

    def desk_behind_a_held_log_lock(self):
        log = self.home.path("kiv_comm.log")
        self.home.set("ENV", "LOGFILE", log)
        desk = self.new_desk()
        holders = []

        def written():
            try:
                with open(log, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return b""

        def stall():
            holders.append(Holder(log + ".lck"))
            self.assertTrue(holders[0].held, "the test's process holds the log's lock file")

        def release():
            for holder in holders:
                holder.release()
        return desk, written, stall, release

    def kill(self, pid, desk_pid, outcome):
        stat = proc_stat(pid)
        if stat is None or stat[1] == "Z" or stat[:1] + stat[2:] != ("kiv_vm", desk_pid):
            outcome.append("the proxy had ended by itself: %r" % (stat,))
            return
        os.kill(pid, signal.SIGKILL)
        outcome.append("killed")

    def killed_after_the_approval(self, level, desk, log, stall, release):
        """The terminal approves with the log stalled, the proxy is killed 1 s after the
        terminal has sent the "60"; what was seen (Approval)."""
        r = desk.do(SALE)
        self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
        proxies = proxies_of(desk.proc.pid)
        self.assertEqual(len(proxies), 1, "the sale's kiv_vm")
        seen = Approval(proxies[0])
        # The stall begins once the proxy waits for the terminal, its lines before that
        # written: its first line to meet the stall is one of the "60"'s. At M it writes none
        # between handing the "50" over and the terminal's next message, so that is once the
        # desk has the "50"; at H it says when it begins to wait.
        if level == "H":
            self.assertTrue(wait_until(lambda: waiting_for_the_terminal(log(), seen.proxy),
                                       ANSWER_S), "kiv_vm waits for the terminal")
        recorded = len(self.record())
        stall()
        try:
            # The desk waits in eftp_do for the next answer, as a till does.
            desk.send(Desk.do_line())
            with open(self.go, "w"):
                pass
            released = time.monotonic()
            self.assertTrue(wait_until(lambda: any(line.startswith(SENT_60) for line in
                                                   self.record()[recorded:]), ANSWER_S),
                            "the terminal sent the 60")
            sent_at = time.monotonic()
            outcome = []
            killer = threading.Timer(KILL_AFTER_S, self.kill, (seen.proxy, desk.proc.pid, outcome))
            killer.start()
            seen.acked_s = sent_at - released
            seen.unanswered = self.record()[recorded:].count("enq_unanswered")
            # The next run's terminal waits for its own go.
            os.unlink(self.go)
            # How soon the desk has it, for the record: the kill comes all the same.
            if desk.replied_within(KILL_AFTER_S):
                seen.with_desk_s = time.monotonic() - sent_at
            killer.join()
            self.assertEqual(outcome, ["killed"])
            self.assertTrue(wait_until(lambda: gone(seen.proxy), ANSWER_S), "kiv_vm ended")

            seen.answers = [Result(desk.reply("do", ANSWER_S))]
            # Then the operation ends, its proxy gone; a few calls at most.
            while seen.answers[-1].ret == 0 and len(seen.answers) < 5:
                seen.answers.append(Result(desk.command(Desk.do_line(), ANSWER_S)))
        finally:
            release()
        seen.notes = notes_by_pid(self.home).get(seen.proxy, [])
        return seen

    def test_approval_is_with_the_desk_when_its_proxy_is_killed_1_s_later(self):
        # (the stall, a desk that logs there with its log and what starts and ends the stall)
        stalls = [("terminal stopped by XOFF", self.desk_on_a_stopped_terminal),
                  ("log lock held by a stopped process", self.desk_behind_a_held_log_lock)]
        for level in LEVELS:
            for stall_name, desk_for in stalls:
                for run in range(1, RUNS + 1):
                    with self.subTest(level=level, stall=stall_name, run=run):
                        self.home.set("ENV", "LOGLEVEL", level)
                        desk, log, stall, release = desk_for()
                        seen = self.killed_after_the_approval(level, desk, log, stall, release)
                        sys.stderr.write("\nlevel %s, %s, run %d: %s\n"
                                         % (level, stall_name, run, seen))
                        answers = seen.answers
                        self.assertEqual((answers[0].ret, answers[0].out),
                                         (0, msg("60", TID, result_data())),
                                         "the approved result reached the desk: %r" % answers)
                        self.assertNotEqual(answers[-1].ret, 0,
                                            "the operation ended: %r" % answers)
                        # The "60" was taken at once, its ENQ not left to the terminal's 3-s
                        # wait for the ACK.
                        self.assertEqual(seen.unanswered, 0, seen)
                        self.assertLess(seen.acked_s, ACK_S, seen)
                        self.assertEqual(desk.destroy(), "destroyed")
                        self.desks.remove(desk)
                        desk.close()


class StoppedTerminalsTest(RealDeskCase):
    def setUp(self):
        super().setUp()
        self.usual_answers()
        self.home.set("ENV", "LOGFILE", "stdout")
        self.term.start(tids=TIDS)

    @staticmethod
    def sell(desk, tid, start, into):
        """Once start is set, a sale to its end (9), timed: (started, ended, [(ret, answer)...],
        failure) to into."""
        start.wait()
        answers, failure = [], None
        started = time.monotonic()
        try:
            r = desk.do(msg("10", tid, "000000000100"))
            answers.append((r.ret, r.out))
            while r.ret == 0 and len(answers) < 10:
                r = desk.do()
                answers.append((r.ret, r.out))
        except Exception as e:  # noqa: BLE001  (told in the main thread, whatever it was)
            failure = repr(e)
        into.append((started, time.monotonic(), answers, failure))

    def test_eight_desks_sell_while_their_terminals_are_stopped_for_20_s(self):
        screens, desks = [], []
        for tid in TIDS:
            screen = Screen(self)
            tty = screen.desk_end()
            try:
                desks.append(self.new_desk(stdout=tty))
            finally:
                os.close(tty)
            screens.append(screen)
        # A failure midway leaves no terminal stopped behind the desks' ends.
        self.addCleanup(lambda: [s.go_on() for s in screens])

        resumed = []

        def go_on():
            resumed.append(time.monotonic())
            for screen in screens:
                screen.go_on()
        for screen in screens:
            screen.stop()
        stopped_from = time.monotonic()
        xon = threading.Timer(STOP_S, go_on)
        xon.start()
        self.addCleanup(xon.cancel)
        self.assertTrue(wait_until(lambda: all(output_stopped(s.path) for s in screens),
                                   STOP_S / 2), "every terminal's output stopped")

        # All the sales at once, inside the stop.
        results = [[] for _ in TIDS]
        start = threading.Event()
        sellers = [threading.Thread(target=self.sell, args=(desk, tid, start, into))
                   for desk, tid, into in zip(desks, TIDS, results)]
        for seller in sellers:
            seller.start()
        start.set()
        for seller in sellers:
            seller.join(timeout=STOP_S + 4 * ANSWER_S)
        self.assertFalse([s for s in sellers if s.is_alive()], "every sale ended")
        xon.join()
        self.assertEqual(len(resumed), 1)
        sales = [r[0] for r in results]
        took = [round(ended - started, 2) for started, ended, _, _ in sales]
        sys.stderr.write("\nsales begun %.2f-%.2f s into the %.1f-s stop took (s): %r; "
                         "longest %.2f\n"
                         % (min(s[0] for s in sales) - stopped_from,
                            max(s[0] for s in sales) - stopped_from,
                            resumed[0] - stopped_from, took, max(took)))

        for tid, (started, ended, answers, failure), desk in zip(TIDS, sales, desks):
            with self.subTest(tid=tid):
                self.assertIsNone(failure, answers)
                self.assertEqual(answers, [(0, msg("50", tid)), (0, msg("60", tid, result_data())),
                                           (0, msg("32", tid, "1THANK YOU")),
                                           (9, msg("32", tid, "1THANK YOU"))])
                self.assertLessEqual(ended - started, SALE_S, "the sale's length")
                self.assertGreaterEqual(started, stopped_from)
                self.assertLess(ended - stopped_from, resumed[0] - stopped_from,
                                "the sale ended while its terminal was stopped")
                notes = notes_by_pid(self.home).get(desk.proc.pid, [])
                self.assertTrue([n for n in notes if "line not logged" in n],
                                "the desk's library left lines out: %r" % notes)
        self.assertGreaterEqual(resumed[0] - stopped_from, STOP_S)

        # Going on after XON: one more sale each, whose lines, the library's and its
        # proxy's, reach that desk's screen.
        shown = [len(s.data()) for s in screens]
        for tid, desk in zip(TIDS, desks):
            self.run_usual(desk, [msg("10", tid, "000000000100")])
        for tid, screen, since in zip(TIDS, screens, shown):
            with self.subTest(tid=tid):
                self.assertTrue(wait_until(lambda: all(line in screen.data()[since:] for line in
                                                       (b"[VeltaM] out", b"[eftp_do] out: 9"))),
                                "lines reach the terminal again")
        for desk in desks:
            self.assertEqual(desk.destroy(), "destroyed")


if __name__ == "__main__":
    unittest.main()
