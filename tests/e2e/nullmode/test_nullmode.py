"""The NULL mode end to end: a cash-desk application in C runs operations through libkiv_vs and
the real kiv_vm with [PROXY] TYPE=NULL; the proxy answers a login itself and passes every other
request to the authorisation host (tests/peers/auth_host.py) over TCP or TLS; with [TILL]
UPDATE "Y" the end of day first runs the update exchange with tests/peers/update_server.py,
and a package it downloads is installed by the next operation through the updater stand-in
tests/peers/updater_standin.py (bin/kiv_vu). Where the NULL mode must take a host's answer as
terminal mode takes the terminal's, the same answer also goes through the terminal simulator
(tests/peers/terminal_sim.py).
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cashdesk"))
from desk_harness import (Desk, Home, Result, Terminal, Updater, close_desks, env,  # noqa: E402
                          msg, update_list, wait_until)

TID = "0001234567"
STORE = "1234567"  # the store's directory and name: the id without its leading zeros
LOGIN = msg("30", TID)
SALE = msg("10", TID, "000000001500")
END_OF_DAY = msg("21", TID)
SALE_WIDS = [b"50", b"60", b"32", b"32"]
# An approved result "60": the result code, amount, currency, date and time, merchant id
# (15 digits), reference number, response code "00", then the ESC-ended fields.
RESULT = ("0" "000000001500" "643" "20261214093000" "000000000000001" "123456789012" "00"
          "A1B2C3\x1b" "4111111111111111=2612\x1bVISA\x1bAPPROVED\x1b")
# The same result with the response code "05": declined.
DECLINED = RESULT.replace("00A1B2C3", "05A1B2C3")
ENDED_APPROVED = "[VeltaM] the host's answer ended after the approved result"


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


def make_ca(directory, name):
    pem, key = os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=" + name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return pem, key


def issue_cert(directory, name, ca, san):
    """A server certificate <name>.pem/.key for san, issued by ca (pem, key)."""
    key, csr = os.path.join(directory, name + ".key"), os.path.join(directory, name + ".csr")
    pem, ext = os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=%s\nextendedKeyUsage=serverAuth\n"
                % san)
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1],
            "-set_serial", str(int(time.time() * 1000) % 2000000000), "-days", "2",
            "-extfile", ext, "-out", pem)
    return pem, key


def test_ca():
    ca_dir = os.environ.get("KIV_TEST_CA_DIR", "")
    if not ca_dir:
        return None
    return os.path.join(ca_dir, "kiv_test_ca.pem"), os.path.join(ca_dir, "kiv_test_ca.key")


class Peer:
    """A peer of tests/peers/ that prints "PORT <n>" first and ends when its input closes."""

    def __init__(self, script, args):
        self.proc = subprocess.Popen([sys.executable, script] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("PORT "):
            raise AssertionError("%s did not start: %r" % (script, line))
        self.port = int(line.split()[1])
        self.addr = "127.0.0.1:%d" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        self.proc.stdout.close()


def records(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class NullCase(unittest.TestCase):
    def setUp(self):
        self.home = Home("real")
        self.tmp = tempfile.mkdtemp(prefix="kiv_null_")
        self.peers = []
        self.desks = []
        self.home.set("TILL", "CP", "866")
        self.home.set("PROXY", "TYPE", "NULL")
        self.home.sections["PROXY"].pop("ADDR", None)
        self.home.write_cfg()

    def tearDown(self):
        try:
            close_desks(self.desks)
        finally:
            for peer in self.peers:
                peer.stop()
            self.home.remove()
            shutil.rmtree(self.tmp, ignore_errors=True)

    def host(self, *args, tls=None, section=None):
        """Starts the authorisation host and points [AUTH] at it (tls: (cert, key))."""
        self.host_record = os.path.join(self.tmp, "host%d.jsonl" % len(self.peers))
        extra = ["--record", self.host_record] + list(args)
        if tls:
            extra += ["--cert", tls[0], "--key", tls[1]]
        peer = Peer(env("KIV_AUTH_HOST"), extra)
        self.peers.append(peer)
        auth = {"TYPE": "IPS" if tls else "IP", "ADDR": peer.addr, "SSLTO": "5000"}
        auth.update(section or {})
        self.home.sections["AUTH"] = auth
        self.home.write_cfg()
        return peer

    def desk(self, waits=None):
        extra = {"KIV_TEST_WAITS": waits} if waits else None
        desk = Desk(self.home, extra)
        self.desks.append(desk)
        self.assertEqual(desk.create(), "create ok")
        return desk

    @staticmethod
    def operation(desk, request):
        """Runs one operation: the answers before its end, and the final Result."""
        answers = []
        r = desk.do(request)
        while r.ret == 0:
            answers.append(r.out)
            r = desk.do()
        return answers, r

    def host_wids(self):
        return [r.get("wid") for r in records(self.host_record)]


class NullModeTest(NullCase):
    def test_login_is_answered_by_the_proxy(self):
        self.host()
        answers, end = self.operation(self.desk(), LOGIN)
        self.assertEqual(answers, [msg("31", TID)])
        self.assertEqual((end.ret, end.out), (9, msg("31", TID)), "closed with #0")
        self.assertEqual(self.host_wids(), [])

    def test_sales_through_the_host(self):
        """Each case: host options, [AUTH] settings, test waits; the answers' work ids (or
        whole messages) and the end: "#0" (9, last answer kept) or "#2" (9, "XAbad final")."""
        m3 = msg("5X", TID, "M3ERROR RECEIVING RESPONSE")
        no_slip = os.path.join(self.tmp, "no_slip.json")
        with open(no_slip, "w") as f:
            json.dump({"10": [["50", ""], ["60", RESULT]]}, f)
        cases = [
            ("length body", [], {}, None, SALE_WIDS, "#0"),
            ("one chunk of all", ["--encoding", "chunked", "--per-chunk", "0"], {}, None,
             SALE_WIDS, "#0"),
            ("chunks of two after holds", ["--encoding", "chunked", "--per-chunk", "2",
                                           "--holds", "2"], {}, None, SALE_WIDS, "#0"),
            ("holds that extend the wait", ["--encoding", "chunked", "--holds", "3",
                                            "--hold-delay-ms", "700"], {"TO": "2000"}, None,
             SALE_WIDS, "#0"),
            ("slow host: holds to the cash desk", ["--delay-ms", "1500"], {}, "t10=400",
             [b"55", "...", b"50", b"60", b"32", b"32"], "#0"),
            ("only a hold", ["--fault", "holdonly"], {}, None, [m3], "#0"),
            ("an HTML error page", ["--fault", "html:500"], {}, None, [m3], "#0"),
            ("an unusable Content-Length", ["--fault", "badlen:12a"], {}, None, [m3], "#0"),
            ("silence within TO", ["--fault", "silence"], {"TO": "1500"}, None, [m3], "#0"),
            ("silence without TO", ["--fault", "silence"], {}, "host=1500", [m3], "#0"),
            ("no print lines after the approval", ["--answers", no_slip], {}, None,
             [b"50", b"60"], "#0"),
            ("cut in the result", ["--fault", "cut:30"], {}, None,
             [b"50", msg("5X", TID, "M2NOTHING MORE")], "#2"),
        ]
        for name, args, auth, waits, expect, end in cases:
            with self.subTest(name):
                self.host(*args, section=auth)
                started = time.monotonic()
                answers, final = self.operation(self.desk(waits), SALE)
                self.check_answers(answers, expect)
                self.check_end(answers, final, end)
                self.assertLess(time.monotonic() - started, 20)
                self.assertEqual(self.host_wids(), ["10"])

    def test_host_faults_after_an_approved_result(self):
        """The host's connection fails after its approved "60": the operation ends approved
        ("#0", the "60" left in the buffer) without the print lines that did not come, and the
        log says so. The same faults before the "60", or after a declined one, still fail."""
        def answers_file(name, result):
            path = os.path.join(self.tmp, name)
            with open(path, "w") as f:
                json.dump({"10": [["50", ""], ["60", result], ["32", "0APPROVED"],
                                  ["32", "1THANK YOU"]]}, f)
            return path
        approved, declined = answers_file("approved.json", RESULT), answers_file("declined.json",
                                                                                 DECLINED)
        n60 = len(msg("60", TID, RESULT))
        after = len(msg("50", TID)) + 2 + n60  # the body's bytes up to the end of the "60"
        # Chunked, one message per chunk: "E" CR LF, the "50", CR LF, the 60's size line, it.
        after_chunk = 3 + len(msg("50", TID)) + 2 + len("%X\r\n" % n60) + n60
        m2 = msg("5X", TID, "M2NOTHING MORE")
        cases = [
            ("cut right after the result", approved, ["--fault", "cut:%d" % after], [b"50", b"60"],
             "#0"),
            ("cut after its separator", approved, ["--fault", "cut:%d" % (after + 2)],
             [b"50", b"60"], "#0"),
            ("cut in the first print line", approved, ["--fault", "cut:%d" % (after + 7)],
             [b"50", b"60"], "#0"),
            ("garbage after the result", approved, ["--fault", "junk:%d" % (after + 2)],
             [b"50", b"60"], "#0"),
            ("chunked, cut after the result's chunk", approved,
             ["--encoding", "chunked", "--fault", "cut:%d" % after_chunk], [b"50", b"60"], "#0"),
            ("cut in the result", approved, ["--fault", "cut:%d" % (after - 10)], [b"50", m2],
             "#2"),
            ("declined result, then cut", declined, ["--fault", "cut:%d" % (after + 2)],
             [b"50", b"60", m2], "#2"),
        ]
        for name, answers_path, args, expect, end in cases:
            with self.subTest(name):
                self.host("--answers", answers_path, *args)
                logged = self.home.log_text().count(ENDED_APPROVED)
                answers, final = self.operation(self.desk(), SALE)
                self.check_answers(answers, expect)
                self.check_end(answers, final, end)
                self.assertEqual(self.home.log_text().count(ENDED_APPROVED) - logged,
                                 1 if end == "#0" else 0)
                self.assertEqual(self.host_wids(), ["10"])

    def test_result_with_a_field_over_its_width(self):
        """The host's approved "60" whose text, card field or additional data is one character
        over its width reaches the cash desk as terminal mode passes such a result on: the
        fields before that one, the ESC-ended ones after it empty, no additional data. The
        print lines follow and the operation ends approved, in a length and a chunked body."""
        fixed = RESULT[:59]  # up to the response code
        pex = "4111111111111111=2612"
        cases = [
            ("text of 61", fixed + "A1B2C3\x1b" + pex + "\x1bVISA\x1b" + "T" * 61 + "\x1b",
             fixed + "A1B2C3\x1b" + pex + "\x1bVISA\x1b\x1b"),
            ("card field of 26", fixed + "A1B2C3\x1b" + "4" * 21 + "=2612\x1bVISA\x1bAPPROVED\x1b",
             fixed + "A1B2C3\x1b\x1b\x1b\x1b"),
            ("additional data of 61", RESULT + "R" * 61, RESULT),
        ]
        slip = [["32", "0APPROVED"], ["32", "1THANK YOU"]]
        for name, sent, got in cases:
            answers_path = os.path.join(self.tmp, "answers.json")
            with open(answers_path, "w") as f:
                json.dump({"10": [["50", ""], ["60", sent]] + slip}, f)
            expect = [msg("50", TID), msg("60", TID, got)] + [msg(w, TID, d) for w, d in slip]
            with self.subTest(name, mode="terminal"):
                # The same result from the terminal simulator, through the real kiv_vm.
                answers, final = self.terminal_sale([("50", ""), ("60", sent)] + slip)
                self.assertEqual(answers, expect)
                self.check_end(answers, final, "#0")
            for encoding in ("length", "chunked"):
                with self.subTest(name, encoding=encoding):
                    self.host("--answers", answers_path, "--encoding", encoding)
                    logged = self.home.log_text().count(ENDED_APPROVED)
                    answers, final = self.operation(self.desk(), SALE)
                    self.assertEqual(answers, expect)
                    self.check_end(answers, final, "#0")
                    self.assertEqual(self.home.log_text().count(ENDED_APPROVED), logged,
                                     "the whole slip came")
                    self.assertEqual(self.host_wids(), ["10"])

    def terminal_sale(self, answers):
        """A sale in terminal mode, in a home of its own, that the terminal simulator answers
        with these (work id, data) pairs: the answers before its end and the final Result."""
        home = Home("real")
        term = Terminal(home)
        desks = []
        try:
            term.answers("10", answers)
            term.start()
            desks.append(Desk(home))
            self.assertEqual(desks[0].create(), "create ok")
            return self.operation(desks[0], SALE)
        finally:
            try:
                close_desks(desks)
            finally:
                term.stop()
                home.remove()

    def check_answers(self, answers, expect):
        if "..." in expect:  # any number (at least one) of the element before it
            k = expect.index("...")
            rep = expect[k - 1]
            n = 0
            while n < len(answers) and answers[n][:2] == rep:
                n += 1
            self.assertGreaterEqual(n, 1, answers)
            answers = answers[n - 1:]
            expect = expect[:k] + expect[k + 1:]
        self.assertEqual(len(answers), len(expect), answers)
        for got, want in zip(answers, expect):
            if len(want) == 2:
                self.assertEqual(got[:2], want)
                self.assertEqual(got[2:12], TID.encode())
            else:
                self.assertEqual(got, want)

    def check_end(self, answers, final, end):
        self.assertEqual(final.ret, 9)
        if end == "#0":
            self.assertEqual(final.out, answers[-1])
        else:
            self.assertEqual(final.out, msg("5X", TID, "XAbad final"))

    def test_amount_with_a_letter_never_reaches_the_host(self):
        self.host()
        answers, final = self.operation(self.desk(), msg("10", TID, "0000000012a4"))
        self.assertEqual(answers, [msg("5X", TID, "05Invalid amount")])
        self.assertEqual(final.ret, 9)
        self.assertEqual(self.host_wids(), [])

    def test_unreachable_host_is_a_network_error(self):
        port = free_port()
        self.home.sections["AUTH"] = {"TYPE": "IP", "ADDR": "127.0.0.1:%d" % port}
        self.home.write_cfg()
        answers, final = self.operation(self.desk(), SALE)
        self.assertEqual(answers, [msg("5X", TID, "M4NETWORK ERROR[1]127.0.0.1:%d" % port)])
        self.assertEqual((final.ret, final.out), (9, answers[-1]))
        # In the national code page the library puts its own words in place of the English.
        self.home.set("TILL", "CP", "1251")
        answers, _ = self.operation(self.desk(), SALE)
        self.assertEqual((answers[0][:12], answers[0][14:16]), (b"5X" + TID.encode(), b"M4"))
        self.assertTrue(answers[0].endswith(b"[1]127.0.0.1:%d" % port), answers)
        self.assertNotIn(b"NETWORK ERROR", answers[0])

    def test_tls(self):
        ca = test_ca()
        if ca is None:
            self.skipTest("this build trusts real CAs only: no test CA to sign with")
        good = issue_cert(self.tmp, "good", ca, "IP:127.0.0.1")
        foreign = issue_cert(self.tmp, "foreign", make_ca(self.tmp, "other"), "IP:127.0.0.1")
        wrong_name = issue_cert(self.tmp, "wrongname", ca, "DNS:other.example,IP:127.0.0.2")
        for name, cert, ok in (("test CA", good, True), ("another CA", foreign, False),
                               ("another name", wrong_name, False)):
            with self.subTest(name):
                peer = self.host(tls=cert)
                answers, final = self.operation(self.desk(), SALE)
                if ok:
                    self.assertEqual([a[:2] for a in answers], SALE_WIDS)
                    self.assertEqual(self.host_wids(), ["10"])
                else:
                    self.assertEqual(answers, [msg("5X", TID, "M5SSL ERROR[2]%s" % peer.addr)])
                    self.assertEqual(self.host_wids(), [])
                self.assertEqual(final.ret, 9)


def children(pid):
    """The process ids whose parent is pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(name))
    return found


