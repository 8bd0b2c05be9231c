#!/usr/bin/env python3
"""Tests of the terminal simulator, driven from the proxy's side of the link.

Each test starts terminal_sim.py as a child process and talks to it over a real socket, TLS
connection or pseudo-terminal. The proxy's side of the exchange is spelled out in bytes
here, so these tests check the simulator against the link's wire format, not against a
second copy of its own code.
"""

import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "terminal_sim.py")

ENQ, ACK, NAK, EOT = b"\x05", b"\x06", b"\x15", b"\x04"
WAIT = 10.0        # generous bound for what must happen
QUIET = 0.6        # how long "nothing comes" is watched

# The frame of a "21" for terminal 0000000001 without data, the check byte being the XOR
# of the 14 header bytes.
FRAME_21 = bytes.fromhex("1002" "3231" "30303030303030303031" "3030" "1003" "02")


def xor_of(data):
    x = 0
    for b in data:
        x ^= b
    return x


def message(wid, tid=b"0000000001", data=b""):
    n = len(data)
    length = ("%02X" % n).encode() if n <= 254 else bytes([n >> 8, n & 0xFF])
    return wid + tid + length + data


def framed(msg, check=None):
    return b"\x10\x02" + msg + b"\x10\x03" + bytes([xor_of(msg) if check is None else check])


class Sim:
    """A running simulator with its scenario, record and wire files."""

    def __init__(self, tmp, scenario=None, args=(), transport="tcp"):
        self.tmp = tmp
        self.record = os.path.join(tmp, "record.txt")
        self.wire = os.path.join(tmp, "wire.txt")
        self.pidfile = os.path.join(tmp, "sim.pid")
        cmd = [sys.executable, SIM, "--transport", transport, "--record", self.record,
               "--wire", self.wire, "--pidfile", self.pidfile,
               "--ack-timeout-ms", "1500", "--frame-timeout-ms", "1500",
               "--eot-timeout-ms", "1500", "--turnaround-ms", "50"]
        if scenario is not None:
            path = os.path.join(tmp, "scenario.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(scenario, f)
            cmd += ["--scenario", path]
        cmd += list(args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], WAIT)
        if not ready:
            self.proc.kill()
            raise AssertionError("the simulator printed nothing")
        self.first_line = self.proc.stdout.readline().decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the simulator ignored SIGTERM")
        err = self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, err

    def records(self, kind=None):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="ascii") as f:
            lines = [line.split() for line in f.read().splitlines()]
        if kind is None:
            return lines
        return [bytes.fromhex(l[1]) if len(l) > 1 else b"" for l in lines if l[0] == kind]

    def wait_record(self, kind, count=1):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            got = self.records(kind)
            if len(got) >= count:
                return got
            time.sleep(0.02)
        raise AssertionError("no %d %r lines in %r" % (count, kind, self.records()))

    def written_chunks(self):
        with open(self.wire, encoding="ascii") as f:
            return [bytes.fromhex(l[2:]) for l in f.read().splitlines() if l.startswith(">")]


