"""The log (LOGFILE) is a FIFO that a log collector reads. The collector may end, be restarted
or hang: neither may cost a payment. A reader gone must not end the cash desk (SIGPIPE at its
default, as a plain C program has it), kiv_dt or kiv_vm; a reader that stops reading must not
hold an operation up for more than the log's bound once. Through the library, the real kiv_vm
and the terminal simulator, at the system's own waits.
"""

import os
import signal
import subprocess
import sys
import unittest

from desk_harness import RealDeskCase, msg, wait_until

TID = "0001234567"
SALE = msg("10", TID, "000000000100")
LOGIN = msg("30", TID)
SALES = 6
# What an operation may take with its log stalled: its processes each wait the log's 3-s
# bound once at most, far below the 30-s waits for an answer that would give it up.
OPERATION_S = 15

# Opens the FIFO for reading, says so, then copies what comes to its output file; with "hold"
# it reads nothing until a line "read" comes on its standard input. It holds a write end too,
# so that its reads wait for lines instead of meeting end of file between two writers.
COLLECTOR = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
keep = os.open(sys.argv[1], os.O_WRONLY)
os.set_blocking(fd, True)
print("open", flush=True)
if sys.argv[3] == "hold":
    sys.stdin.readline()
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        data = os.read(fd, 65536)
        if not data:
            break
        out.write(data)
"""


class Collector:
    def __init__(self, fifo, out, mode="read"):
        self.out = out
        self.proc = subprocess.Popen([sys.executable, "-c", COLLECTOR, fifo, out, mode],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.opened = self.proc.stdout.readline().strip() == "open"

    def read_now(self):
        self.proc.stdin.write("read\n")
        self.proc.stdin.flush()

    def text(self):
        try:
            with open(self.out, encoding="latin-1") as f:
                return f.read()
        except OSError:
            return ""

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=60)

    def close(self):
        self.kill()
        self.proc.stdin.close()
        self.proc.stdout.close()


class FifoLogCase(RealDeskCase):
    def setUp(self):
        super().setUp()
        self.fifo = self.home.path("kiv_comm.fifo")
        os.mkfifo(self.fifo)
        self.home.set("ENV", "LOGFILE", self.fifo)

    def collector(self, mode="read"):
        c = Collector(self.fifo, self.home.path("collected.log"), mode)
        self.addCleanup(c.close)
        self.assertTrue(c.opened)
        return c

    def sim_received_sale(self):
        record = self.term.sims[0][1]
        with open(record) as f:
            return any(line.startswith("msg " + SALE.hex().upper()) for line in f)

    def notes(self):
        return self.home.read("work/kiv_expt.log")


class FifoLogTest(FifoLogCase):
    def test_collector_killed_during_a_sale_costs_no_desk_and_no_payment(self):
        self.held_sale()
        self.term.start()
        collector = self.collector()
        desk = self.new_desk()
        r = desk.do(SALE)
        self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
        self.assertIn("[VeltaS]", collector.text())
        collector.kill()
        self.let_held_sale_end(desk)
        self.assertIn("Broken pipe", self.notes())

    def test_collector_that_stops_reading_holds_no_operation_up(self):
        self.usual_answers()
        self.term.start()
        collector = self.collector("hold")
        desk = self.new_desk()
        _, longest = self.run_usual(desk, [LOGIN] + [SALE] * SALES)
        self.assertLessEqual(longest, OPERATION_S)
        self.assertIn("no room for", self.notes())

        # Reading again, the collector gets the lines of the next operation.
        collector.read_now()
        r = desk.do(LOGIN)
        self.assertEqual((r.ret, r.out), (0, msg("31", TID)))
        self.assertEqual(desk.do().ret, 9)
        self.assertTrue(wait_until(lambda: "[eftp_do] out: 9" in collector.text()[-4096:]),
                        "lines reach the collector again")
        self.assertIn("written again after", self.notes())
        self.assertEqual(desk.destroy(), "destroyed")
        self.assertEqual(self.home.lock_files(), [])


class FifoLogReapingDeskTest(FifoLogTest):
    """The same with a desk that reaps its children in a SIGCHLD handler of its own."""

    SIGCHLD = "waitreap"


class FifoLogDriverTest(FifoLogCase):
    def test_collector_killed_while_kiv_dt_sells_costs_no_payment(self):
        self.term.answers("30", [("31", "")])
        self.held_sale()
        self.term.start()
        collector = self.collector()
        dt = subprocess.Popen([os.path.join(self.home.bin, "kiv_dt"), "1234567", "0", "100"],
                              cwd=self.home.work, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(self.sim_received_sale), "the terminal has the sale")
            collector.kill()
            with open(self.go, "w"):
                pass
            status = dt.wait(timeout=120)
        finally:
            if dt.poll() is None:
                dt.kill()
                dt.wait()
        out = self.home.read("work/stdout.txt")
        self.assertEqual(status, 0, out)
        self.assertIn("KIV_DT: Recevd (60", out)
        self.assertIn("KIV_DT: Finished (3200012345670A1THANK YOU,9)", out)
        self.assertIn("Broken pipe", self.notes())


if __name__ == "__main__":
    unittest.main()
