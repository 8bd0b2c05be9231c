"""The log on standard output (LOGFILE=stdout) of a cash desk that is a plain C program:
SIGPIPE at its default, each result printed to its standard output with stdio and never
flushed. Whatever that standard output is (a terminal whose output is stopped, too), whatever
becomes of its reader, and wherever the desk moves its descriptor 1 later, the log must not
kill the desk, hold a call up past its bound, push the desk's own output out, or follow a
closed descriptor 1 into a file the desk opens later. Through the library, the real kiv_vm
(which logs to the same standard output) and the terminal simulator, at the system's own
waits.
"""

import os
import socket
import termios
import threading
import time
import unittest

from desk_harness import CLOSED, OutputReader, RealDeskCase, msg, result_data, wait_until

TID = "0001234567"
SALE = msg("10", TID, "000000000100")
LOGIN = msg("30", TID)
SALES = 6
# What a call may take with its log stalled: the library and the proxy each wait the log's
# 3-s bound once at most, far below the 30-s waits that would give an operation up.
CALL_S = 15
# How long the journal's reader reads nothing.
STALL_S = 60
# The user a supervisor starts the till under.
OTHER_USER = (65534, 65534)
# A terminal's flow control (IXON): Ctrl-S stops its output, Ctrl-Q lets it go on.
XOFF = b"\x13"
XON = b"\x11"


def read_all(reader, into):
    """Reads the journal into the bytearray until it ends."""
    while True:
        data = reader.recv(65536)
        if not data:
            return
        into.extend(data)


class StdoutLogCase(RealDeskCase):
    def setUp(self):
        super().setUp()
        self.home.set("ENV", "LOGFILE", "stdout")

    def desk_on_journal(self):
        """The terminal started and a desk whose standard output is a stream socket, as a
        service's journal has it: (the desk, the reader's end). The desk's sending side is as
        small as the system allows, so that a stalled reader fills it within a few lines."""
        self.term.start()
        desk_end, reader = socket.socketpair()
        self.addCleanup(reader.close)
        with desk_end:
            desk_end.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            return self.new_desk(stdout=desk_end.fileno()), reader

    def notes(self):
        return self.home.read("work/kiv_expt.log")

    def sell_through_the_stall(self, desk, stalled_from):
        """A login and sales, one after the other for as long as the stall that began at
        stalled_from lasts (at least SALES of them): each call within CALL_S, the stall noted."""
        longest, _ = self.run_usual(desk, [LOGIN] + [SALE] * SALES)
        sales = SALES
        while time.monotonic() - stalled_from < STALL_S:
            longest = max(longest, self.run_usual(desk, [SALE])[0])
            sales += 1
        self.assertLessEqual(longest, CALL_S, "the longest call of %d sales" % sales)
        self.assertIn("no room for", self.notes())


class StdoutLogTest(StdoutLogCase):
    def test_journal_reader_gone_during_a_sale_costs_no_desk_and_no_payment(self):
        self.held_sale()
        desk, reader = self.desk_on_journal()
        r = desk.do(SALE)
        self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
        reader.setblocking(False)
        self.assertIn(b"[VeltaS]", reader.recv(1 << 20), "the log reaches the journal")
        reader.close()
        self.let_held_sale_end(desk)
        self.assertIn("Can`t write log 'stdout': Broken pipe", self.notes())

    def test_journal_that_reads_nothing_for_60_s_holds_no_call_up(self):
        self.usual_answers()
        desk, reader = self.desk_on_journal()
        # Sales go on for as long as the reader reads nothing.
        self.sell_through_the_stall(desk, time.monotonic())

        # Reading again, the journal gets the lines of the next operation (after those that
        # have waited in it since the stall began).
        reader.setblocking(False)
        try:
            while reader.recv(65536):
                pass
        except BlockingIOError:
            pass
        reader.setblocking(True)
        got = bytearray()
        reading = threading.Thread(target=read_all, args=(reader, got))
        reading.start()
        self.run_usual(desk, [LOGIN])
        self.assertTrue(wait_until(lambda: b"[eftp_do] out: 9" in got),
                        "lines reach the journal again")
        reader.shutdown(socket.SHUT_RDWR)
        reading.join()
        self.assertIn("written again after", self.notes())
        self.assertEqual(desk.destroy(), "destroyed")

    def test_pipe_of_another_user_that_nobody_reads_holds_no_call_up(self):
        if os.geteuid() != 0:
            self.skipTest("only root can run the desk as another user")
        self.usual_answers()
        self.term.start()
        self.home.give_to(*OTHER_USER)
        # Made by this process (root): the desk, another user, cannot open it again.
        reader, desk_end = os.pipe()
        self.addCleanup(os.close, reader)
        try:
            desk = self.new_desk(stdout=desk_end, user=OTHER_USER)
        finally:
            os.close(desk_end)
        longest, _ = self.run_usual(desk, [LOGIN] + [SALE] * SALES)
        self.assertLessEqual(longest, CALL_S)
        self.assertIn("no room for", self.notes())
        self.assertEqual(desk.destroy(), "destroyed")

    def test_stdout_closed_at_load_leaves_the_file_the_desk_opens_then_alone(self):
        self.usual_answers()
        self.term.start()
        desk = self.new_desk(stdout=CLOSED)
        journal = self.home.path("work", "journal.txt")
        self.assertEqual(desk.command("open " + journal), "opened 1")
        self.run_usual(desk, [LOGIN, SALE])
        self.assertEqual(desk.destroy(), "destroyed")
        self.desks.remove(desk)
        desk.close()
        self.assertEqual(desk.proc.returncode, 0)
        with open(journal, "rb") as f:
            self.assertEqual(f.read(), b"", "log lines went into the desk's journal")
        self.assertEqual(self.notes().count("standard output is closed"), 1, self.notes())

    def test_collector_gone_after_the_desk_moved_its_output_costs_no_desk_and_no_payment(self):
        # Standard output a regular file as the library loads; then the desk hands it to a
        # collector's FIFO, which goes away in the middle of a sale.
        self.held_sale(holds=1)
        self.term.start()
        with open(self.home.path("stdout.txt"), "wb") as f:
            desk = self.new_desk(stdout=f.fileno())
        fifo = self.home.path("collector.fifo")
        os.mkfifo(fifo)
        collector = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            self.assertEqual(desk.command("redirect " + fifo), "redirected")
            r = desk.do(SALE)
            self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
            r = desk.do()
            self.assertEqual((r.ret, r.out), (0, msg("55", TID)))
        finally:
            os.close(collector)
        self.let_held_sale_end(desk)