class Peer:
    """The proxy's end: a socket or a pty file descriptor, with bounded reads."""

    def __init__(self, sock=None, fd=None):
        self.sock = sock
        self.fd = fd
        self.buf = b""

    def write(self, data):
        if self.sock is not None:
            self.sock.sendall(data)
        else:
            os.write(self.fd, data)

    def _more(self, timeout):
        src = self.sock if self.sock is not None else self.fd
        pending = getattr(self.sock, "pending", None)
        if not (pending and pending()):
            ready, _, _ = select.select([src], [], [], timeout)
            if not ready:
                return False
        if self.sock is not None:
            try:
                data = self.sock.recv(4096)
            except ssl.SSLWantReadError:
                return True
        else:
            data = os.read(self.fd, 4096)
        if not data:
            raise EOFError()
        self.buf += data
        return True

    def read(self, n, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not self._more(left):
                break
        got, self.buf = self.buf[:n], self.buf[n:]
        return got

    def read_nothing(self, timeout=QUIET):
        """True when no byte comes within the timeout."""
        if self.buf:
            return False
        try:
            return not self._more(timeout)
        except EOFError:
            return True

    def expect(self, data, timeout=WAIT):
        got = self.read(len(data), timeout)
        if got != data:
            raise AssertionError("expected %s, got %s" % (data.hex(), got.hex()))

    # The proxy's half of the framed link, step by step.
    def send_framed(self, msg):
        self.write(ENQ)
        self.expect(ACK)
        self.write(framed(msg))
        self.expect(ACK)
        self.write(EOT)

    def recv_frame(self):
        """Reads DLE STX, the message by its length field, DLE ETX and the check byte."""
        start = self.read(2)
        assert start == b"\x10\x02", start.hex()
        header = self.read(14)
        assert len(header) == 14, header
        lf = header[12:14]
        n = int(lf, 16) if lf[0] >= 0x30 else lf[0] * 256 + lf[1]
        data = self.read(n)
        tail = self.read(3)
        assert tail[:2] == b"\x10\x03", tail.hex()
        return header + data, tail[2] == xor_of(header + data)

    def recv_framed(self):
        self.expect(ENQ)
        self.write(ACK)
        msg, good = self.recv_frame()
        assert good, "bad check byte on %s" % msg
        self.write(ACK)
        self.expect(EOT)
        return msg


class SimTest(unittest.TestCase):
    transport = "tcp"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="termsim")
        self.sims = []
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            if p.sock is not None:
                p.sock.close()
        for s in self.sims:
            code, err = s.stop()
            self.assertEqual(code, 0, err)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, scenario=None, args=()):
        sim = Sim(self.tmp, scenario, args, self.transport)
        self.sims.append(sim)
        return sim

    def connect(self, sim):
        sock = socket.create_connection(("127.0.0.1", int(sim.first_line)), timeout=WAIT)
        peer = Peer(sock=sock)
        self.peers.append(peer)
        return peer


SALE_SCENARIO = {
    "scripts": {
        "10": [{"send": "50"}, {"send": "60", "data": "0" * 30}],
        "21": [{"send": "22", "data": "A" * 18}],
    }
}


class FramedTcpTest(SimTest):
    def test_first_line_is_the_port(self):
        sim = self.start()
        self.assertTrue(sim.first_line.isdigit(), sim.first_line)
        self.assertGreater(int(sim.first_line), 0)

    def test_request_and_answers_byte_for_byte(self):
        sim = self.start(SALE_SCENARIO)
        peer = self.connect(sim)
        peer.write(ENQ)
        peer.expect(ACK)
        peer.write(FRAME_21)
        peer.expect(ACK)
        peer.write(EOT)
        # The answer: ENQ, then the frame "22" with the request's terminal id.
        peer.expect(ENQ)
        peer.write(ACK)
        data = b"A" * 18
        want = b"\x10\x02" + b"22" + b"0000000001" + b"12" + data + b"\x10\x03"
        want += bytes([xor_of(want[2:-2])])
        peer.expect(want)
        peer.write(ACK)
        peer.expect(EOT)
        self.assertEqual(sim.wait_record("msg"), [FRAME_21[2:16]])
        self.assertEqual(sim.wait_record("sent"), [want[2:-3]])
        self.assertEqual(sim.wait_record("eot"), [b""])

    def test_answers_come_in_script_order(self):
        sim = self.start(SALE_SCENARIO)
        peer = self.connect(sim)
        peer.send_framed(message(b"10", data=b"000000001500"))
        self.assertEqual(peer.recv_framed(), message(b"50"))
        self.assertEqual(peer.recv_framed(), message(b"60", data=b"0" * 30))
        self.assertTrue(peer.read_nothing())

    def test_long_message_with_dle_etx_inside_is_read_by_length(self):
        sim = self.start({"scripts": {"70": [{"send": "70", "data_hex": "1003" * 200}]}})
        peer = self.connect(sim)
        req = message(b"70", data=b"\x10\x03" * 150)      # 300 bytes: binary length 01 2C
        self.assertEqual(req[12:14], b"\x01\x2c")
        peer.send_framed(req)
        self.assertEqual(peer.recv_framed(), message(b"70", data=b"\x10\x03" * 200))
        self.assertEqual(sim.wait_record("msg"), [req])

    def test_damaged_frames_are_refused(self):
        cases = [
            ("wrong check byte", framed(message(b"21"), check=0x77)),
            ("length not hex", b"\x10\x02" + b"21" + b"0000000001" + b"ZZ" + b"\x10\x03\x00"),
            ("wrong end marker", b"\x10\x02" + message(b"21") + b"\x10\x04" + bytes([xor_of(message(b"21"))])),
        ]
        sim = self.start()
        peer = self.connect(sim)
        peer.write(ENQ)
        peer.expect(ACK)
        for i, (name, frame) in enumerate(cases):
            with self.subTest(name):
                peer.write(frame)
                peer.expect(NAK)
                self.assertEqual(len(sim.wait_record("bad", i + 1)), i + 1)
        # The third refusal in a row closes the exchange with EOT.
        peer.expect(EOT)
        self.assertEqual(sim.records("msg"), [])

    def test_frame_without_enq_is_taken(self):
        sim = self.start()
        peer = self.connect(sim)
        peer.write(framed(message(b"61")))
        peer.expect(ACK)
        self.assertEqual(sim.wait_record("msg"), [message(b"61")])

    def test_connections_are_served_one_after_another(self):
        sim = self.start(SALE_SCENARIO)
        for _ in range(2):
            peer = self.connect(sim)
            peer.send_framed(FRAME_21[2:16])
            self.assertEqual(peer.recv_framed()[:2], b"22")
            peer.sock.close()
        self.assertEqual(len(sim.wait_record("close", 2)), 2)


