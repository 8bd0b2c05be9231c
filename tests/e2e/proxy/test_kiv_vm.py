"""kiv_vm end to end: the real program, started as the library starts it, against the terminal
simulator over TCP, TLS and a pseudo-terminal.

Each case of a table runs one whole session: "HELLO", the request, the answers as they
arrive, the closing message; and checks what the terminal received. Start-up failures are
checked for their exit status and for a pipe left silent.
"""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import vm_harness as vh

TID = "0000000001"
SALE = ("10", "000000001500")


def send(wid, data="", **kw):
    step = {"send": wid, "data": data}
    step.update(kw)
    return step


LAST_LINE = send("32", "1THANK YOU")
RESULT = send("60", vh.result_data())


class SessionCase(unittest.TestCase):
    """Runs sessions described by dicts:
        request      (wid, data) written after HELLO, raw bytes, or None for no request
        scripts      the simulator's scripts; interrupt: its interrupting requests
        cfg          veltamgl.cfg sections over the defaults
        waits        shortened waits of the test build
        send_after   {answer wid: (wid, data)}: a request written when that answer arrives
                     (or raw bytes, written unframed)
        close_pipe   True: the cash desk closes its end of the request pipe after HELLO
        expect       the work ids of the blocks after HELLO, closing message included
        data         {index: bytes}: the data of some of those blocks
        terminal_got / terminal_not  work ids the terminal must / must not have received
        within_ms    the most the session may take from the request to its closing message
        answer_s     the longest wait for each block (default 20 s)
        sim_args     further arguments of the simulator
        proxy_by_transport  {transport: [PROXY] settings} for that transport only
    """

    transport = "tcp"
    fmt = None
    # Extra settings of the [PROXY] section of this transport.
    proxy_extra = {}

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kiv_vm_case_")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def proxy_section(self, sim):
        if self.transport == "pty":
            section = {"TYPE": "RS", "ADDR": sim.address}
        elif self.transport == "tls":
            section = {"TYPE": "IPS", "ADDR": "127.0.0.1:%s" % sim.address, "SSLTO": "5000"}
        else:
            section = {"TYPE": "IP", "ADDR": "127.0.0.1:%s" % sim.address}
        if self.fmt:
            section["FMT"] = self.fmt
        section.update(self.proxy_extra)
        return section

    def start_sim(self, case):
        scenario = {"scripts": case.get("scripts", {})}
        if "faults" in case:
            scenario["faults"] = case["faults"]
        if "interrupt" in case:
            scenario["interrupt"] = case["interrupt"]
        if self.fmt == "H":
            scenario["format"] = "bare"
        cert = key = None
        if self.transport == "tls":
            if not os.environ.get("KIV_TEST_CA_DIR"):
                self.skipTest("this build trusts real CAs only: no test CA to sign with")
            cert, key = vh.make_server_cert(self.tmp)
        workdir = tempfile.mkdtemp(dir=self.tmp)
        sim = vh.Simulator(scenario, self.transport, workdir=workdir, cert=cert, key=key,
                           args=case.get("sim_args", ()))
        self.addCleanup(sim.stop)
        return sim

    def run_case(self, case):
        sim = self.start_sim(case)
        cfg = {"PROXY": self.proxy_section(sim)}
        cfg["PROXY"].update(case.get("proxy_by_transport", {}).get(self.transport, {}))
        for name, values in case.get("cfg", {}).items():
            cfg.setdefault(name, {}).update(values)
        home = vh.Home(cfg)
        self.addCleanup(home.remove)
        for rel, text in case.get("files", {}).items():
            os.makedirs(os.path.dirname(home.path(rel)), exist_ok=True)
            with open(home.path(rel), "w") as f:
                f.write(text)
        proxy = vh.Proxy(home, TID, waits=case.get("waits"))
        self.addCleanup(proxy.close)
        proxy.hello()
        started = time.monotonic()
        if case.get("close_pipe"):
            os.close(proxy.wfd)
            proxy.wfd = -1
        request = case.get("request", None)
        if isinstance(request, tuple):
            proxy.write_block(vh.message(request[0], TID, request[1]))
        elif request is not None:
            proxy.write_block(request)
        after = case.get("send_after", {})

        def on_answer(block):
            wid = block[:2].decode("latin-1")
            if wid in after:
                if isinstance(after[wid], bytes):
                    proxy.write_raw(after[wid])
                else:
                    proxy.write_block(vh.message(after[wid][0], TID, after[wid][1]))

        blocks = proxy.answers(timeout=case.get("answer_s", 20.0), on_answer=on_answer)
        took_ms = (time.monotonic() - started) * 1000.0
        self.assertEqual(proxy.wait(), 0)
        if "within_ms" in case:
            self.assertLess(took_ms, case["within_ms"], blocks)
        got = [b[:2].decode("latin-1") for b in blocks]
        expect = case["expect"]
        if case.get("expect_tail"):
            self.assertEqual(got[-len(expect):], expect, blocks)
        else:
            self.assertEqual(got, expect, blocks)
        for index, data in case.get("data", {}).items():
            self.assertEqual(vh.parse(blocks[index])[2], data, blocks[index])
        for index, tid in case.get("tids", {}).items():
            self.assertEqual(vh.parse(blocks[index])[1], tid, blocks[index])
        closing = blocks[-1]
        self.assertEqual(closing, closing[:2] + vh.UNKNOWN_TID + b"00")
        received = [m[:2].decode("latin-1") for m in sim.received()]
        for wid in case.get("terminal_got", []):
            self.assertIn(wid, received, sim.records())
        for wid in case.get("terminal_not", []):
            self.assertNotIn(wid, received, sim.records())
        return blocks, sim, home


