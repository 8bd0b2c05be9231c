"""kiv_vm_a7 end to end: the test program that reaches the command-line authorisation, the end of
day and the storing handler through the A7 host device, against the A7 host simulator.

Its command-line mode runs as kiv_vm's mode 1 with PATH=VALUE words; its pipe mode runs a
cash-desk session, driven here as the cash-desk library drives kiv_vm. The store is read back
by an independent reader of its index format (44-byte records, status at bytes 20 to 27, least
significant byte first, closed by a 2-byte check sum).
"""

import os
import queue
import shutil
import struct
import subprocess
import sys
import unittest

import vm_harness as vh

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
from line_process import LineProcess  # noqa: E402

TID = "0000000001"
TRACK2 = "4111111111111111=25121010000012300000"
PEX = "************1111=****"  # as the till device puts it for a card read in a session
SALE = "TR.TYP=257"
EOD = "TR.TYP=268435456"
REVSALE = "TR.TYP=65810"
VOID = 0x1000000
EXPORTED = 0x2000000
PFX = 22  # the prefix of an authorisation request


class A7Sim(LineProcess):
    """tests/peers/a7_host_sim.py; its event lines are collected as they come."""

    def __init__(self, conns=("{}",)):
        cmd = [sys.executable, vh.env_path("KIV_A7_SIM")]
        for c in conns:
            cmd += ["--conn", c]
        super().__init__(cmd)
        self.port = int(self.expect("PORT ").split()[1])

    def events(self, name, settle=0.3):
        """The messages of the lines "RECV <i> <name> <hex>" so far, after a quiet moment."""
        while True:
            try:
                line = self.lines.get(timeout=settle)
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
        out = []
        for line in self.seen:
            parts = line.split()
            if len(parts) == 4 and parts[0] == "RECV" and parts[2] == name:
                out.append(bytes.fromhex(parts[3]))
            elif len(parts) >= 2 and parts[0] == name:
                out.append(line)
        return out

    def stop(self):
        self.close()


def index_statuses(home):
    """The status of every record of the terminal's index, oldest first."""
    try:
        with open(home.path("1", "1.idx"), "rb") as f:
            data = f.read()
    except OSError:
        return []
    if not data:
        return []
    body = data[:-2]
    assert len(body) % 44 == 0, len(data)
    return [struct.unpack("<Q", body[i + 20:i + 28])[0] for i in range(0, len(body), 44)]