class FaultTest(SimTest):
    """Each fault named on the command line, seen from the proxy's side."""

    def answer_sim(self, *faults):
        args = []
        for f in faults:
            args += ["--fault", f]
        sim = self.start(SALE_SCENARIO, args)
        peer = self.connect(sim)
        peer.send_framed(FRAME_21[2:16])
        return sim, peer

    def test_nak_once_then_ack(self):
        sim = self.start(args=["--fault", "nak:1"])
        peer = self.connect(sim)
        peer.write(ENQ)
        peer.expect(ACK)
        peer.write(FRAME_21)
        peer.expect(NAK)
        peer.write(FRAME_21)
        peer.expect(ACK)
        self.assertEqual(sim.wait_record("nak"), [FRAME_21[2:16]])
        self.assertEqual(sim.wait_record("msg"), [FRAME_21[2:16]])

    def test_nak_always_refuses_three_times_then_eot(self):
        sim = self.start(args=["--fault", "nak"])
        peer = self.connect(sim)
        peer.write(ENQ)
        peer.expect(ACK)
        for _ in range(3):
            peer.write(FRAME_21)
            peer.expect(NAK)
        peer.expect(EOT)
        self.assertEqual(len(sim.wait_record("nak", 3)), 3)
        self.assertEqual(sim.records("msg"), [])

    def test_no_ack_leaves_frame_unanswered(self):
        sim = self.start(args=["--fault", "no_ack:1"])
        peer = self.connect(sim)
        peer.write(ENQ)
        peer.expect(ACK)
        peer.write(FRAME_21)
        self.assertTrue(peer.read_nothing())
        peer.write(FRAME_21)
        peer.expect(ACK)

    def test_bad_check_once_then_good_resend(self):
        sim, peer = self.answer_sim("bad_check:1")
        peer.expect(ENQ)
        peer.write(ACK)
        msg, good = peer.recv_frame()
        self.assertFalse(good)
        peer.write(NAK)
        msg2, good2 = peer.recv_frame()
        self.assertTrue(good2)
        self.assertEqual(msg, msg2)
        peer.write(ACK)
        peer.expect(EOT)
        self.assertEqual(sim.wait_record("sent"), [msg])

    def test_bad_check_always_three_sends_then_eot(self):
        sim, peer = self.answer_sim("bad_check")
        peer.expect(ENQ)
        peer.write(ACK)
        for _ in range(3):
            _, good = peer.recv_frame()
            self.assertFalse(good)
            peer.write(NAK)
        peer.expect(EOT)
        self.assertEqual(len(sim.wait_record("unacked")), 1)

    def test_silence_sends_no_answer(self):
        sim, peer = self.answer_sim("silence")
        self.assertTrue(peer.read_nothing(1.0))
        self.assertEqual(sim.records("sent"), [])

    def test_deaf_does_not_acknowledge_enq(self):
        sim = self.start(args=["--fault", "deaf"])
        peer = self.connect(sim)
        peer.write(ENQ)
        self.assertTrue(peer.read_nothing())

    def test_noise_before_the_frame(self):
        sim, peer = self.answer_sim("noise")
        peer.expect(ENQ)
        peer.write(ACK)
        peer.expect(b"\x00\x55\xaa")
        msg, good = peer.recv_frame()
        self.assertTrue(good)
        peer.write(ACK)
        peer.expect(EOT)

    def take_good_frame(self, peer):
        """Answers the ENQ, receives a frame with a good check byte and acknowledges it."""
        peer.expect(ENQ)
        peer.write(ACK)
        _, good = peer.recv_frame()
        self.assertTrue(good)
        peer.write(ACK)

    def test_no_eot_after_the_frame(self):
        sim, peer = self.answer_sim("no_eot")
        self.take_good_frame(peer)
        self.assertTrue(peer.read_nothing())

    def test_stray_byte_where_the_eot_belongs_then_nothing(self):
        sim, peer = self.answer_sim("stray_eot:1")
        self.take_good_frame(peer)
        peer.expect(b"A")
        self.assertTrue(peer.read_nothing())
        self.assertEqual(len(sim.wait_record("sent")), 1)

    def test_stray_byte_only_after_an_acknowledged_frame(self):
        sim, peer = self.answer_sim("stray_eot", "bad_check")
        peer.expect(ENQ)
        peer.write(ACK)
        for _ in range(3):
            peer.recv_frame()
            peer.write(NAK)
        peer.expect(EOT)
        self.assertEqual(len(sim.wait_record("unacked")), 1)

    def test_split_writes_single_bytes(self):
        sim, peer = self.answer_sim("split")
        msg = peer.recv_framed()
        frame = framed(msg)
        chunks = sim.written_chunks()
        self.assertIn(frame, b"".join(chunks))
        self.assertTrue(all(len(c) == 1 for c in chunks), chunks)

    def test_disconnect_in_the_middle_of_the_frame(self):
        sim, peer = self.answer_sim("disconnect")
        peer.expect(ENQ)
        peer.write(ACK)
        got = b""
        with self.assertRaises(EOFError):
            while True:
                got += peer.read(1)
        self.assertTrue(got.startswith(b"\x10\x02"))
        self.assertLess(len(got), len(framed(message(b"22", data=b"A" * 18))))
        sim.wait_record("close")

    def test_unknown_fault_is_refused(self):
        proc = subprocess.run([sys.executable, SIM, "--fault", "gremlin"],
                              capture_output=True, timeout=WAIT)
        self.assertEqual(proc.returncode, 2)
        self.assertIn(b"gremlin", proc.stderr)


