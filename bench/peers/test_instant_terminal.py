#!/usr/bin/env python3
"""Tests of the benchmarks' instant terminal, driven from the proxy's side of the link.

The program under test comes from the environment (KIV_INSTANT_TERMINAL); each test starts it
with a script and talks to it over a real socket, with the proxy's side spelled out in bytes,
so a benchmark's round trip is known to carry the answers it claims to.
"""

import os
import signal
import socket
import subprocess
import tempfile
import unittest

ENQ, ACK, NAK, EOT = b"\x05", b"\x06", b"\x15", b"\x04"
DLE_STX, DLE_ETX = b"\x10\x02", b"\x10\x03"
TID = b"0000000042"
WAIT = 10.0


def xor_of(data):
    x = 0
    for b in data:
        x ^= b
    return x


def message(wid, data=b""):
    n = len(data)
    length = b"%02X" % n if n <= 254 else bytes([n >> 8, n & 0xFF])
    return wid + TID + length + data


def frame(msg, check=None):
    return DLE_STX + msg + DLE_ETX + bytes([xor_of(msg) if check is None else check])


class Terminal:
    def __init__(self, script_bytes):
        self.dir = tempfile.TemporaryDirectory(prefix="kiv_instant_")
        path = os.path.join(self.dir.name, "script.txt")
        with open(path, "wb") as f:
            f.write(script_bytes)
        self.proc = subprocess.Popen([os.environ["KIV_INSTANT_TERMINAL"], path],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        port = self.proc.stdout.readline().strip()
        self.sock = socket.create_connection(("127.0.0.1", int(port)), timeout=WAIT) \
            if port else None

    def send(self, data):
        self.sock.sendall(data)

    def take(self, n):
        got = b""
        while len(got) < n:
            chunk = self.sock.recv(n - len(got))
            if not chunk:
                raise AssertionError("closed after %r" % got)
            got += chunk
        return got

    def expect_byte(self, want):
        got = self.take(1)
        if got != want:
            raise AssertionError("%r where %r belongs" % (got, want))

    def request(self, msg):
        """Sends a message as the proxy does, checking each reply. A message the terminal sent
        meanwhile (its ENQ where the ACK belongs) fails it."""
        self.send(ENQ)
        self.expect_byte(ACK)
        self.send(frame(msg))
        self.expect_byte(ACK)
        self.send(EOT)

    def answer(self, reply=ACK):
        """Takes one message as the proxy does; returns its frame's bytes after DLE STX."""
        self.expect_byte(ENQ)
        self.send(ACK)
        head = self.take(2 + 14)
        if head[:2] != DLE_STX:
            raise AssertionError("no frame: %r" % head)
        field = head[14:16]
        n = field[0] * 256 + field[1] if field[0] < 0x30 else int(field, 16)
        rest = self.take(n + 3)
        self.send(reply)
        return head[2:] + rest

    def stop(self):
        if self.sock:
            self.sock.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()
        return code


class InstantTerminalTest(unittest.TestCase):
    SCRIPT = b"30 31\n10 50\n10 60 " + b"R" * 300 + b"\n10 32 1THANK \x1bYOU\n"

    def setUp(self):
        self.t = Terminal(self.SCRIPT)
        if self.t.sock is None:
            self.fail("it did not start: %r" % self.t.proc.stderr.read())
        self.stopped = False

    def tearDown(self):
        if not self.stopped:
            self.t.stop()

    def assertNothingMoreThenLogin(self):
        # Had the terminal sent anything more, its bytes would come before the login's ACK.
        self.t.request(message(b"30"))
        self.expect(b"31", b"")

    def expect(self, wid, data):
        msg = message(wid, data)
        self.assertEqual(self.t.answer(), msg + DLE_ETX + bytes([xor_of(msg)]))
        self.assertEqual(self.t.take(1), EOT)

    def test_answers_in_order_with_the_requests_terminal_id(self):
        self.t.request(message(b"30"))
        self.expect(b"31", b"")
        self.t.request(message(b"10", b"000000001500"))
        self.expect(b"50", b"")
        # Over 254 bytes the length goes as two bytes, high first.
        self.expect(b"60", b"R" * 300)
        self.expect(b"32", b"1THANK \x1bYOU")
        self.assertNothingMoreThenLogin()

    def test_damaged_frame_is_refused_and_not_answered(self):
        self.t.send(ENQ)
        self.assertEqual(self.t.take(1), ACK)
        msg = message(b"30")
        self.t.send(frame(msg, check=xor_of(msg) ^ 0xFF))
        self.assertEqual(self.t.take(1), NAK)
        self.t.send(EOT)
        # The link goes on: the next good request is the first to be answered.
        self.assertNothingMoreThenLogin()

    def test_request_without_script_gets_no_answer(self):
        self.t.request(message(b"26"))
        self.assertNothingMoreThenLogin()

    def test_refused_frame_is_sent_again_three_times_at_most(self):
        self.t.request(message(b"30"))
        first = DLE_STX + self.t.answer(reply=NAK)
        self.assertEqual(self.t.take(len(first)), first)
        self.t.send(NAK)
        self.assertEqual(self.t.take(len(first)), first)
        self.t.send(NAK)
        # After the third refusal it gives the connection up.
        self.assertEqual(self.t.sock.recv(16), b"")

    def test_frame_without_enq_is_taken(self):
        # The proxy's confirmation goes without ENQ; it must not upset the link.
        self.t.send(frame(message(b"61")))
        self.assertEqual(self.t.take(1), ACK)
        self.assertNothingMoreThenLogin()

    def test_sigterm_ends_it_cleanly(self):
        self.t.sock.close()
        self.t.sock = None
        self.stopped = True
        self.assertEqual(self.t.stop(), 0)


class ScriptTest(unittest.TestCase):
    def test_malformed_script_is_refused(self):
        # The last: more data than a header's two length bytes can give.
        for script in (b"3031\n", b"30 3\n", b"30 31x\n", b"30 31 " + b"x" * 65536 + b"\n"):
            with self.subTest(script=script[:20]):
                t = Terminal(script)
                self.assertIsNone(t.sock)
                self.assertEqual(t.stop(), 2)


if __name__ == "__main__":
    unittest.main()