# The cases every transport runs.
BASIC_CASES = {
    "login_30_31": dict(request=("30", ""), scripts={"30": [send("31")]},
                        expect=["31", "#0"], terminal_got=["30"]),
    "sale_with_print_lines": dict(
        request=SALE,
        scripts={"10": [send("50"), send("52"), RESULT, send("32", "0CARD 1234"), LAST_LINE]},
        expect=["50", "52", "60", "32", "32", "#0"],
        data={3: b"0CARD 1234", 4: b"1THANK YOU"}, tids={0: TID.encode()},
        terminal_got=["10"]),
}

# Session behaviour, over TCP.
SESSION_CASES = {
    "holds_55_passed_on": dict(
        request=SALE,
        scripts={"10": [send("50"), send("55", repeat=2, delay_ms=50), RESULT, LAST_LINE]},
        expect=["50", "55", "55", "60", "32", "#0"]),
    "terminal_refuses_first_request": dict(
        request=SALE, scripts={"10": [send("5X", "Z1DECLINED")]},
        expect=["5X", "#0"], data={0: b"Z1DECLINED"}),
    "invalid_amount_never_sent": dict(
        request=("10", "0000000012a4"), scripts={"10": [send("50")]},
        expect=["5X", "#0"], data={0: b"05Invalid amount"}, terminal_not=["10"]),
    "request_out_of_sequence": dict(
        request=("50", ""), expect=["5X", "#2"], tids={0: TID.encode()},
        data={0: b"I4Incorrect sequence of inquiries from cash desk"}, terminal_not=["50"]),
    "request_that_does_not_parse": dict(
        request=b"1", expect=["5X", "#2"], tids={0: vh.UNKNOWN_TID},
        data={0: b"I1Incorrect an inquiry format from cash desk"}),
    # A request longer than the proxy can take: refused at once, not left to the request
    # wait as if nothing had come.
    "request_too_long_for_the_port": dict(
        request=vh.message("10", TID, "0" * 20000), scripts={"10": [send("50")]},
        expect=["5X", "#2"], tids={0: vh.UNKNOWN_TID},
        data={0: b"I1Incorrect an inquiry format from cash desk"}, terminal_not=["10"]),
    "no_request_within_the_wait": dict(
        request=None, waits={"request": 300}, expect=["5X", "#1"], tids={0: vh.UNKNOWN_TID},
        data={0: b"I8The inquiry from cash desk wasn't transferred during the allocated "
                 b"interval of time"}),
    # The whole session's bound while a request is awaited: I8, as when the request wait
    # itself runs out (while the terminal is awaited it is I6; see below).
    "session_bound_in_the_request_wait_answers_I8": dict(
        request=None, waits={"session": 500}, within_ms=15000, expect=["5X", "#1"],
        tids={0: vh.UNKNOWN_TID},
        data={0: b"I8The inquiry from cash desk wasn't transferred during the allocated "
                 b"interval of time"}),
    # A cash desk that goes away while its request is awaited ends the wait at once.
    "request_wait_ended_by_the_cash_desk_closing_its_pipe": dict(
        request=None, close_pipe=True, within_ms=15000, expect=["5X", "#1"],
        tids={0: vh.UNKNOWN_TID},
        data={0: b"I8The inquiry from cash desk wasn't transferred during the allocated "
                 b"interval of time"}),
    "terminal_never_answers": dict(
        request=SALE, scripts={}, waits={"t10": 800}, expect=["5X", "#1"],
        data={0: b"I6The answer from the terminal isn't received"}, terminal_got=["10"]),
    "request_never_acknowledged": dict(
        request=SALE, scripts={"10": [send("50")]}, faults=["nak"], expect=["5X", "#1"],
        tids={0: TID.encode()},
        data={0: b"I5The inquiry from cash desk isn't transferred to the terminal"}),
    "answer_that_cannot_be_built_again": dict(
        request=SALE, scripts={"10": [send("50"), send("60", "NOT A RESULT")]},
        expect=["50", "5X", "#1"], tids={1: vh.UNKNOWN_TID},
        data={1: b"I2Incorrect format of the answer from the card"}),
    "answer_out_of_sequence": dict(
        request=SALE, scripts={"10": [send("31")]}, expect=["5X", "#1"],
        data={0: b"I7Incorrect sequence of answers{3331}"}),
    "break_where_allowed": dict(
        request=SALE, interrupt=["33"],
        scripts={"10": [send("50"), {"sleep_ms": 8000}, RESULT], "33": [send("34", "0")]},
        send_after={"50": ("33", "")}, expect=["50", "34", "#2"], terminal_got=["33"]),
    "break_where_not_allowed": dict(
        request=SALE,
        scripts={"10": [send("50"), RESULT, {"sleep_ms": 1000}, LAST_LINE]},
        send_after={"60": ("33", "")}, expect=["50", "60", "32", "#0"], terminal_not=["33"]),
    "result_confirmed_with_61": dict(
        request=SALE, cfg={"PROXY": {"EFTACK": "true"}},
        scripts={"10": [send("50"), RESULT, {"expect": "61", "timeout_ms": 3000}, LAST_LINE]},
        expect=["50", "60", "32", "#0"], terminal_got=["61"]),
    # Only operations whose work id begins with "1" get their results confirmed.
    "result_of_a_request_not_of_class_1_is_not_confirmed": dict(
        request=("25", "4"), cfg={"PROXY": {"EFTACK": "true"}},
        scripts={"25": [send("60", vh.result_data()), {"sleep_ms": 500}, send("24")]},
        expect=["60", "24", "#0"], terminal_not=["61"]),
    "pos_ln_turns_61_off": dict(
        request=SALE, cfg={"PROXY": {"EFTACK": "true"}},
        files={"1/pos.ln": "[PROXY]\nEFTACK=false\n"},
        scripts={"10": [send("50"), RESULT, LAST_LINE]},
        expect=["50", "60", "32", "#0"], terminal_not=["61"]),
    "till_without_slip_ends_after_result": dict(
        request=SALE, cfg={"TILL": {"PRINTER": "N"}},
        scripts={"10": [send("50"), RESULT, {"sleep_ms": 3000}, LAST_LINE]},
        expect=["50", "60", "#0"]),
    "day_report_type_4_jumps_to_SE": dict(
        request=("25", "4"), scripts={"25": [send("60", vh.result_data()), send("24")]},
        expect=["60", "24", "#0"]),
    "service_blocks_do_not_reach_the_cash_desk": dict(
        request=SALE, cfg={"PROXY": {"EEFT": "Y"}},
        scripts={"10": [send("50"), send("70", "XCOMMC127.0.0.1:1;60000;0"), RESULT,
                        LAST_LINE]},
        expect=["50", "60", "32", "#0"]),
    # A block start from the cash desk whose rest never comes, while the answer is awaited
    # in a state that takes break requests: the answer still comes through in time.
    "half_block_from_cash_desk_does_not_stall_the_answer_wait": dict(
        request=SALE, waits={"t30": 6000},
        scripts={"10": [send("50"), {"sleep_ms": 500}, RESULT, LAST_LINE]},
        send_after={"50": b"\x17\x0e\x00" + b"33"}, within_ms=15000,
        expect=["50", "60", "32", "#0"]),
    "holds_forever_end_at_the_session_bound": dict(
        request=SALE, waits={"session": 2500},
        scripts={"10": [send("50"), send("55", repeat=100, delay_ms=100)]},
        expect=["5X", "#1"], expect_tail=True),
}