class ScriptTest(SimTest):
    def test_holds_then_result_then_confirmation(self):
        sim = self.start({"scripts": {"10": [
            {"send": "55", "repeat": 2, "delay_ms": 20},
            {"send": "60", "data": "1"},
            {"expect": "61", "timeout_ms": 5000},
            {"send": "32", "data": "1END"},
        ]}})
        peer = self.connect(sim)
        peer.send_framed(message(b"10", data=b"000000000100"))
        self.assertEqual(peer.recv_framed(), message(b"55"))
        self.assertEqual(peer.recv_framed(), message(b"55"))
        self.assertEqual(peer.recv_framed(), message(b"60", data=b"1"))
        # The confirmation goes as a bare frame: no ENQ before it, no EOT after it.
        peer.write(framed(message(b"61")))
        peer.expect(ACK)
        self.assertEqual(peer.recv_framed(), message(b"32", data=b"1END"))
        self.assertNotIn("expect_timeout", [l[0] for l in sim.records()])

    def test_missing_confirmation_is_recorded(self):
        sim = self.start({"scripts": {"10": [
            {"send": "60"}, {"expect": "61", "timeout_ms": 200}, {"send": "32", "data": "1"}]}})
        peer = self.connect(sim)
        peer.send_framed(message(b"10", data=b"000000000100"))
        peer.recv_framed()
        self.assertEqual(peer.recv_framed()[:2], b"32")
        self.assertIn(["expect_timeout", "61"], sim.records())

    def test_frame_crossing_the_enq_is_served_first(self):
        sim = self.start({"scripts": {"10": [{"send": "60"}, {"send": "32", "data": "1"}]}})
        peer = self.connect(sim)
        peer.send_framed(message(b"10", data=b"000000000100"))
        peer.recv_framed()
        # The terminal's next ENQ meets our "61" on the way: it must take the frame, then ask again.
        peer.expect(ENQ)
        peer.write(framed(message(b"61")))
        peer.expect(ACK)
        self.assertEqual(peer.recv_framed()[:2], b"32")
        self.assertEqual(sim.wait_record("msg", 2)[1], message(b"61"))

    def test_break_request_interrupts_the_script(self):
        sim = self.start({"interrupt": ["33"], "scripts": {
            "10": [{"send": "50"}, {"sleep_ms": 60000}, {"send": "60"}],
            "33": [{"send": "34", "data": "0"}]}})
        peer = self.connect(sim)
        peer.send_framed(message(b"10", data=b"000000000100"))
        self.assertEqual(peer.recv_framed(), message(b"50"))
        peer.send_framed(message(b"33"))
        self.assertEqual(peer.recv_framed(), message(b"34", data=b"0"))
        self.assertTrue(peer.read_nothing())

    def test_step_options_build_the_message(self):
        sim = self.start({"terminal_id": "77", "scripts": {"30": [
            {"send": "31", "tid": "123", "data": "12"},
            {"send": "5X", "tid": "", "data": "I6"},
            {"send": "60", "fill": 300, "fill_byte": "9"},
            {"send": "50", "length": 3},
            {"send": "50", "raw_hex": "3530" + "3f" * 10 + "3030"},
        ]}})
        peer = self.connect(sim)
        peer.send_framed(message(b"30"))
        self.assertEqual(peer.recv_framed(), message(b"31", b"0000000123", b"12"))
        self.assertEqual(peer.recv_framed(), message(b"5X", b"?" * 10, b"I6"))
        self.assertEqual(peer.recv_framed(), message(b"60", data=b"9" * 300))
        # A length field that lies: the header says 3, no data follows.
        peer.expect(ENQ)
        peer.write(ACK)
        lie = b"50" + b"0000000001" + b"03"
        peer.expect(b"\x10\x02" + lie + b"\x10\x03" + bytes([xor_of(lie)]))
        peer.write(ACK)
        peer.expect(EOT)
        self.assertEqual(peer.recv_framed(), b"50" + b"?" * 10 + b"00")

    def test_wait_file_holds_the_script_until_the_file_exists(self):
        release = os.path.join(self.tmp, "release")
        sim = self.start({"scripts": {"10": [
            {"send": "50"}, {"wait_file": release, "timeout_ms": 60000}, {"send": "60"}]}})
        peer = self.connect(sim)
        peer.send_framed(message(b"10", data=b"000000000100"))
        self.assertEqual(peer.recv_framed(), message(b"50"))
        self.assertTrue(peer.read_nothing())
        with open(release, "w"):
            pass
        self.assertEqual(peer.recv_framed(), message(b"60"))
        self.assertIn(["released", release], sim.records())

    def test_write_hex_and_close(self):
        sim = self.start({"scripts": {"21": [{"write_hex": "00ff"}, {"close": True}]}})
        peer = self.connect(sim)
        peer.send_framed(FRAME_21[2:16])
        peer.expect(b"\x00\xff")
        with self.assertRaises(EOFError):
            peer.read(1)