def gone(pid):
    """True when the process has ended (reaped, or a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


class StuckProxyTest(NullCase):
    """kiv_vm stopped (SIGSTOP) after the host got the sale: the cash desk gets "XL"; the late
    answers stay collectable, and the next sale gets a new proxy and only its own answers."""

    XL = msg("5X", TID, "XLnot recv resp")

    def setUp(self):
        super().setUp()
        self.stopped = []

    def tearDown(self):
        # A proxy left stopped (a failed test) goes on, so that the desks can end.
        for pid in self.stopped:
            if not gone(pid):
                os.kill(pid, signal.SIGCONT)
        super().tearDown()

    def stopped_sale(self, waits):
        """Starts a sale, stops its proxy once the host has the request, and returns the desk
        (its step given up with "XL") and the stopped proxy's process id."""
        self.host("--fault", "silence@1")
        desk = self.desk(waits)
        desk.send(Desk.do_line(SALE))
        self.assertTrue(wait_until(lambda: len(records(self.host_record)) == 1))
        proxies = children(desk.proc.pid)
        self.assertEqual(len(proxies), 1, proxies)
        os.kill(proxies[0], signal.SIGSTOP)
        self.stopped.append(proxies[0])
        first = Result(desk.reply())
        while first.ret == 0 and first.out[:2] == b"55":  # a hold sent before it stopped
            first = desk.do()
        self.assertEqual((first.ret, first.out), (9, self.XL))
        return desk, proxies[0]

    def test_the_next_sale_ends_the_stopped_proxy_and_gets_its_own_answers(self):
        desk, stopped = self.stopped_sale("answer=1500")
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, self.XL), "stopped: nothing to collect")
        other_sale = msg("10", TID, "000000002500")
        answers, final = self.operation(desk, other_sale)
        self.assertEqual([a[:2] for a in answers], SALE_WIDS)
        self.assertEqual(answers[1][14:27], b"0000000002500", "the result of this sale")
        self.assertEqual((final.ret, final.out), (9, answers[-1]))
        self.assertTrue(gone(stopped), "the stopped proxy was ended")
        self.assertEqual([(r.get("wid"), r.get("data")) for r in records(self.host_record)],
                         [("10", "000000001500"), ("10", "000000002500")])
        self.assertEqual(self.home.lock_files(), [])
        self.assertIn("[VeltaS] No answer came: a new request ends the operation before",
                      self.home.log_text())

    def test_a_late_answer_is_still_collected_without_a_request(self):
        # The host's silence costs the proxy its total wait (host=...), then "M3".
        desk, stopped = self.stopped_sale("answer=1500,host=2000,t10=1000")
        os.kill(stopped, signal.SIGCONT)
        r = desk.do()
        for _ in range(200):
            if not (r.ret == 0 and r.out[:2] == b"55" or r.out == self.XL):
                break
            r = desk.do()
        m3 = msg("5X", TID, "M3ERROR RECEIVING RESPONSE")
        self.assertEqual((r.ret, r.out), (0, m3))
        final = desk.do()
        self.assertEqual((final.ret, final.out), (9, m3), "a refused first request ends with #0")
        self.assertEqual(self.host_wids(), ["10"])
        self.assertEqual(self.home.lock_files(), [])