# A terminal that goes away while its answer is awaited: the session notices at once, far
# within the answer wait, answers I6 and breaks off. On a pty the simulator hangs the line up.
NO_ANSWER = b"I6The answer from the terminal isn't received"
LONG_WAITS = {"t10": 60000, "t30": 60000}
DEAD_TERMINAL_CASES = {
    "terminal_closes_while_its_answer_is_awaited": dict(
        request=SALE, scripts={"10": [send("50"), {"sleep_ms": 300}, {"close": True}]},
        waits=LONG_WAITS, sim_args=["--pty-hangup"], within_ms=20000,
        expect=["50", "5X", "#1"], data={1: NO_ANSWER}, terminal_got=["10"]),
    "terminal_disconnects_in_the_middle_of_its_answer": dict(
        request=SALE, scripts={"10": [send("50"), send("60", vh.result_data(),
                                                     fault="disconnect")]},
        waits=LONG_WAITS, sim_args=["--pty-hangup"], within_ms=20000,
        expect=["50", "5X", "#1"], data={1: NO_ANSWER}, terminal_got=["10"]),
}


# A stray byte where the EOT of the terminal's answer belongs, then silence: the byte is taken
# for the start of a later frame, whose reads end with their periods (three receives, each
# NAKed, then the EOT wait), whatever time-out the channel has of its own: none over TCP (its
# reads would wait without limit), long ones over TLS and on the serial line. The session
# answers I6 and breaks off; the terminal's lock goes with the process.
STRAY_EOT_CASES = {
    "stray_byte_where_the_eot_belongs_then_silence": dict(
        request=SALE, scripts={"10": [send("50", fault="stray_eot"), {"sleep_ms": 120000}]},
        proxy_by_transport={"tls": {"SSLTO": "600000"}, "pty": {"TO": "600000"}},
        waits=LONG_WAITS, answer_s=60.0, within_ms=45000,
        expect=["5X", "#1"], data={0: NO_ANSWER}, terminal_got=["10"]),
}