class A7Case(unittest.TestCase):
    conns = ("{}",)
    till = {}

    def setUp(self):
        self.sim = A7Sim(self.conns)
        self.addCleanup(self.sim.stop)
        till = {"ID": TID}
        till.update(self.till)
        self.home = vh.Home({
            "TILL": till,
            "AUTH": {"TYPE": "IP", "ADDR": "127.0.0.1:%d" % self.sim.port, "TO": "3000"},
            "PROXY": {"TYPE": "NULL"},
        }, binary=vh.env_path("KIV_VM_A7"))
        self.addCleanup(self.home.remove)

    def run_a7(self, *words, program=None):
        proc = subprocess.run([program or self.home.program] + list(words), cwd=self.home.dir,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return proc.returncode

    def sale(self, amount="000000001500"):
        self.assertEqual(self.run_a7(SALE, "TR.AMT=" + amount, "TR.S.TR2=" + TRACK2, "TR.PEX=" + PEX,
                                     "TR.ENM=2"), 0)

    def session(self, wid, data=""):
        """One cash-desk session: the request, then every block up to the closing message."""
        proxy = vh.Proxy(self.home, TID)
        self.addCleanup(proxy.close)
        proxy.hello()
        proxy.write_block(vh.message(wid, TID, data))
        blocks = proxy.answers(timeout=30.0)
        self.assertEqual(proxy.wait(), 0)
        return blocks

    @staticmethod
    def wids(blocks):
        """The work ids, runs of holds written once as "55+"."""
        out = []
        for b in blocks:
            w = b[:2].decode("latin-1")
            if w == "55" and out and out[-1] in ("55", "55+"):
                out[-1] = "55+"
            else:
                out.append(w)
        return out


class CommandLineTest(A7Case):
    """The command-line mode: one authorisation or one end of day per run."""

    def test_sale_reversal_and_end_of_day(self):
        self.sale()
        auth = self.sim.events("AUTH")
        self.assertEqual(len(auth), 1)
        self.assertEqual(auth[0][PFX:PFX + 4], b"256 ")
        self.assertEqual(auth[0][PFX + 52:PFX + 58], b"000001")
        rfn = auth[0][PFX + 111:PFX + 123].decode()
        self.assertEqual(index_statuses(self.home), [257])

        # The reversal goes out under the sale's number and voids it.
        self.assertEqual(self.run_a7(REVSALE, "TR.RFN=" + rfn, "TR.AMT=000000001500", "TR.ENM=1"), 0)
        auth = self.sim.events("AUTH")
        self.assertEqual(len(auth), 2)
        self.assertEqual(auth[1][PFX:PFX + 4], b"1024")
        self.assertEqual(auth[1][PFX + 52:PFX + 58], b"000001")
        self.assertEqual(auth[1][PFX + 111:PFX + 123].decode(), rfn)
        self.assertEqual(index_statuses(self.home), [257 | VOID, 65810])

        # The counter did not go back with the reversal: the next sale takes number 2.
        self.sale()
        auth = self.sim.events("AUTH")
        self.assertEqual(auth[2][PFX + 52:PFX + 58], b"000002")

        # The end of day passes on the reversal and the second sale, then empties the store.
        self.assertEqual(self.run_a7(EOD), 0)
        self.assertEqual(len(self.sim.events("EXPT")), 2)
        self.assertEqual(index_statuses(self.home), [])
        self.assertFalse(os.path.exists(self.home.path("1", "1.dta")))
        self.assertTrue(os.path.isfile(self.home.path("1", "1.gnr")))

    def test_reversal_of_a_larger_amount_never_reaches_the_host(self):
        self.sale()
        rfn = self.sim.events("AUTH")[0][PFX + 111:PFX + 123].decode()
        self.assertEqual(self.run_a7(REVSALE, "TR.RFN=" + rfn, "TR.AMT=000000001501", "TR.ENM=1"), 0)
        self.assertEqual(len(self.sim.events("AUTH")), 1)
        self.assertEqual(index_statuses(self.home), [257])

    def test_word_without_a_value_path_ends_the_start(self):
        self.assertEqual(self.run_a7(SALE, "TR.ENM=two"), 2)
        self.assertEqual(self.run_a7(SALE, "=5"), 2)
        self.assertEqual(self.run_a7("TR.TYP"), 2)
        self.assertEqual(self.sim.events("CONN"), [])

    def test_kiv_vm_mode_1_stores_nothing(self):
        program = self.home.path("bin", "kiv_vm_real")
        shutil.copy2(vh.env_path("KIV_VM_DELIVERABLE"), program)
        self.assertEqual(self.run_a7("-x", SALE, program=program), 0)
        self.assertEqual(self.sim.events("CONN"), [])
        self.assertEqual(index_statuses(self.home), [])
        self.assertTrue(os.path.isfile(self.home.path("1", "1.gnr")))


class RefusingHostTest(A7Case):
    conns = ('{"rcd":"05"}',)

    def test_refused_sale_is_not_stored(self):
        self.sale()
        self.assertEqual(len(self.sim.events("AUTH")), 1)
        self.assertEqual(index_statuses(self.home), [])


class BareAnswerTest(A7Case):
    """A host that answers the prefixed request with the bare 1400-byte record, its code a
    digit and a blank."""
    conns = ('{"bare":true,"rcd":"0 "}', '{"bare":true,"rcd":"5 "}')

    def test_approval_is_stored_and_a_refusal_is_not(self):
        self.sale()
        self.assertIn("SENT 0 RESP BARE", self.sim.events("SENT"))
        self.assertEqual(index_statuses(self.home), [257])
        self.sale()
        self.assertEqual(len(self.sim.events("AUTH")), 2)
        self.assertEqual(index_statuses(self.home), [257])


# Two report records; authorisations answered late enough that the cash desk sees a hold.
REPORT = ('{"delay_ms":400,"records":[{"TC":"0","CT":"VI","NC":"00002","NA":"000000003000"},'
          '{"TC":"A","CT":"VI","NC":"00001","NA":"000000001500"}]}')


class SessionTest(A7Case):
    """Sessions over the pipes with the storing handler deciding every step."""
    conns = (REPORT,)

    def test_login(self):
        self.assertEqual(self.wids(self.session("30")), ["31", "#0"])

    def test_sale_needs_an_end_of_day(self):
        blocks = self.session("10", "000000001500" + TRACK2)
        self.assertEqual(self.wids(blocks), ["5X", "#0"])
        self.assertEqual(vh.parse(blocks[0])[2], b"10Must do upload")

    def test_end_of_day_sale_and_day_report(self):
        self.sale()
        self.sale("000000000700")
        got = self.wids(self.session("21"))
        self.assertEqual(got[:2], ["55+", "22"])
        self.assertEqual(got[-1], "#0")
        self.assertEqual(len(self.sim.events("EXPT")), 2)
        self.assertEqual(index_statuses(self.home), [])

        # Now within 28 hours of an end of day: a sale goes through and is stored.
        blocks = self.session("10", "000000002500" + TRACK2)
        got = self.wids(blocks)
        self.assertEqual(got[:3], ["50", "53", "55+"])
        self.assertIn("60", got)
        self.assertEqual(got[-1], "#0")
        result = [b for b in blocks if b[:2] == b"60"][0]
        self.assertEqual(vh.parse(result)[2][:13], b"0000000002500")
        self.assertEqual(index_statuses(self.home), [257])

        # A day report of type 1: the Z report, then the stored sale, then the totals.
        got = self.wids(self.session("25", "1"))
        self.assertEqual(got, ["55", "60", "36", "#0"])
        reports = self.sim.events("REPORT")
        self.assertEqual([r for r in reports if r.endswith(" Z")], [reports[-1]])

        # A day report of type 5 prints its slip and asks the host nothing.
        got = self.wids(self.session("25", "5"))
        self.assertEqual(got[-1], "#0")
        self.assertNotIn("55", got)
        self.assertIn("32", got)
        self.assertEqual(self.sim.events("REPORT"), reports)


class NoPrinterTest(A7Case):
    conns = (REPORT,)
    till = {"PRINTER": "N"}

    def test_end_of_day_ends_after_its_answer(self):
        got = self.wids(self.session("21"))
        self.assertEqual(got, ["55+", "22", "#0"])


if __name__ == "__main__":
    unittest.main()