class UpdateCase(NullCase):
    """[TILL] UPDATE "Y": the update server serves the terminal's files from ROOT/1234567/."""

    def setUp(self):
        super().setUp()
        self.home.set("TILL", "UPDATE", "Y")
        os.makedirs(self.home.path("DOWNLOAD"))
        os.makedirs(self.home.path("UPLOAD", STORE))
        self.root = os.path.join(self.tmp, "root")
        os.makedirs(os.path.join(self.root, STORE))
        self.script("!R #ver.info:\n!E \n")
        self.update_record = os.path.join(self.tmp, "update.jsonl")

    def served(self, name):
        """The path of a file the update server serves to this terminal."""
        return os.path.join(self.root, STORE, name)

    def script(self, text):
        with open(self.served("script.txt"), "w") as f:
            f.write(text)

    def update_server(self, *args):
        peer = Peer(env("KIV_UPDATE_SERVER"),
                    ["--root", self.root, "--store", os.path.join(self.tmp, "store"),
                     "--record", self.update_record] + list(args))
        self.peers.append(peer)
        self.home.sections["FT"] = {"TYPE": "IP", "ADDR": peer.addr}
        self.home.write_cfg()
        return peer

    def gnr(self):
        try:
            with open(self.home.path(STORE, STORE + ".gnr"), "rb") as f:
                return f.read()
        except OSError:
            return b""