def make_tests(cls, cases):
    for name, case in cases.items():
        def test(self, case=case):
            self.run_case(case)
        test.__name__ = "test_" + name
        setattr(cls, test.__name__, test)
    return cls


class TcpSessionTest(SessionCase):
    transport = "tcp"


class TcpBareTest(SessionCase):
    transport = "tcp"
    fmt = "H"


class TlsTest(SessionCase):
    transport = "tls"


class TcpTimeOutTest(SessionCase):
    """A [PROXY] section with TO: every socket wait bounded by the channel itself."""
    transport = "tcp"
    proxy_extra = {"TO": "5000"}


class TlsZeroTimeOutTest(SessionCase):
    """SSLTO 0: the TLS channel's reads never wait; the proxy waits on the socket itself."""
    transport = "tls"
    proxy_extra = {"SSLTO": "0"}


class PtyTest(SessionCase):
    transport = "pty"


make_tests(TcpSessionTest, dict(BASIC_CASES, **SESSION_CASES, **DEAD_TERMINAL_CASES,
                                **STRAY_EOT_CASES))
make_tests(TcpBareTest, dict(BASIC_CASES, **DEAD_TERMINAL_CASES))
make_tests(TlsTest, dict(BASIC_CASES, **DEAD_TERMINAL_CASES, **STRAY_EOT_CASES))
make_tests(TcpTimeOutTest, dict(BASIC_CASES, **DEAD_TERMINAL_CASES))
make_tests(TlsZeroTimeOutTest, dict(BASIC_CASES, **DEAD_TERMINAL_CASES))
make_tests(PtyTest, dict(BASIC_CASES, **DEAD_TERMINAL_CASES, **STRAY_EOT_CASES, **{
    "fmt_H_on_a_serial_line_stays_framed": dict(
        request=("30", ""), cfg={"PROXY": {"FMT": "H"}}, scripts={"30": [send("31")]},
        expect=["31", "#0"])}))