class StdoutLogReapingDeskTest(StdoutLogTest):
    """The same with a desk that reaps its children in a SIGCHLD handler of its own."""

    SIGCHLD = "waitreap"


class StdoutLogTerminalTest(StdoutLogCase):
    """Standard output a terminal (a pty, whose master side the test reads as the terminal's
    screen), whose output stops for a minute: by XOFF, or because nothing reads it."""

    def desk_on_terminal(self):
        """The terminal started and a desk whose standard output is the pty: (the desk, the
        screen, the pty's path)."""
        self.term.start()
        master, tty = os.openpty()
        self.assertTrue(termios.tcgetattr(tty)[0] & termios.IXON, "XOFF stops the output")
        path = os.ttyname(tty)
        screen = OutputReader(master)
        self.addCleanup(screen.close)
        try:
            return self.new_desk(stdout=tty), screen, path
        finally:
            os.close(tty)

    def timed_do(self, desk, calls, request=None):
        """One eftp_do; its (result, answer) and how long it took go to calls."""
        started = time.monotonic()
        r = desk.do(request)
        calls.append(((r.ret, r.out), round(time.monotonic() - started, 1)))
        return r

    def test_output_stopped_around_the_approval_holds_no_call_up(self):
        self.held_sale()
        desk, screen, _ = self.desk_on_terminal()
        r = desk.do(SALE)
        self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
        os.write(screen.fd, XOFF)
        stopped_from = time.monotonic()
        xon = threading.Timer(STALL_S, os.write, (screen.fd, XON))
        xon.start()
        self.addCleanup(xon.cancel)

        # The terminal approves while the output is stopped.
        with open(self.go, "w"):
            pass
        calls = []
        while len(calls) < 3 and self.timed_do(desk, calls).ret == 0:
            pass
        self.assertLessEqual(max(took for _, took in calls), CALL_S, calls)
        self.assertEqual([answer for answer, _ in calls],
                         [(0, msg("60", TID, result_data())), (0, msg("32", TID, "1THANK YOU")),
                          (9, msg("32", TID, "1THANK YOU"))])
        self.assertIn("no room for", self.notes())

        # Going on after XON, the screen gets the lines of the next sale.
        xon.join()
        self.assertGreaterEqual(time.monotonic() - stopped_from, STALL_S)
        shown = len(screen.data())
        self.run_usual(desk, [SALE])
        self.assertTrue(wait_until(lambda: b"[eftp_do] out: 9" in screen.data()[shown:]),
                        "lines reach the terminal again")
        self.assertEqual(desk.destroy(), "destroyed")
        self.desks.remove(desk)
        desk.close()
        self.assertEqual(desk.proc.returncode, 0)
        self.assertEqual(self.home.lock_files(), [])
        self.assertNotIn(b"ret=", screen.data(), "the desk's own output went to the terminal")

    def test_terminal_that_reads_nothing_for_60_s_holds_no_call_up(self):
        self.usual_answers()
        desk, screen, path = self.desk_on_terminal()
        # The screen stops reading with its buffer full already (of what came before), so
        # that the log meets it full from its first line on.
        screen.pause()
        stalled_from = time.monotonic()
        before = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            while os.write(before, b"=" * 4096):
                pass
        except BlockingIOError:
            pass
        finally:
            os.close(before)
        reading = threading.Timer(STALL_S, screen.resume)
        reading.start()
        self.addCleanup(reading.cancel)

        self.sell_through_the_stall(desk, stalled_from)

        # Reading again, the screen gets the lines of the next operation.
        reading.join()
        shown = len(screen.data())
        self.run_usual(desk, [LOGIN])
        self.assertTrue(wait_until(lambda: b"[eftp_do] out: 9" in screen.data()[shown:]),
                        "lines reach the terminal again")
        self.assertIn("written again after", self.notes())
        self.assertEqual(desk.destroy(), "destroyed")
        self.assertNotIn(b"ret=", screen.data(), "the desk's own output went to the terminal")



class StdoutLogTerminalReapingDeskTest(StdoutLogTerminalTest):
    """The same with a desk that reaps its children in a SIGCHLD handler of its own."""

    SIGCHLD = "waitreap"


if __name__ == "__main__":
    unittest.main()