class ServiceStepTest(SimTest):
    """Service blocks on command: answers awaited by their beginning, a value kept from one
    and used in a later request, data collected across messages."""

    def test_answer_kept_and_used_in_a_later_request(self):
        sim = self.start({"scripts": {"10": [
            {"send": "70", "data": "XCOMMCx;1;0"},
            {"expect": "70", "prefix": "XEVNTA", "as": "h", "timeout_ms": 5000},
            {"send": "70", "data": "XDATAP${h};hi"},
            {"collect": "XDATAP${h};", "bytes": 5, "timeout_ms": 5000},
            {"send": "32", "data": "1"}]}}, args=["--times"])
        peer = self.connect(sim)
        peer.send_framed(message(b"10", data=b"000000000100"))
        self.assertEqual(peer.recv_framed(), message(b"70", data=b"XCOMMCx;1;0"))
        # Not the awaited answer: it stays unconsumed and changes nothing.
        peer.send_framed(message(b"70", data=b"XEVNTN0007;Unfamiliar"))
        peer.send_framed(message(b"70", data=b"XEVNTA0000002A"))
        self.assertEqual(peer.recv_framed(), message(b"70", data=b"XDATAP0000002A;hi"))
        peer.send_framed(message(b"70", data=b"XDATAP0000002A;abc"))
        peer.send_framed(message(b"70", data=b"XDATAP0000002B;zz"))
        peer.send_framed(message(b"70", data=b"XDATAP0000002A;de"))
        self.assertEqual(peer.recv_framed()[:2], b"32")
        records = sim.records()
        self.assertIn(["var", "h", "0000002A"], records)
        self.assertIn(["collected", "5"], records)
        # Every message received is followed by when it came.
        kinds = [r[0] for r in records]
        for i, kind in enumerate(kinds):
            if kind == "msg":
                self.assertEqual(kinds[i + 1], "at")

    def test_collect_that_runs_out_is_recorded(self):
        sim = self.start({"scripts": {"10": [
            {"collect": "XDATAP1;", "bytes": 10, "timeout_ms": 300},
            {"send": "32", "data": "1"}]}})
        peer = self.connect(sim)
        peer.send_framed(message(b"10", data=b"000000000100"))
        peer.send_framed(message(b"70", data=b"XDATAP1;abc"))
        self.assertEqual(peer.recv_framed()[:2], b"32")
        self.assertIn(["collect_timeout", "3"], sim.records())

    def test_busy_terminal_ignores_an_enq(self):
        sim = self.start({"scripts": {"10": [{"arm": "busy:1"}, {"sleep_ms": 3000}]}})
        peer = self.connect(sim)
        peer.send_framed(message(b"10", data=b"000000000100"))
        deadline = time.monotonic() + WAIT
        while ["armed", "busy:1"] not in sim.records() and time.monotonic() < deadline:
            time.sleep(0.02)
        peer.write(ENQ)
        self.assertTrue(peer.read_nothing())
        self.assertIn(["enq_ignored"], sim.records())
        # Only once: the next ENQ is answered.
        peer.send_framed(message(b"70", data=b"XEVNTA00000001"))


