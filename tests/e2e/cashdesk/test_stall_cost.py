"""What a stalled log costs a till: one bounded wait an operation, whichever process meets the
stall first, and a few notes in the emergency log a desk, however long the stall lasts.

ProxyMeetsStallFirstTest: the log stalls while kiv_vm sends the sale to the terminal, after the
library's lines about it have gone: kiv_vm's next lines meet the stall first, and the library's
next line comes only when it relays the terminal's "50". The terminal leaves kiv_vm's first
ENQ unanswered (busy with a send of its own), so that kiv_vm waits for it with no line of its
own or of the library's due: the stall begins in that wait. From there the desk has the "50"
after kiv_vm's 3-s wait for that ACK and one 3-s wait of the log at most, not one wait of
kiv_vm's and then another of the library's. Two kinds of stall: the log file's lock held by a
stopped process, and LOGFILE=stdout on a pipe whose reader stops with it full.

BusyDesksLockStallTest, BusyDesksFifoStallTest: eight desks in one home sell without a pause
for 90 s while the log stalls (its lock file held by a stopped process; or a FIFO all eight log
to, whose reader stops). Every sale ends approved, and the emergency log they share holds a
few lines a desk, not some for every operation.

Through the library, the real kiv_vm and the terminal simulator, at the system's own waits.
"""

import fcntl
import os
import sys
import threading
import time
import unittest

from desk_harness import (Desk, Home, OutputReader, RealDeskCase, Result, Terminal, msg,
                          result_data, wait_until)
from test_answer_nowait import proxies_of
from test_log_lock import NOTE, Holder

TID = "0001234567"
SALE = msg("10", TID, "000000000100")
# Far beyond any bounded wait of the log: only an answer that never comes runs into it.
ANSWER_S = 60
# How long kiv_vm waits for the ACK of its ENQ before it asks again: what the busy terminal
# costs the sale whatever the log does.
ENQ_S = 3.0
# What one stall may cost an operation: the log's 3-s bound once, and slack for a loaded
# machine; a wait of kiv_vm's followed by one of the library's (6 s) does not fit.
ONE_WAIT_S = 5.0
# A pipe as small as the system makes one: a page.
PIPE_SIZE = 4096
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)

# One terminal, with a simulator of its own, for each of the busy desks.
TIDS = tuple("00012345%02d" % n for n in range(1, 9))
STALL_S = 90
# What the emergency log may hold a desk, its proxies' lines included, over a whole stall: a
# note where the stall began for it and one where it ended, with room to spare.
NOTES_PER_DESK = 8
# A sale's bound while the log is stalled: one wait of the log's 3-s bound at most, with
# ample slack for eight desks and their proxies on a loaded machine.
SALE_S = 15


def notes_in_order(home):
    """The emergency log's lines in the order written: [(pid, text), ...]."""
    notes = []
    for line in home.read("work/kiv_expt.log").splitlines():
        m = NOTE.match(line)
        notes.append((int(m.group(1), 16), m.group(2)) if m else (None, line))
    return notes


def count_by_process(notes):
    """How many notes each process wrote, most first: [(pid, count), ...]."""
    counts = {}
    for pid, _ in notes:
        counts[pid] = counts.get(pid, 0) + 1
    return sorted(counts.items(), key=lambda item: -item[1])


def fill(fd):
    """Writes into the pipe or FIFO fd (non-blocking) until not one byte more fits."""
    block = b"=" * 4096
    for size in (4096, 256, 16, 1):
        try:
            while os.write(fd, block[:size]):
                pass
        except BlockingIOError:
            pass