class UpdateExchangeTest(UpdateCase):
    def test_end_of_day_runs_the_exchange_and_later_requests_are_accepted(self):
        self.host()
        self.update_server()
        desk = self.desk()
        answers, _ = self.operation(desk, SALE)
        self.assertEqual(answers, [msg("5X", TID, "10Must do upload")])
        self.assertEqual(self.host_wids(), [])

        answers, final = self.operation(desk, END_OF_DAY)
        while answers and answers[0][:2] == b"55":
            answers.pop(0)
        self.assertEqual([a[:2] for a in answers], [b"22", b"32", b"32"])
        self.assertEqual(final.ret, 9)
        done = [(r["method"], r["query"].get("file")) for r in records(self.update_record)]
        self.assertEqual(done, [("GET", "script.txt"), ("PUT", "ver.info")])
        self.assertIn(b"DTL", self.gnr(), "the general record holds the date of the exchange")

        answers, final = self.operation(desk, SALE)
        self.assertEqual([a[:2] for a in answers], SALE_WIDS)
        self.assertEqual(self.host_wids(), ["21", "10"])

    def test_failed_exchange_refuses_later_requests(self):
        self.host()
        self.update_server("--fault", "script.txt=status:500@100")
        desk = self.desk()
        answers, final = self.operation(desk, END_OF_DAY)
        self.assertEqual(answers[-1:], [msg("5X", TID, "09HOST CONNECTION ERROR")])
        self.assertEqual(final.ret, 9)
        self.assertNotIn(b"DTL", self.gnr())
        answers, _ = self.operation(desk, SALE)
        self.assertEqual(answers, [msg("5X", TID, "10Must do upload")])
        self.assertEqual(self.host_wids(), [])

    def test_general_record_that_cannot_be_written_is_logged_as_an_error(self):
        self.host()
        self.update_server()
        desk = self.desk()
        self.operation(desk, LOGIN)  # the first start lays out the store
        blocker = self.home.path(STORE, STORE + ".gnr.tmp")
        os.makedirs(os.path.join(blocker, "in the way"))
        answers, final = self.operation(desk, END_OF_DAY)
        self.assertEqual([a[:2] for a in answers if a[:2] != b"55"], [b"22", b"32", b"32"])
        self.assertEqual(final.ret, 9)
        self.assertIn("[VeltaM::Update] the general record could not be written after the "
                      "exchange", self.home.log_text())


