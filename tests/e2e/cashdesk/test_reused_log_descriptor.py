"""A cash desk that closes descriptors it did not open itself and opens its own, which take the
same numbers, as daemons do: first thing in main, or after eftp_create. The number of the
log's descriptor then names the desk's journal, its socket to the back office, a lock file or
pipe of the library's own, or nothing. The log must never write into what is not its own, nor
close it, nor cost an operation; where its own object is still there (a log file by its name,
standard output that descriptor 1 still names) the lines of the library and of kiv_vm go on.
Through the library (linked, so that its log opens before the desk's main, or loaded with
dlopen), the real kiv_vm and the terminal simulator, at the system's own waits.
"""

import os
import re
import socket
import unittest

from desk_harness import OutputReader, RealDeskCase, msg, wait_until

# One terminal, with a simulator of its own, for each case of a test: a case whose proxy is
# left behind cannot hold up the next one.
TIDS = ("0001234561", "0001234562", "0001234563", "0001234564")
SALES = 3
# What the desk writes into its journal after each sale.
JOURNAL_LINE = "sale %d closed"
# The log line format, and what the desk prints of each result on its own standard output
# (the library writes it out before its lines when that is a regular file).
LOG_LINE = re.compile(rb"^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d \{([0-9A-F]{8})\} "
                      rb"(?:L\[\d+:\d+\] )?: (.*)\r$")
RESULT_LINE = re.compile(rb"^ret=-?\d+ out=(?:-|[0-9a-f]+)$")
# kiv_vm's lines of a sale from its start to its end: it takes the sale's amount.
PROXY_SALE = ("[VeltaM] in", "[VeltaM] EFTPParsP [TR.AMT] - present [dL:12] '000000000100'",
              "[VeltaM] out")


def sale(tid):
    return msg("10", tid, "000000000100")


def login(tid):
    return msg("30", tid)


