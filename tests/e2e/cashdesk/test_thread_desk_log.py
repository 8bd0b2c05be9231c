"""A cash desk that hands its work to threads that come and go: it loads the library and makes
its session on a thread that then ends, and makes every eftp_do call on a thread of its own.
Whatever thread opened the log, or has ended since, the log's descriptor stays the log's for
the life of the process: the desk keeps no more descriptors after any number of sales,
threads, loads and unloads than before them (a desk that lost one a call would fail every sale
after a thousand calls or so), and a child it forks later logs through it as its own. Nor is
a standard output the log cannot write (open for reading only) taken again line after line.
Through the library, the real kiv_vm and the terminal simulator.
"""

import collections
import os
import re
import unittest

from desk_harness import Desk, OutputReader, RealDeskCase, msg, result_data, wait_until
from test_answer_nowait import Screen, notes_by_pid
from test_terminal_stop import lines_by_pid

TID = "0001234567"
SALE = msg("10", TID, "000000000100")
LOGIN = msg("30", TID)
SALES = 40
CYCLES = 20
# What a desk may hold after its sales beyond what it held after its login: one, for what the
# library may keep of its last operation until the next call.
SPARE = 1
# The note of a log that took its log again, its descriptor no longer found to be its own.
LOST = "is no longer the log's"
# The library's line of each request it takes, with the request's header.
REQUEST_LINE = "[eftp_do] ReqHdr: "


def request_lines(data, pid, request):
    """How many lines of the process in the log data name the request's header."""
    return len(re.findall(rb"\{%08X\} (?:L\[\d+:\d+\] )?: %s%s" % (
        pid, re.escape(REQUEST_LINE.encode()), request[:14].hex().upper().encode()), data))


def usual_operation(request):
    """The answers of an approved login or sale as command "operation" gives them."""
    tid = request[2:12].decode()
    if request[:2] == b"30":
        answers = [msg("31", tid)]
    else:
        answers = [msg("50", tid), msg("60", tid, result_data()), msg("32", tid, "1THANK YOU")]
    return "operation ret=9 approved=yes answers=" + ",".join(a.hex() for a in answers)


def desk_on_threads(case, nofile=None, **options):
    """A desk (Desk's options) that has loaded the library and made its session on a thread
    that ended, and makes each eftp_do call on a thread of its own; nofile: its soft limit of
    descriptors, set first. It loads the library at its start too: that first load (on its
    main thread) is unloaded first."""
    desk = Desk(case.home, **options)
    case.desks.append(desk)
    desk.calls_on_threads = True
    if nofile is not None:
        case.assertEqual(desk.command("nofile %d" % nofile), "nofile set")
    case.assertEqual(desk.command("unload"), "unloaded")
    case.assertEqual(desk.command("thread load ; create some.cfg"), "loaded ; create ok")
    return desk


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class FlatDescriptorsCase(RealDeskCase):
    def setUp(self):
        super().setUp()
        self.usual_answers()
        self.term.start()

    def check_flat(self, desk, before, spare, what):
        """The desk holds at most spare descriptors more than before (desk.descriptors())."""
        now = desk.descriptors()
        added = collections.Counter(name for fd, name in now.items() if before.get(fd) != name)
        self.assertLessEqual(len(now) - len(before), spare,
                             "%d descriptors more in the desk %s; new ones: %r"
                             % (len(now) - len(before), what, dict(added)))

    def lost_notes(self):
        return ["%08X: %s" % (pid, text) for pid, texts in notes_by_pid(self.home).items()
                for text in texts if LOST in text]