class BareTest(SimTest):
    def test_bare_messages_carry_no_control_bytes(self):
        sim = self.start(SALE_SCENARIO, ["--format", "bare"])
        peer = self.connect(sim)
        req = message(b"10", data=b"000000001500")
        peer.write(req)
        peer.expect(message(b"50"))
        peer.expect(message(b"60", data=b"0" * 30))
        self.assertTrue(peer.read_nothing())
        self.assertEqual(sim.wait_record("msg"), [req])

    def test_bare_message_in_single_bytes(self):
        sim = self.start({"format": "bare", "scripts": {"21": [{"send": "22"}]}})
        peer = self.connect(sim)
        for b in message(b"21"):
            peer.write(bytes([b]))
            time.sleep(0.01)
        peer.expect(message(b"22"))

    def test_bare_stray_byte_follows_the_message(self):
        sim = self.start(SALE_SCENARIO, ["--format", "bare", "--fault", "stray_eot:1"])
        peer = self.connect(sim)
        peer.write(message(b"21"))
        answer = message(b"22", data=b"A" * 18)
        peer.expect(answer + b"A")
        self.assertTrue(peer.read_nothing())

    def test_bare_disconnect(self):
        sim = self.start(SALE_SCENARIO, ["--format", "bare", "--fault", "disconnect"])
        peer = self.connect(sim)
        peer.write(message(b"21"))
        got = b""
        with self.assertRaises(EOFError):
            while True:
                got += peer.read(1)
        self.assertEqual(got, message(b"22", data=b"A" * 18)[:16])