class ProxyMeetsStallFirstTest(RealDeskCase):
    def busy_terminal(self):
        """A terminal of its own for the case (its fault fires once): it answers the sale as
        usual, but leaves the first ENQ it gets unanswered."""
        term = Terminal(self.home)
        self.addCleanup(term.stop)
        term.answers("10", [("50", ""), ("60", result_data()), ("32", "1THANK YOU")])
        term.faults = ["busy:1"]
        term.start()
        record = term.sims[0][1]

        def lines():
            with open(record) as f:
                return f.read().splitlines()
        return lines

    # Each stall: a desk that logs where the stall will be, its log as it stands, and what
    # starts and ends the stall.

    def desk_behind_a_held_log_lock(self):
        log = self.home.path("kiv_comm.log")
        self.home.set("ENV", "LOGFILE", log)
        desk = self.new_desk()
        holder = Holder(log + ".lck", later=True)
        self.addCleanup(holder.release)

        def written():
            try:
                with open(log, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return b""

        def stall():
            holder.take()
            self.assertTrue(holder.held, "the test's process holds the log's lock file")
        return desk, written, stall, holder.release

    def desk_on_a_pipe(self):
        self.home.set("ENV", "LOGFILE", "stdout")
        reader_end, desk_end = os.pipe()
        fcntl.fcntl(reader_end, F_SETPIPE_SZ, PIPE_SIZE)
        # The test's own description of the pipe, non-blocking, to fill it with: the desk's
        # keeps its flags.
        filler = os.open("/proc/self/fd/%d" % desk_end, os.O_WRONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, filler)
        reader = OutputReader(reader_end)
        self.addCleanup(reader.close)
        try:
            desk = self.new_desk(stdout=desk_end)
        finally:
            os.close(desk_end)

        def stall():
            reader.pause()
            fill(filler)
            with self.assertRaises(BlockingIOError, msg="the pipe is full"):
                os.write(filler, b"=")
        return desk, reader.data, stall, reader.resume

    def test_stall_met_first_by_the_proxy_costs_the_operation_one_wait(self):
        stalls = [("log lock held by a stopped process", self.desk_behind_a_held_log_lock),
                  ("standard output a pipe whose reader stopped", self.desk_on_a_pipe)]
        for stall_name, desk_for in stalls:
            with self.subTest(stall=stall_name):
                # A home of its own: a case that fails leaves no terminal's lock behind.
                self.home = Home("real")
                self.addCleanup(self.home.remove)
                self.home.set("ENV", "LOGLEVEL", "M")
                record = self.busy_terminal()
                desk, log, stall, release = desk_for()
                try:
                    self.stalled_while_the_proxy_sends(stall_name, desk, log, stall, release,
                                                       record)
                finally:
                    if desk in self.desks:
                        # Failed midway: nothing of it is to outlive the case.
                        self.desks.remove(desk)
                        desk.kill()
                        desk.close()

    def stalled_while_the_proxy_sends(self, stall_name, desk, log, stall, release, record):
        """The sale, with the stall begun while kiv_vm waits for the ACK of its ENQ; checked
        once the sale has ended."""
        desk.send(Desk.do_line(SALE))
        try:
            # kiv_vm waits for the ACK of its ENQ; the library has logged the request it wrote
            # and waits for the answer, with nothing more to log until then.
            self.assertTrue(wait_until(lambda: "enq_ignored" in record(), ANSWER_S),
                            "the terminal left kiv_vm's ENQ unanswered")
            # kiv_vm sent that ENQ by now: it asks again ENQ_S later at the latest.
            enq_seen = time.monotonic()
            self.assertTrue(wait_until(lambda: b"[VeltaS] WriteBlock: 10" in log(), ANSWER_S),
                            "the library logged the request")
            proxies = proxies_of(desk.proc.pid)
            self.assertEqual(len(proxies), 1, "the sale's kiv_vm")
            stall()
            stalled_after = time.monotonic() - enq_seen
            r = Result(desk.reply("do", ANSWER_S))
            # What the log cost the sale, at least: the time past kiv_vm's ENQ wait.
            cost = time.monotonic() - enq_seen - ENQ_S
            notes = notes_in_order(self.home)
        finally:
            release()
        sys.stderr.write("\n%s, begun %.2f s into kiv_vm's ENQ wait: the desk had the 50 "
                         "%.2f s after that wait; notes %r\n"
                         % (stall_name, stalled_after, cost, notes))
        # The sale goes on to its end.
        answers = [(r.ret, r.out)]
        while r.ret == 0 and len(answers) < 6:
            r = desk.do()
            answers.append((r.ret, r.out))
        self.assertEqual(answers, [(0, msg("50", TID)), (0, msg("60", TID, result_data())),
                                   (0, msg("32", TID, "1THANK YOU")),
                                   (9, msg("32", TID, "1THANK YOU"))])
        self.end_desk(desk)
        self.assertLess(stalled_after, ENQ_S, "the stall began within kiv_vm's ENQ wait")
        self.assertTrue(notes and notes[0][0] == proxies[0] and "line not logged" in notes[0][1],
                        "kiv_vm met the stall first: %r" % notes)
        self.assertLess(cost, ONE_WAIT_S, "from the end of kiv_vm's ENQ wait until the desk "
                        "had the 50")


class BusyDesksCase(RealDeskCase):
    """Eight desks in one home, each with a terminal of its own, sell one sale after another
    for the whole of a 90-s stall of the log they share."""

    def setUp(self):
        super().setUp()
        self.home.set("ENV", "LOGLEVEL", "M")
        self.usual_answers()

    @staticmethod
    def sell(desk, tid, until, into):
        """Sales to their end (9) until the monotonic clock passes until: for each one its
        answers [(ret, answer), ...] and how long it took, to into; a failure ends them."""
        sale = msg("10", tid, "000000000100")
        while time.monotonic() < until:
            answers, failure = [], None
            started = time.monotonic()
            try:
                r = desk.do(sale)
                answers.append((r.ret, r.out))
                while r.ret == 0 and len(answers) < 10:
                    r = desk.do()
                    answers.append((r.ret, r.out))
            except Exception as e:  # noqa: BLE001  (told in the main thread, whatever it was)
                failure = repr(e)
            into.append((answers, time.monotonic() - started, failure))
            if failure is not None:
                return

    def sell_through_the_stall(self, stall, release):
        """The desks sell from the stall's start until its end STALL_S later; then the stall
        ends. Each desk's sales, and the notes, are checked."""
        self.term.start(tids=TIDS)
        desks = [self.new_desk() for _ in TIDS]
        stall()
        stalled_from = time.monotonic()
        try:
            results = [[] for _ in TIDS]
            sellers = [threading.Thread(target=self.sell,
                                        args=(desk, tid, stalled_from + STALL_S, into))
                       for desk, tid, into in zip(desks, TIDS, results)]
            for seller in sellers:
                seller.start()
            for seller in sellers:
                seller.join(timeout=STALL_S + 4 * ANSWER_S)
            self.assertFalse([s for s in sellers if s.is_alive()], "every desk stopped selling")
            stalled_for = time.monotonic() - stalled_from
        finally:
            release()
        self.assertGreaterEqual(stalled_for, STALL_S)
        sys.stderr.write("\nsales in the %.1f-s stall by desk: %r; longest %.2f s\n"
                         % (stalled_for, [len(r) for r in results],
                            max(took for r in results for _, took, _ in r)))

        for tid, sales in zip(TIDS, results):
            with self.subTest(tid=tid):
                self.assertTrue(sales, "the desk sold")
                for answers, took, failure in sales:
                    self.assertIsNone(failure, answers)
                    self.assertEqual(answers, [(0, msg("50", tid)),
                                               (0, msg("60", tid, result_data())),
                                               (0, msg("32", tid, "1THANK YOU")),
                                               (9, msg("32", tid, "1THANK YOU"))])
                    self.assertLessEqual(took, SALE_S, "a sale's length")
        for desk in desks:
            self.end_desk(desk)

        notes = notes_in_order(self.home)
        self.assertTrue(notes, "the stall was noted")
        pids = [desk.proc.pid for desk in desks]
        by_process = count_by_process(notes)
        others = [(pid, n) for pid, n in by_process if pid not in pids]
        self.assertLessEqual(
            len(notes), NOTES_PER_DESK * len(TIDS),
            "notes by process: the desks' %r; %d more of %d other processes (their kiv_vms), "
            "most %r; the first notes: %r"
            % ([(pid, n) for pid, n in by_process if pid in pids],
               sum(n for _, n in others), len(others), others[:8], notes[:12]))


class BusyDesksLockStallTest(BusyDesksCase):
    def test_eight_desks_selling_through_a_90_s_lock_stall_write_few_notes(self):
        log = self.home.path("kiv_comm.log")
        self.home.set("ENV", "LOGFILE", log)
        holders = []

        def stall():
            holders.append(Holder(log + ".lck"))
            self.assertTrue(holders[0].held, "the test's process holds the log's lock file")

        def release():
            for holder in holders:
                holder.release()
        self.sell_through_the_stall(stall, release)


class BusyDesksFifoStallTest(BusyDesksCase):
    def test_eight_desks_selling_through_a_90_s_fifo_stall_write_few_notes(self):
        fifo = self.home.path("kiv_comm.fifo")
        os.mkfifo(fifo)
        self.home.set("ENV", "LOGFILE", fifo)
        # The collector's end, and an end to write of the test's own (non-blocking), which
        # also keeps the reads from meeting end of file between two writers.
        reader = OutputReader(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        self.addCleanup(reader.close)
        filler = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, filler)
        fcntl.fcntl(filler, F_SETPIPE_SZ, PIPE_SIZE)

        def stall():
            reader.pause()
            fill(filler)
            with self.assertRaises(BlockingIOError, msg="the FIFO is full"):
                os.write(filler, b"=")
        self.sell_through_the_stall(stall, reader.resume)


if __name__ == "__main__":
    unittest.main()