class PppSimulator:
    """The terminal simulator inside the PPP peer's network namespace, listening on the
    terminal's port 4001; the proxy reaches it through the PPP endpoint on the peer's pty."""

    def __init__(self, scenario, workdir):
        peers = os.path.dirname(vh.env_path("KIV_TERMINAL_SIM"))
        sys.path.insert(0, peers)
        from line_process import LineProcess
        path = os.path.join(workdir, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        self.record_path = os.path.join(workdir, "record.txt")
        self.peer = LineProcess([sys.executable, os.path.join(peers, "ppp_peer.py")])
        first = self.peer.expect("")
        if not first.startswith("PTY "):
            self.peer.close()
            raise AssertionError("the PPP peer needs a network namespace and a TUN device "
                                 "(root, unshare -n, /dev/net/tun): " + first)
        self.address = first[4:]
        self.peer.ask("run %s %s --transport tcp --host 0.0.0.0 --port 4001 --scenario %s "
                      "--record %s" % (sys.executable, vh.env_path("KIV_TERMINAL_SIM"), path,
                                       self.record_path))

    records = vh.Simulator.records
    received = vh.Simulator.received

    def stop(self):
        self.peer.close()


class PppTest(SessionCase):
    """[PROXY] TYPE PPP: the proxy runs the PPP endpoint on the pty and reaches the terminal's
    port 4001 through it; the terminal's side is the PPP peer with the simulator behind it."""
    transport = "ppp"

    def proxy_section(self, sim):
        return {"TYPE": "PPP", "ADDR": sim.address, "TO": "15000"}

    def start_sim(self, case):
        sim = PppSimulator({"scripts": case.get("scripts", {})}, tempfile.mkdtemp(dir=self.tmp))
        self.addCleanup(sim.stop)
        return sim


make_tests(PppTest, BASIC_CASES)


class StartupReadsTest(SessionCase):
    """What a start costs in system calls: veltamgl.cfg is parsed once (the logger's parse is
    the program's), the general record is read once, and the process id is not asked for on
    every log line."""

    def test_one_read_of_the_configuration_and_of_the_general_record(self):
        if shutil.which("strace") is None:
            self.fail("strace is missing: install the strace package")
        sim = self.start_sim({"scripts": {"30": [send("31")]}})
        home = vh.Home({"PROXY": self.proxy_section(sim), "ENV": {"LOGLEVEL": "H"}})
        self.addCleanup(home.remove)
        trace = os.path.join(self.tmp, "trace")
        for run in range(2):  # the first run makes the store, the second finds it
            proxy = vh.Proxy(home, TID, env={"KIV_L_LEVEL": "H",
                                             "ASAN_OPTIONS": "detect_leaks=0"},
                             argv=["strace", "-f", "-qq", "-e", "trace=openat,getpid", "-o",
                                   trace, "{program}", "{handles}", '"%s"' % home.cfg, TID])
            self.addCleanup(proxy.close)
            proxy.hello()
            proxy.write_block(vh.message("30", TID))
            self.assertEqual([vh.parse(b)[0] for b in proxy.answers()], ["31", "#0"])
            self.assertEqual(proxy.wait(), 0)
        with open(trace) as f:
            calls = f.read().splitlines()
        opens = [c for c in calls if "openat(" in c and "ENOENT" not in c]
        self.assertEqual(sum("/veltamgl.cfg\"" in c for c in opens), 1, opens)
        self.assertEqual(sum("/1.gnr\"" in c and "O_RDONLY" in c for c in opens), 1, opens)
        lines = home.log_text().count("\n")  # read as text: CR LF reads as one "\n"
        pids = sum("getpid(" in c for c in calls)
        self.assertGreater(lines, 40)
        self.assertLess(pids, 5, "%d getpid calls for %d log lines" % (pids, lines))


class ConfigurationKeysTest(SessionCase):
    """A key or section that no program reads, in veltamgl.cfg or in the till's own file, is
    named once in the log; a key that a program reads never is."""

    def run_login(self, cfg, till_file=None):
        sim = self.start_sim({"scripts": {"30": [send("31")]}})
        sections = {"PROXY": self.proxy_section(sim)}
        for name, values in cfg.items():
            sections.setdefault(name, {}).update(values)
        home = vh.Home(sections)
        self.addCleanup(home.remove)
        if till_file is not None:
            with open(home.path("1.cfg"), "w") as f:
                f.write(till_file)
        proxy = vh.Proxy(home, TID)
        self.addCleanup(proxy.close)
        proxy.hello()
        proxy.write_block(vh.message("30", TID))
        self.assertEqual([vh.parse(b)[0] for b in proxy.answers()], ["31", "#0"])
        self.assertEqual(proxy.wait(), 0)
        return [line for line in home.log_text().splitlines() if "Warning" in line]

    def test_misspelt_keys_and_sections_are_named_once(self):
        warnings = self.run_login(
            {"ENV": {"LOGFLIE": "other.log"}, "PROXY": {"ADRR": "127.0.0.1:1"},
             "PROXI": {"TYPE": "IP"}},
            till_file="[TILL]\nPRINTER=N\n[PROXY]\nTOO=5000\n[CHQIGN]\n10=\n")
        expected = ["veltamgl.cfg: [ENV] LOGFLIE is read by no program",
                    "veltamgl.cfg: [PROXY] ADRR is read by no program",
                    "veltamgl.cfg: section [PROXI] is read by no program",
                    "1.cfg: [TILL] PRINTER is read from veltamgl.cfg only",
                    "1.cfg: [PROXY] TOO is read by no program"]
        self.assertEqual(len(warnings), len(expected), warnings)
        for text in expected:
            self.assertEqual(sum(line.endswith(text) for line in warnings), 1, (text, warnings))
            self.assertTrue(all(" : [VeltaM] Warning: /" in line for line in warnings), warnings)
        self.assertFalse(any("other.log" in line or "5000" in line for line in warnings))

    def test_every_key_a_program_reads_passes_without_a_warning(self):
        channel = {"TO": "3000", "FMT": "", "PPORT": "4001", "PSYNC": "Y", "DETECT": "0",
                   "SSLTO": "10000"}
        warnings = self.run_login(
            {"ENV": {"LOGLEVEL": "M", "LOGMEGSIZE": "4"},
             "TILL": {"ID": "1", "GID": "0000", "PRINTER": "Y", "UPDATE": "N", "CP": "866",
                      "BREAK": "false", "OLDRET": "false"},
             "AUTH": dict(channel, TYPE="NULL"), "FT": dict(channel, TYPE="NULL"),
             "PROXY": dict(channel, EFTACK="false", EEFT="N"), "EEFT": {"WPATH": "./"},
             "CHQIGN": {"25": "Y"}},
            till_file="[TILL]\nID=1\n[PROXY]\nTO=2000\n[CHQIGN]\n21=\n[EEFT]\nWPATH=./\n")
        self.assertEqual(warnings, [])


def write_request(test, proxy, when, request):
    """Writes the request as the cash desk does after HELLO: "none" (not at all), "at_once"
    (the proxy may have ended by then, or not) or "after_end" (once it has ended, when the
    write finds no reader). A proxy that gave up on its terminal ends after "#1" whether or
    not the request came: every order must end the same."""
    if when == "at_once":
        proxy.write_block(request)
    elif when == "after_end":
        test.assertEqual(proxy.wait(), 0)
        test.assertFalse(proxy.write_block(request), "the proxy had ended: no reader")


REQUEST_ORDERS = ("none", "at_once", "after_end")


class UnreachableTerminalTest(SessionCase):
    def test_hello_then_M1_then_closing(self):
        for when in REQUEST_ORDERS:
            with self.subTest(request=when):
                home = vh.Home({"PROXY": {"TYPE": "IP",
                                          "ADDR": "127.0.0.1:%d" % vh.free_port()}})
                self.addCleanup(home.remove)
                proxy = vh.Proxy(home, TID)
                self.addCleanup(proxy.close)
                proxy.hello()
                write_request(self, proxy, when, vh.message("30", TID))
                blocks = proxy.answers()
                self.assertEqual(blocks, [
                    vh.message("5X", "", "M1Communication with the terminal is not"),
                    vh.message("#1", "")])
                self.assertEqual(proxy.wait(), 0)


class ChannelSetUpTest(SessionCase):
    """A terminal channel that cannot be set up: the proxy answers HELLO, "M1" and "#1"
    within one connection wait (both tries of the connect share it), and its log names the
    address, the port and the reason beside the usual "!ChanellInit"."""

    def silent_host(self):
        sys.path.insert(0, os.path.dirname(vh.env_path("KIV_TERMINAL_SIM")))
        from silent_host import SilentHost
        host = SilentHost()
        self.addCleanup(host.close)
        if not host.silent():
            self.skipTest("the kernel answered the full listener's queue")
        return host

    def run_unreachable(self, proxy_section, waits=None):
        """The milliseconds from the start to HELLO, and the log."""
        home = vh.Home({"PROXY": proxy_section})
        self.addCleanup(home.remove)
        proxy = vh.Proxy(home, TID, waits=waits)
        self.addCleanup(proxy.close)
        proxy.hello(timeout=120)
        hello_ms = (time.monotonic() - proxy.started) * 1000
        self.assertEqual(proxy.answers(),
                         [vh.message("5X", "", "M1Communication with the terminal is not"),
                          vh.message("#1", "")])
        self.assertEqual(proxy.wait(), 0)
        log = home.log_text()
        self.assertIn("[VeltaM::Proxy] !ChanellInit\n", log)
        return hello_ms, log

    def test_silent_terminal_costs_its_time_out_once(self):
        host = self.silent_host()
        # A time-out long beside the program's own start, so that once and twice stay apart
        # on a loaded machine.
        hello_ms, log = self.run_unreachable({"TYPE": "IP", "ADDR": host.addr, "TO": "4000"})
        self.assertGreaterEqual(hello_ms, 3900)
        self.assertLess(hello_ms, 7000, "two tries of the whole time-out each: 8000 ms")
        self.assertIn("[VeltaM::Channel] no connection to %s: timed out, no answer within "
                      "4000 ms\n" % host.addr, log)

    def test_without_time_out_the_connect_bound_ends_the_wait(self):
        # TO absent: every other socket wait has no limit, the connection one has (20 s, here
        # shortened by the test build).
        host = self.silent_host()
        hello_ms, log = self.run_unreachable({"TYPE": "IP", "ADDR": host.addr},
                                             waits={"connect": 3000})
        self.assertGreaterEqual(hello_ms, 2900)
        self.assertLess(hello_ms, 5500, "two tries of the whole bound each: 6000 ms")
        self.assertIn("no connection to %s: timed out, no answer within 3000 ms" % host.addr,
                      log)

    def test_refused_and_unresolvable_addresses_are_named(self):
        for addr, reason in (("127.0.0.1:%d" % vh.free_port(), "Connection refused"),
                             ("no-such-terminal.invalid:2000",
                              "the host name does not resolve")):
            with self.subTest(addr=addr):
                _, log = self.run_unreachable({"TYPE": "IP", "ADDR": addr, "TO": "3000"})
                self.assertIn("[VeltaM::Channel] no connection to %s: %s\n" % (addr, reason),
                              log)

    def test_address_without_a_port_is_named(self):
        _, log = self.run_unreachable({"TYPE": "IP", "ADDR": "192.0.2.1"})
        self.assertIn('[VeltaM::Channel] the address "192.0.2.1" is not <host>:<port>\n', log)

    def test_ppp_line_that_does_not_open_is_named(self):
        _, log = self.run_unreachable({"TYPE": "PPP", "ADDR": "/dev/kiv-no-such-line"})
        self.assertIn('[VeltaM::Channel] no PPP on "/dev/kiv-no-such-line": the serial port '
                      'does not open\n', log)

    def test_ppp_terminal_without_its_port_is_named(self):
        # The PPP peer dials in, but nothing listens on the terminal's port 4001.
        sys.path.insert(0, os.path.dirname(vh.env_path("KIV_TERMINAL_SIM")))
        from line_process import LineProcess
        peer = LineProcess([sys.executable, os.path.join(
            os.path.dirname(vh.env_path("KIV_TERMINAL_SIM")), "ppp_peer.py")])
        self.addCleanup(peer.close)
        first = peer.expect("")
        self.assertTrue(first.startswith("PTY "), "the PPP peer needs a network namespace and a "
                        "TUN device (root, unshare -n, /dev/net/tun): " + first)
        pty = first[4:]
        _, log = self.run_unreachable({"TYPE": "PPP", "ADDR": pty, "TO": "1500"})
        self.assertIn('[VeltaM::Channel] no connection to the terminal\'s port 4001 over PPP on '
                      '"%s": timed out, no answer within 1500 ms\n' % pty, log)


class RefusedTerminalCertificateTest(SessionCase):
    """A TLS terminal whose certificate no CA of the built-in set issued: the operation fails
    as with an unreachable terminal, and the log says why the certificate was refused."""
    transport = "tls"

    def test_log_names_the_reason_issuer_and_subject(self):
        key = os.path.join(self.tmp, "own.key")
        cert = os.path.join(self.tmp, "own.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=own terminal CA",
                        "-addext", "subjectAltName=IP:127.0.0.1",
                        "-addext", "extendedKeyUsage=serverAuth"],
                       check=True, capture_output=True)
        for when in ("at_once", "after_end"):
            with self.subTest(request=when):
                sim = vh.Simulator({"scripts": {"30": [send("31")]}}, "tls",
                                   workdir=tempfile.mkdtemp(dir=self.tmp), cert=cert, key=key)
                self.addCleanup(sim.stop)
                # A CA file line is not read for the terminal channel: its CA set is the
                # built-in one.
                section = self.proxy_section(sim)
                section["CAFILE"] = cert
                home = vh.Home({"PROXY": section})
                self.addCleanup(home.remove)
                proxy = vh.Proxy(home, TID)
                self.addCleanup(proxy.close)
                proxy.hello()
                write_request(self, proxy, when, vh.message("30", TID))
                blocks = proxy.answers()
                self.assertEqual([vh.parse(b)[0] for b in blocks][-1], "#1")
                self.assertEqual(proxy.wait(), 0)
                self.assertRegex(home.log_text(),
                                 r"\[yaSSL\] server certificate refused: self-signed "
                                 r"certificate \(18\); depth 0, "
                                 r"issuer /CN=own terminal CA, subject /CN=own terminal CA")