class DownloadedPackageTest(UpdateCase):
    """A package the end of day's exchange downloads is installed by the desk's next operation,
    through the updater stand-in (bin/kiv_vu) and its three calls."""

    FILES = {"payload.txt": "v2"}

    def setUp(self):
        super().setUp()
        self.updater = Updater(self.home)
        self.new_updater = Updater.program("the updater the package brings")
        self.updater.make_package(self.served("update_vm.zip"), self.FILES, self.new_updater)
        self.script("!S #update_vm.zip:\n!R #ver.info:\n!E \n")
        self.download = self.home.path("DOWNLOAD", STORE)
        self.host()
        self.update_server()

    def end_of_day(self, desk):
        """Runs the end of day, which downloads the package; its name."""
        answers, final = self.operation(desk, END_OF_DAY)
        self.assertEqual([a[:2] for a in answers if a[:2] != b"55"], [b"22", b"32", b"32"])
        self.assertEqual(final.ret, 9)
        packages = [n for n in os.listdir(self.download) if re.fullmatch(r"[0-9a-f]{8}\.001", n)]
        self.assertEqual(len(packages), 1, os.listdir(self.download))
        name = packages[0]
        listed = update_list(self.download)
        self.assertEqual(listed["LAST"].get("HI"), name)
        self.assertNotIn("INST", listed["LAST"])
        self.assertTrue(listed["LOADED"]["UPDATE_VM.ZIP"].startswith(name + "&"), listed)
        self.assertEqual(self.updater.calls(), [], "nothing waited when the end of day began")
        return name

    def login(self, desk):
        answers, final = self.operation(desk, LOGIN)
        self.assertEqual(answers, [msg("31", TID)])
        self.assertEqual((final.ret, final.out), (9, msg("31", TID)))

    def test_the_next_operation_installs_the_package_then_runs(self):
        # The installation's start over must fit into the launch window on a loaded machine.
        desk = self.desk("launch=60000")
        name = self.end_of_day(desk)

        self.login(desk)
        self.assertEqual(self.updater.calls(), ["unpack", "check", "install"])
        self.assertEqual(update_list(self.download)["LAST"].get("INST"), name)
        self.assertEqual(sorted(os.listdir(self.download)), ["script.txt", "verslist.upd"],
                         "the package is deleted once installed")
        self.assertEqual(self.updater.installed(), sorted(self.FILES))
        for installed, text in self.FILES.items():
            self.assertEqual(self.home.read(installed), text)
        with open(self.updater.path, encoding="utf-8") as f:
            self.assertEqual(f.read(), self.new_updater, "the new updater took the old one's place")
        self.assertFalse(os.path.exists(self.home.path("UPDATE_T")))
        self.assertTrue(wait_until(lambda: self.home.lock_files() == []), self.home.lock_files())

        # Installed once: the next operation runs without the updater.
        self.login(desk)
        self.assertEqual(self.updater.calls(), ["unpack", "check", "install"])
        self.assertEqual(self.host_wids(), ["21"])

    def test_a_package_the_updater_fails_to_install_is_set_aside(self):
        self.updater.faults({"install": {"exit": 1}})
        desk = self.desk("launch=60000")
        name = self.end_of_day(desk)

        self.login(desk)
        self.assertEqual(self.updater.calls(), ["unpack", "check", "install"])
        self.assertEqual(sorted(os.listdir(self.download)),
                         ["bad-" + name, "script.txt", "verslist.upd"])
        # Nothing else waits: the list moves on past the package set aside.
        self.assertEqual(update_list(self.download)["LAST"].get("INST"), name)
        self.assertIsNone(self.updater.installed())
        for installed in self.FILES:
            self.assertFalse(os.path.exists(self.home.path(installed)))
        self.assertIn("[VeltaS] Not installed, set aside: ", self.home.log_text())

        self.login(desk)
        self.assertEqual(self.updater.calls(), ["unpack", "check", "install"],
                         "set aside: not tried again")
        self.assertEqual(self.host_wids(), ["21"])


if __name__ == "__main__":
    unittest.main()