class PtyTest(SimTest):
    transport = "pty"

    def open_pty(self, sim):
        self.assertTrue(sim.first_line.startswith("/dev/"), sim.first_line)
        fd = os.open(sim.first_line, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        self.addCleanup(os.close, fd)
        return Peer(fd=fd)

    def test_framed_exchange_over_a_pty(self):
        sim = self.start(SALE_SCENARIO)
        peer = self.open_pty(sim)
        peer.send_framed(message(b"10", data=b"000000001500"))
        self.assertEqual(peer.recv_framed(), message(b"50"))
        self.assertEqual(peer.recv_framed(), message(b"60", data=b"0" * 30))
        # CR, LF and control bytes pass unchanged in both directions.
        self.assertEqual(sim.wait_record("msg"), [message(b"10", data=b"000000001500")])

    def test_raw_bytes_pass_unchanged(self):
        data = bytes(range(256))
        sim = self.start({"scripts": {"70": [{"send": "70", "data_hex": data.hex()}]}})
        peer = self.open_pty(sim)
        peer.send_framed(message(b"70", data=data))
        self.assertEqual(peer.recv_framed(), message(b"70", data=data))
        self.assertEqual(sim.wait_record("msg"), [message(b"70", data=data)])

    def test_disconnect_on_a_pty_stops_mid_frame(self):
        sim = self.start(SALE_SCENARIO, ["--fault", "disconnect:1"])
        peer = self.open_pty(sim)
        peer.send_framed(FRAME_21[2:16])
        peer.expect(ENQ)
        peer.write(ACK)
        half = peer.read(100, timeout=1.0)
        self.assertTrue(half.startswith(b"\x10\x02"))
        self.assertLess(len(half), len(framed(message(b"22", data=b"A" * 18))))
        # The simulator goes on serving: the next request is answered in full.
        peer.write(NAK)
        peer.send_framed(FRAME_21[2:16])
        self.assertEqual(peer.recv_framed()[:2], b"22")

    def await_hang_up(self, fd):
        """Reads until end of file (or EIO): the bytes read; None when the line stays up."""
        deadline = time.monotonic() + WAIT
        got = b""
        while True:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                return None
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return got
            if not chunk:
                return got
            got += chunk

    def test_disconnect_with_pty_hangup_hangs_the_line_up_mid_frame(self):
        sim = self.start(SALE_SCENARIO, ["--fault", "disconnect:1", "--pty-hangup"])
        peer = self.open_pty(sim)
        peer.send_framed(FRAME_21[2:16])
        peer.expect(ENQ)
        peer.write(ACK)
        # A hang-up may flush what the line still held: whatever came is a frame cut short.
        got = self.await_hang_up(peer.fd)
        self.assertIsNotNone(got, "the line was hung up")
        self.assertNotIn(b"\x10\x03", got, "no frame end came")
        self.assertTrue(b"\x10\x02".startswith(got[:2]), got)
        sim.wait_record("hangup")

    def test_close_step_with_pty_hangup_hangs_the_line_up(self):
        sim = self.start({"scripts": {"21": [{"close": True}]}}, ["--pty-hangup"])
        peer = self.open_pty(sim)
        peer.send_framed(FRAME_21[2:16])
        self.assertIsNotNone(self.await_hang_up(peer.fd), "the line was hung up")
        sim.wait_record("hangup")


@unittest.skipUnless(shutil.which("openssl"), "openssl is needed for a test certificate")
class TlsTest(SimTest):
    transport = "tls"

    def start(self, scenario=None, args=()):
        cert = os.path.join(self.tmp, "cert.pem")
        key = os.path.join(self.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        self.cert = cert
        return super().start(scenario, list(args) + ["--cert", cert, "--key", key])

    def connect(self, sim):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(self.cert)
        ctx.check_hostname = False
        raw = socket.create_connection(("127.0.0.1", int(sim.first_line)), timeout=WAIT)
        sock = ctx.wrap_socket(raw)
        peer = Peer(sock=sock)
        self.peers.append(peer)
        return peer

    def test_framed_exchange_over_tls(self):
        sim = self.start(SALE_SCENARIO)
        peer = self.connect(sim)
        peer.send_framed(FRAME_21[2:16])
        self.assertEqual(peer.recv_framed(), message(b"22", data=b"A" * 18))
        self.assertEqual(sim.wait_record("msg"), [FRAME_21[2:16]])

    def test_tls_without_key_is_refused(self):
        proc = subprocess.run([sys.executable, SIM, "--transport", "tls"],
                              capture_output=True, timeout=WAIT)
        self.assertEqual(proc.returncode, 2)


class ProcessTest(SimTest):
    def test_pidfile_and_sigterm(self):
        sim = self.start()
        with open(sim.pidfile, encoding="ascii") as f:
            self.assertEqual(int(f.read()), sim.proc.pid)
        code, err = sim.stop()
        self.sims.remove(sim)
        self.assertEqual(code, 0, err)
        self.assertFalse(os.path.exists(sim.pidfile))

    def test_sigterm_during_a_connection(self):
        sim = self.start({"scripts": {"21": [{"sleep_ms": 60000}]}})
        peer = self.connect(sim)
        peer.send_framed(FRAME_21[2:16])
        sim.wait_record("msg")
        code, err = sim.stop()
        self.sims.remove(sim)
        self.assertEqual(code, 0, err)

    def test_once_exits_after_the_connection(self):
        sim = self.start(SALE_SCENARIO, ["--once"])
        peer = self.connect(sim)
        peer.send_framed(FRAME_21[2:16])
        peer.recv_framed()
        peer.sock.close()
        self.assertEqual(sim.proc.wait(WAIT), 0)


if __name__ == "__main__":
    unittest.main()
