"""The README's examples as an integrator runs them: installed in <home>/bin/ beside the
deliverables libkiv_vs.so and kiv_vm, with the configuration the README gives, against the
terminal simulator (tests/peers/terminal_sim.py) and, without a terminal ([PROXY] TYPE=NULL),
the authorisation host (tests/peers/auth_host.py).

The login example logs in; the second example sells, waits the pause, and reverses the sale
under the reference number of its "60" (with the terminal, against the README's scenario
examples/terminal_scenario.json). What the terminal or the host received is checked,
and how the second example answers a decline, a refused reversal and a reversal made within
the pause.

Environment (set by CMake): KIV_VS_DELIVERABLE, KIV_VM_DELIVERABLE, KIV_LOGIN_EXAMPLE,
KIV_SALE_REVERSAL_EXAMPLE, KIV_PEERS.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

PEERS = os.environ["KIV_PEERS"]
SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                        "terminal_scenario.json")
ESC = "\x1b"
TID = "0001234567"


def result(amount, reference, code="00", text="APPROVED"):
    """The data of a "60": result code, amount, currency, date and time, merchant id,
    reference number, response code, authorisation code, card, card type, text."""
    return ("0" + amount + "643" + "20261214093000" + "000000000000001" + reference + code +
            "A1B2C3" + ESC + "4111111111111111=2612" + ESC + "VISA" + ESC + text + ESC)


class Peer:
    """A peer that prints its port first ("PORT <n>" or "<n>")."""

    def __init__(self, args):
        self.proc = subprocess.Popen([sys.executable] + args, stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline().split()[-1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


class ExamplesTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kiv_examples_")
        self.addCleanup(shutil.rmtree, self.home, True)
        os.mkdir(os.path.join(self.home, "bin"))
        os.mkdir(os.path.join(self.home, "work"))
        for source, name in ((os.environ["KIV_VS_DELIVERABLE"], "libkiv_vs.so"),
                             (os.environ["KIV_VM_DELIVERABLE"], "kiv_vm"),
                             (os.environ["KIV_LOGIN_EXAMPLE"], "login"),
                             (os.environ["KIV_SALE_REVERSAL_EXAMPLE"], "sale_reversal")):
            shutil.copy2(source, os.path.join(self.home, "bin", name))
        self.record = os.path.join(self.home, "peer.record")

    def configure(self, proxy, auth="TYPE=NULL", pause=1):
        """veltamgl.cfg as the README's configuration section gives it, and the pauses."""
        with open(os.path.join(self.home, "veltamgl.cfg"), "w") as f:
            f.write("[ENV]\nLOGFILE=%s\n[TILL]\nCP=866\n[PROXY]\n%s\n[AUTH]\n%s\n[FT]\nTYPE=NULL\n"
                    % (os.path.join(self.home, "kiv_comm.log"), proxy, auth))
        with open(os.path.join(self.home, "eftpos.cfg"), "w") as f:
            f.write("[COMMON]\nDefaultOkTimeout=%d\nDefaultNOkTimeout=%d\n" % (pause, pause))

    def terminal(self, sale, reversal, pause=1):
        """The terminal simulator answering "30", "10" and "1A" with the given steps."""
        scenario = os.path.join(self.home, "terminal.json")
        with open(scenario, "w") as f:
            json.dump({"scripts": {"30": [{"send": "31"}],
                                   "10": [{"send": w, "data": d} for w, d in sale],
                                   "1A": [{"send": w, "data": d} for w, d in reversal]}}, f)
        peer = Peer([os.path.join(PEERS, "terminal_sim.py"), "--scenario", scenario,
                     "--record", self.record, "--turnaround-ms", "20"])
        self.addCleanup(peer.stop)
        self.configure("TYPE=IP\nADDR=127.0.0.1:%d" % peer.port, pause=pause)

    def run_example(self, *args):
        run = subprocess.run([os.path.join(self.home, "bin", args[0])] + list(args[1:]),
                             cwd=os.path.join(self.home, "work"), capture_output=True,
                             text=True, errors="replace", timeout=300)
        return run.returncode, run.stdout

    def terminal_got(self):
        """(work id, data) of each message the terminal received."""
        got = []
        with open(self.record) as f:
            for line in f:
                kind, _, hexdata = line.strip().partition(" ")
                if kind == "msg":
                    m = bytes.fromhex(hexdata).decode("latin-1")
                    self.assertEqual(m[2:12], TID)
                    got.append((m[:2], m[14:]))
        return got

    def test_login_then_sale_and_its_reversal_with_the_terminal(self):
        # The README's scenario, and what the README says the example prints with it.
        peer = Peer([os.path.join(PEERS, "terminal_sim.py"), "--scenario", SCENARIO,
                     "--record", self.record, "--turnaround-ms", "20"])
        self.addCleanup(peer.stop)
        self.configure("TYPE=IP\nADDR=127.0.0.1:%d" % peer.port)
        self.assertEqual(self.run_example("login"), (0, "answer 31\nended 9\n"))
        status, out = self.run_example("sale_reversal", "1234567", "1234", "1")
        self.assertEqual(status, 0, out)
        self.assertEqual(out.splitlines(), [
            "terminal busy...",
            "result: response code 00, reference number 123456789012, APPROVED",
            "slip: SALE 12.34",
            "slip: THANK YOU",
            "result: response code 00, reference number 210987654321, APPROVED",
            "slip: REVERSED",
            "sale 123456789012 reversed"])
        # The reversal carries the sale's reference number and amount.
        self.assertEqual(self.terminal_got(), [("30", ""), ("10", "000000001234"),
                                               ("1A", "123456789012" + "000000001234")])

    def test_login_then_sale_and_its_reversal_without_a_terminal(self):
        host = Peer([os.path.join(PEERS, "auth_host.py"), "--record", self.record,
                     "--no-stdin-watch"])
        self.addCleanup(host.stop)
        self.configure("TYPE=NULL", auth="TYPE=IP\nADDR=127.0.0.1:%d" % host.port)
        self.assertEqual(self.run_example("login"), (0, "answer 31\nended 9\n"))
        status, out = self.run_example("sale_reversal", "1234567", "1500", "1")
        self.assertEqual(status, 0, out)
        self.assertIn("sale 123456789012 reversed", out)
        with open(self.record) as f:
            got = [(r["wid"], r["data"]) for r in map(json.loads, f)]
        self.assertEqual(got, [("10", "000000001500"), ("1A", "123456789012000000001500")])

    def test_refusals_end_the_example_with_their_reason(self):
        approved = ("60", result("000000001234", "123456789012"))
        cases = [
            # name, sale, reversal, pause in eftpos.cfg, exit status, last line, work ids sent
            ("declined", [("50", ""), ("60", result("000000001234", "123456789012", "05",
                                                       "DECLINED")), ("32", "1DECLINED")],
             [], 1, 1, "not sold: declined", ["10"]),
            ("refused by the terminal", [("5X", "Z1CARD BLOCKED")], [], 1, 1,
             "not sold: Z1CARD BLOCKED", ["10"]),
            ("reversal refused", [("50", ""), approved, ("32", "1THANK YOU")],
             [("50", ""), ("5X", "Z2TOO LATE")], 1, 4,
             "sale 123456789012 not reversed: Z2TOO LATE", ["10", "1A"]),
            # The example waits 1 s + 1 s; eftpos.cfg asks for 3 s after a good sale.
            ("reversal within the pause", [("50", ""), approved, ("32", "1THANK YOU")],
             [("50", ""), approved], 3, 4, "sale 123456789012 not reversed: XAbad final",
             ["10"]),
        ]
        for name, sale, reversal, pause, status, last, wids in cases:
            with self.subTest(case=name):
                if os.path.exists(self.record):
                    os.remove(self.record)
                self.terminal(sale, reversal, pause)
                code, out = self.run_example("sale_reversal", "1234567", "1234", "1")
                self.assertEqual(code, status, out)
                self.assertEqual(out.splitlines()[-1], last, out)
                self.assertEqual([w for w, _ in self.terminal_got()], wids)

    def test_unreachable_terminal(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            free = s.getsockname()[1]
        self.configure("TYPE=IP\nADDR=127.0.0.1:%d" % free)
        code, out = self.run_example("sale_reversal", "1234567", "1234", "1")
        self.assertEqual(code, 1, out)
        self.assertEqual(out.splitlines(), ["not sold: M1Communication with the terminal is not"])


if __name__ == "__main__":
    unittest.main()