class ThreadDeskLogTest(FlatDescriptorsCase):
    def desk_on(self, kind):
        """A desk on threads whose log is of the kind; a function that gives the log so far."""
        if kind == "file":
            self.home.set("ENV", "LOGFILE", self.home.path("kiv_comm.log"))
            desk = desk_on_threads(self)
            return desk, lambda: read_bytes(self.home.path("kiv_comm.log"))
        self.home.set("ENV", "LOGFILE", "stdout")
        if kind == "pipe":
            reader_end, desk_end = os.pipe()
            reader = OutputReader(reader_end)
            self.addCleanup(reader.close)
            data = reader.data
        else:
            screen = Screen(self)
            desk_end = screen.desk_end()
            data = screen.data
        try:
            desk = desk_on_threads(self, stdout=desk_end)
        finally:
            os.close(desk_end)
        return desk, data

    def test_sales_on_threads_that_end_keep_the_desk_descriptors_flat(self):
        # (case, where the log is)
        cases = [("log file", "file"), ("stdout a pipe", "pipe"), ("stdout a terminal", "pty")]
        for case, kind in cases:
            with self.subTest(case=case):
                lost_before = self.lost_notes()
                desk, log = self.desk_on(kind)
                self.run_usual(desk, [LOGIN])
                after_login = desk.descriptors()
                self.run_usual(desk, [SALE] * SALES)
                self.check_flat(desk, after_login, SPARE, "after %d sales" % SALES)
                self.assertTrue(wait_until(lambda: request_lines(log(), desk.proc.pid, SALE)
                                           == SALES),
                                "the library's lines of the %d sales in the log: %d"
                                % (SALES, request_lines(log(), desk.proc.pid, SALE)))
                self.assertEqual(self.lost_notes(), lost_before)
                self.end_desk(desk)

    def test_library_loaded_used_and_unloaded_by_threads_leaves_no_descriptor(self):
        desk = Desk(self.home)
        self.desks.append(desk)
        self.assertEqual(desk.command("unload"), "unloaded")
        before = desk.descriptors()
        # A thread loads the library, sells through a session of its own and ends; the main
        # thread unloads the library.
        cycle = "thread load ; create some.cfg ; operation %s ; destroy" % SALE.hex()
        for n in range(1, CYCLES + 1):
            self.assertEqual(desk.command(cycle).split(" ; "),
                             ["loaded", "create ok", usual_operation(SALE), "destroyed"],
                             "cycle %d" % n)
            self.assertEqual(desk.command("unload"), "unloaded", "cycle %d" % n)
        self.check_flat(desk, before, 0, "after %d cycles" % CYCLES)
        self.desks.remove(desk)
        desk.close()
        self.assertEqual(desk.proc.returncode, 0, "the cash desk ended by itself")

    def test_child_forked_after_the_loading_thread_ended_logs_as_its_own(self):
        desk = desk_on_threads(self)
        reply = desk.command("forkop " + SALE.hex())
        m = re.match(r"^child (\d+) exited (\d+)$", reply)
        self.assertIsNotNone(m, reply)
        child = int(m.group(1))
        self.assertEqual(int(m.group(2)), 0, "the child's sale approved")
        texts = lines_by_pid(read_bytes(self.home.path("kiv_comm.log"))).get(child, [])
        for line in (REQUEST_LINE + SALE[:14].hex().upper(), "[eftp_do] out: 9"):
            self.assertIn(line, texts, "the child's own lines in the log")
        self.assertEqual(self.lost_notes(), [], "notes of the child %08X (the desk %08X)"
                         % (child, desk.proc.pid))
        self.end_desk(desk)

    def test_stdout_open_for_reading_only_is_given_up_once(self):
        self.home.set("ENV", "LOGFILE", "stdout")
        null = os.open(os.devnull, os.O_RDONLY)
        try:
            desk = self.new_desk(stdout=null)
        finally:
            os.close(null)
        self.run_usual(desk, [LOGIN])
        after_login = desk.descriptors()
        self.run_usual(desk, [SALE] * SALES)
        self.check_flat(desk, after_login, SPARE, "after %d sales" % SALES)
        notes = notes_by_pid(self.home).get(desk.proc.pid, [])
        about_stdout = [n for n in notes if "standard output" in n or "'stdout'" in n]
        self.assertEqual(len(about_stdout), 1,
                         "one note of the desk's about its standard output: %r" % notes)
        self.end_desk(desk)


if __name__ == "__main__":
    unittest.main()