class DeliverableTest(SessionCase):
    """Only the test variants read KIV_TEST_WAITS: what a user builds and installs keeps the
    system's waits whatever the environment holds."""

    def test_deliverables_do_not_hold_the_hook(self):
        for name in ("KIV_VM_DELIVERABLE", "KIV_VS_DELIVERABLE", "KIV_DT_DELIVERABLE"):
            with open(vh.env_path(name), "rb") as f:
                self.assertNotIn(b"KIV_TEST_WAITS", f.read(), name)
        # The check would pass on anything if the variants held no such text either.
        for name in ("KIV_VM", "KIV_VS_TESTHOOKS"):
            with open(vh.env_path(name), "rb") as f:
                self.assertIn(b"KIV_TEST_WAITS", f.read(), name)
        # Nor does the deliverable kiv_vm take its trust store from the environment.
        for name, holds in (("KIV_VM_DELIVERABLE", False), ("KIV_VM", True)):
            with open(vh.env_path(name), "rb") as f:
                self.assertEqual(b"KIV_TEST_TRUST_STORE" in f.read(), holds, name)

    def test_deliverable_kiv_vm_keeps_its_request_wait(self):
        waits = {"request": 200}
        started = []
        for binary in (vh.env_path("KIV_VM_DELIVERABLE"), None):
            sim = self.start_sim({"scripts": {"30": [send("31")]}})
            home = vh.Home({"PROXY": self.proxy_section(sim)}, binary=binary)
            self.addCleanup(home.remove)
            proxy = vh.Proxy(home, TID, waits=waits)
            self.addCleanup(proxy.close)
            proxy.hello()
            started.append(proxy)
        deliverable, variant = started
        # The variant, started after the deliverable, gives up within its shortened wait ...
        self.assertEqual([vh.parse(b)[0] for b in variant.answers()], ["5X", "#1"])
        # ... while the deliverable has said nothing and still takes the request.
        self.assertEqual(select.select([deliverable.rfd], [], [], 0)[0], [])
        deliverable.write_block(vh.message("30", TID))
        self.assertEqual([vh.parse(b)[0] for b in deliverable.answers()], ["31", "#0"])
        self.assertEqual(deliverable.wait(), 0)