class ReusedLogDescriptorTest(RealDeskCase):
    def setUp(self):
        super().setUp()
        self.file_log = self.home.sections["ENV"]["LOGFILE"]
        self.usual_answers()
        self.term.start(tids=TIDS)

    def desk_with_stdout(self, n, kind, **options):
        """A desk (new_desk's options) whose standard output is a regular file or a pipe, and a
        function that gives what came there once the desk and its proxies have ended."""
        if kind == "file":
            path = self.home.path("stdout%d.txt" % n)
            with open(path, "wb") as f:
                desk = self.new_desk(stdout=f.fileno(), **options)

            def written():
                with open(path, "rb") as f:
                    return f.read()
            return desk, written
        reader_end, desk_end = os.pipe()
        reader = OutputReader(reader_end)
        self.addCleanup(reader.close)
        try:
            desk = self.new_desk(stdout=desk_end, **options)
        finally:
            os.close(desk_end)

        def collected():
            self.assertTrue(wait_until(reader.ended), "the pipe's writers are gone")
            return reader.data()
        return desk, collected

    def open_journal(self, desk, n, kind):
        """The desk opens its journal, a file in the work directory or a socket to the back
        office (a listener of the test's), on descriptor 3; a function that gives what came
        there once the desk and its proxies have ended."""
        if kind == "file":
            path = self.home.path("work", "journal%d.txt" % n)
            self.assertEqual(desk.command("open " + path), "opened 3")

            def written():
                with open(path, "rb") as f:
                    return f.read()
            return written
        office = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(office.close)
        self.assertEqual(desk.command("connect %d" % office.getsockname()[1]), "connected 3")
        office.settimeout(60)
        reader = OutputReader(office.accept()[0].detach())
        self.addCleanup(reader.close)

        def received():
            self.assertTrue(wait_until(reader.ended), "the back office's peers are gone")
            return reader.data()
        return received

    def check_journal(self, data, wanted):
        logged = len([line for line in data.split(b"\n") if LOG_LINE.match(line)])
        self.assertEqual(data.decode("latin-1"), wanted,
                         "the journal holds the desk's lines only, not %d of the log" % logged)

    def check_log(self, data, desk, tid):
        """Every byte of the log is in a whole line of the log (or of a result the desk printed),
        and both the library and kiv_vm logged each of the sales."""
        lines = data.split(b"\n")
        self.assertEqual(lines.pop(), b"", "stray bytes at the log's end")
        by_pid = {}
        for line in lines:
            m = LOG_LINE.match(line)
            if m is None:
                self.assertRegex(line, RESULT_LINE, "stray bytes in the log")
                continue
            by_pid.setdefault(int(m.group(1), 16), []).append(m.group(2).decode("latin-1"))
        request = "[eftp_do] ReqHdr: " + sale(tid)[:14].hex().upper()
        self.assertEqual(by_pid.pop(desk.proc.pid, []).count(request), SALES,
                         "the library's lines of the sales")
        proxies = [texts for texts in by_pid.values() if all(t in texts for t in PROXY_SALE)]
        self.assertEqual(len(proxies), SALES, "kiv_vm's lines of the sales: %r" % by_pid)

    def test_journal_on_the_log_number_holds_only_the_desk_lines(self):
        # (case, LOGFILE, the desk's standard output, its journal, the desk's options); a desk
        # that does not close its descriptors at its start closes them after eftp_create.
        cases = [
            ("stdout a file", "stdout", "file", "file", dict(linked=True, close_fds=True)),
            ("stdout a pipe", "stdout", "pipe", "file", dict(linked=True, close_fds=True)),
            ("log file", self.file_log, "file", "file", dict(linked=True, close_fds=True)),
            ("back office socket", "stdout", "file", "socket", dict(replies_on_stderr=True)),
        ]
        for n, (case, logfile, stdout, journal_kind, options) in enumerate(cases):
            with self.subTest(case=case):
                tid = TIDS[n]
                self.home.set("ENV", "LOGFILE", logfile)
                desk, stdout_data = self.desk_with_stdout(n, stdout, **options)
                if not options.get("close_fds"):
                    self.assertEqual(desk.command("closefrom 3"), "closed from 3")
                journal = self.open_journal(desk, n, journal_kind)
                self.run_usual(desk, [login(tid)])
                for k in range(1, SALES + 1):
                    self.run_usual(desk, [sale(tid)])
                    self.assertEqual(desk.command("jwrite 3 " + JOURNAL_LINE % k), "wrote")
                self.end_desk(desk)
                wanted = "".join(JOURNAL_LINE % k + "\n" for k in range(1, SALES + 1))
                self.check_journal(journal(), wanted)
                if logfile == self.file_log:
                    with open(logfile, "rb") as f:
                        self.check_log(f.read(), desk, tid)
                else:
                    self.check_log(stdout_data(), desk, tid)

    def test_operations_go_on_after_the_desk_closes_the_log_number(self):
        # (case, descriptors the desk holds when it loads the library, the log's number then)
        cases = [
            ("eight held: the log at 11, nothing there after the close", 8, 11),
            ("none held: the log at 3, the library's own files there", 0, 3),
        ]
        self.home.set("ENV", "LOGFILE", "stdout")
        for n, (case, held, log_fd) in enumerate(cases):
            with self.subTest(case=case):
                tid = TIDS[n]
                desk, log = self.desk_with_stdout(n, "file", replies_on_stderr=True,
                                                  hold_fds=held)
                self.assertEqual(os.readlink("/proc/%d/fd/%d" % (desk.proc.pid, log_fd)),
                                 self.home.path("stdout%d.txt" % n), "the log's descriptor")
                self.assertEqual(desk.command("closefrom 3"), "closed from 3")
                self.run_usual(desk, [login(tid)] + [sale(tid)] * SALES)
                self.end_desk(desk)
                self.check_log(log(), desk, tid)

    def test_unloading_the_library_leaves_the_desk_file_on_the_log_number_open(self):
        for n, (case, logfile) in enumerate([("stdout a file", "stdout"),
                                             ("log file", self.file_log)]):
            with self.subTest(case=case):
                tid = TIDS[n]
                self.home.set("ENV", "LOGFILE", logfile)
                desk, _ = self.desk_with_stdout(n, "file", replies_on_stderr=True)
                self.assertEqual(desk.command("closefrom 3"), "closed from 3")
                journal = self.open_journal(desk, n, "file")
                self.run_usual(desk, [login(tid)])
                self.assertEqual(desk.destroy(), "destroyed")
                self.assertEqual(desk.command("unload"), "unloaded")
                self.assertEqual(desk.command("jwrite 3 day closed"), "wrote",
                                 "the journal still open")
                self.desks.remove(desk)
                desk.close()
                self.assertEqual(desk.proc.returncode, 0)
                self.check_journal(journal(), "day closed\n")



class ReusedLogDescriptorReapingDeskTest(ReusedLogDescriptorTest):
    """The same with a desk that reaps its children in a SIGCHLD handler of its own."""

    SIGCHLD = "waitreap"


if __name__ == "__main__":
    unittest.main()