class TlsLibraryOnDemandTest(SessionCase):
    """The TLS library is loaded by the first TLS channel, not at every start: a session with a
    plain TCP terminal runs without it, one with a TLS terminal has it by "HELLO"."""

    def session_maps(self, transport):
        self.transport = transport
        sim = self.start_sim({"scripts": {"30": [send("31")]}})
        home = vh.Home({"PROXY": self.proxy_section(sim)})
        self.addCleanup(home.remove)
        proxy = vh.Proxy(home, TID)
        self.addCleanup(proxy.close)
        proxy.hello()
        with open("/proc/%d/maps" % proxy.proc.pid) as f:
            maps = f.read()
        proxy.write_block(vh.message("30", TID))
        self.assertEqual([vh.parse(b)[0] for b in proxy.answers()], ["31", "#0"])
        self.assertEqual(proxy.wait(), 0)
        return maps

    def test_tcp_session_runs_without_the_tls_library(self):
        self.assertNotIn("libwolfssl", self.session_maps("tcp"))

    def test_tls_session_loads_it(self):
        self.assertIn("libwolfssl", self.session_maps("tls"))


class StartupFailureTest(unittest.TestCase):
    """Every start-up failure: a non-zero exit status and not a byte on the pipe."""

    def setUp(self):
        self.home = vh.Home({})
        self.addCleanup(self.home.remove)

    def start(self, argv=None, tid=TID):
        proxy = vh.Proxy(self.home, tid, argv=argv)
        self.addCleanup(proxy.close)
        return proxy

    def assertFailsSilently(self, proxy, status):
        self.assertEqual(proxy.wait(), status)
        self.assertIsNone(proxy.read_block(timeout=2))
        self.assertTrue(proxy.eof)

    def test_no_argument_1(self):
        self.assertFailsSilently(self.start(argv=["{program}"]), 2)

    def test_missing_terminal_id(self):
        self.assertFailsSilently(self.start(argv=["{program}", "{handles}", '"x"']), 2)

    def test_pipe_handles_that_are_not_numbers(self):
        self.assertFailsSilently(self.start(argv=["{program}", "a#b", '"x"', TID]), 2)

    def test_pipe_handles_not_open(self):
        self.assertFailsSilently(self.start(argv=["{program}", "900#901", '"x"', TID]), 2)

    def test_terminal_id_that_would_name_another_path(self):
        for tid in ("../../x", "00000000001", "12 34", ""):
            with self.subTest(tid=tid):
                self.assertFailsSilently(self.start(tid=tid), 2)

    def test_missing_configuration(self):
        os.remove(self.home.cfg)
        self.assertFailsSilently(self.start(), 3)

    def test_unreadable_configuration_is_named_in_the_emergency_log(self):
        # The log is named in the configuration: the reason can only go to kiv_expt.log in
        # the working directory.
        for case, reason in (("missing", "No such file or directory"),
                             ("directory", "Is a directory")):
            with self.subTest(case=case):
                if os.path.isdir(self.home.cfg):
                    os.rmdir(self.home.cfg)
                elif os.path.exists(self.home.cfg):
                    os.remove(self.home.cfg)
                if case == "directory":
                    os.mkdir(self.home.cfg)
                emergency = self.home.path("kiv_expt.log")
                if os.path.exists(emergency):
                    os.remove(emergency)
                self.assertFailsSilently(self.start(), 3)
                with open(emergency, encoding="latin-1") as f:
                    lines = f.read().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].endswith(
                    " : [VeltaM] %s cannot be read (%s): nothing is logged and kiv_vm ends"
                    % (self.home.cfg, reason)), lines[0])

    def test_unknown_channel_type(self):
        for section in ("PROXY", "AUTH", "FT"):
            with self.subTest(section=section):
                self.home.write_cfg({section: {"TYPE": "MODEM"}})
                self.assertFailsSilently(self.start(), 4)

    def test_general_record_cannot_be_kept(self):
        # A file where the terminal's store directory belongs.
        with open(self.home.path("1"), "w") as f:
            f.write("in the way")
        self.assertFailsSilently(self.start(), 6)

    def test_mode_1_without_till_id(self):
        proxy = self.start(argv=["{program}", "-x"])
        self.assertEqual(proxy.wait(), 4)

    def test_mode_1_writes_the_general_record(self):
        self.home.write_cfg({"TILL": {"ID": "00000042"}})
        proxy = self.start(argv=["{program}", "-x", "a", "b"])
        self.assertEqual(proxy.wait(), 0)
        self.assertTrue(os.path.isfile(self.home.path("42", "42.gnr")))


if __name__ == "__main__":
    unittest.main()
