"""Tests of auth_host.py with raw sockets: the response forms, the answers by work id, the
faults, and TLS."""
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(HERE, "auth_host.py")
TID = b"0001234567"
ESC = b"\x1b"


def eftp(wid, data=b"", tid=TID):
    n = len(data)
    length = ("%02X" % n).encode() if n <= 254 else bytes([n >> 8, n & 0xFF])
    return wid + tid + length + data


def request(msg, host="127.0.0.1:1"):
    return (b"POST /eftpos?ver=2 HTTP/1.1\r\nHost: " + host.encode() +
            b"\r\nContent-Length: %d\r\n\r\n" % len(msg) + msg)


def split_messages(body):
    """The EFTP messages of a body, read by their length fields; separators skipped."""
    out = []
    while len(body) >= 14:
        n = int(body[12:14], 16) if body[12] >= 0x30 else body[12] * 256 + body[13]
        out.append(body[:14 + n])
        body = body[14 + n:]
        if body[:2] == b"\r\n":
            body = body[2:]
    return out


def read_response(sock):
    """(head text, body bytes, chunk sizes) of a whole response; the connection then ends."""
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    head = head.decode("latin-1")
    if "transfer-encoding: chunked" in head.lower():
        body, sizes = b"", []
        while True:
            line, _, rest = rest.partition(b"\r\n")
            size = int(line, 16)
            sizes.append(size)
            body, rest = body + rest[:size], rest[size + 2:]
            if size == 0:
                return head, body, sizes
    return head, rest, None


class HostCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.record = os.path.join(self.dir, "record.jsonl")
        self.proc = None

    def tearDown(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
            self.proc.stdout.close()
        shutil.rmtree(self.dir)

    def start(self, *extra):
        self.proc = subprocess.Popen([sys.executable, HOST, "--record", self.record] + list(extra),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        self.assertTrue(line.startswith("PORT "), line)
        self.port = int(line.split()[1])

    def exchange(self, raw, wrap=None):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        if wrap is not None:
            sock = wrap(sock)
        with sock:
            sock.sendall(raw)
            return read_response(sock)

    def records(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f]


class AnswersTest(HostCase):
    def test_sale_end_of_day_and_report_follow_the_state_table(self):
        self.start()
        cases = [(b"10", b"000000001500", [b"50", b"60", b"32", b"32"]),
                 (b"21", b"", [b"22", b"32", b"32"]),
                 (b"25", b"4", [b"22"]),
                 (b"25", b"2", [b"32", b"32"]),
                 (b"99", b"", [b"5X"])]
        for wid, data, wids in cases:
            with self.subTest(wid=wid, data=data):
                head, body, sizes = self.exchange(request(eftp(wid, data)))
                self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
                self.assertIsNone(sizes)
                msgs = split_messages(body)
                self.assertEqual([m[:2] for m in msgs], wids)
                self.assertTrue(all(m[2:12] == TID for m in msgs))
                self.assertIn("Content-Length: %d" % len(body), head)
                if wid == b"10":
                    self.assertEqual(msgs[1][14:27], b"0000000001500")
                    self.assertEqual(msgs[-1][14:15], b"1", "the last print line is marked")
        self.assertEqual([r["wid"] for r in self.records()], ["10", "21", "25", "25", "99"])

    def test_chunked_forms_and_holds(self):
        for per, holds, sizes_expected in ((1, 0, 5), (0, 0, 2), (2, 2, 5)):
            with self.subTest(per=per, holds=holds):
                self.start("--encoding", "chunked", "--per-chunk", str(per),
                           "--holds", str(holds), "--hold-delay-ms", "50")
                started = time.monotonic()
                head, body, sizes = self.exchange(request(eftp(b"10", b"000000000100")))
                self.assertIn("Transfer-Encoding: chunked", head)
                self.assertEqual(len(sizes), sizes_expected)
                self.assertEqual(sizes[-1], 0)
                wids = [m[:2] for m in split_messages(body)]
                self.assertEqual(wids, [b"55"] * holds + [b"50", b"60", b"32", b"32"])
                self.assertGreaterEqual(time.monotonic() - started, holds * 0.05)
                self.tearDown()
                self.setUp()

    def test_bad_request_gets_400(self):
        self.start()
        # A request cut short gets no answer at all: the client went away.
        for raw, status in ((b"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"),
                            (request(b"10" + TID + b"05abc"), "HTTP/1.1 400"),
                            (request(eftp(b"10", b"12"))[:-1], "")):
            with self.subTest(raw=raw):
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                with sock:
                    sock.sendall(raw)
                    sock.shutdown(socket.SHUT_WR)
                    head, _, _ = read_response(sock)
                self.assertEqual(head[:len(status)], status, head)
                self.assertEqual(bool(head), bool(status))


class FaultTest(HostCase):
    def test_faults(self):
        sale = request(eftp(b"10", b"000000000100"))
        cases = [("cut:20", lambda h, b: self.assertEqual(len(b), 20)),
                 ("junk:20", lambda h, b: (self.assertGreater(len(b), 20),
                                           self.assertEqual(b[20:], b"\xff" * (len(b) - 20)),
                                           self.assertIn("Content-Length: %d" % len(b), h))),
                 ("html:500", lambda h, b: (self.assertTrue(h.startswith("HTTP/1.1 500")),
                                            self.assertIn(b"<html>", b))),
                 ("holdonly", lambda h, b: self.assertEqual(b, eftp(b"55"))),
                 ("badlen:12a", lambda h, b: self.assertIn("Content-Length: 12a", h)),
                 ("lowercase", lambda h, b: self.assertIn("content-length:", h)),
                 ("longhead:2000", lambda h, b: self.assertGreater(len(h), 2000)),
                 ("close", lambda h, b: self.assertEqual((h, b), ("", b"")))]
        for fault, check in cases:
            with self.subTest(fault=fault):
                self.start("--fault", fault + "@1")
                head, body, _ = self.exchange(sale)
                check(head, body)
                # Only the first request misbehaves.
                head, body, _ = self.exchange(sale)
                self.assertEqual(len(split_messages(body)), 4)
                self.tearDown()
                self.setUp()

    def test_silence_keeps_the_connection_open(self):
        self.start("--fault", "silence")
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        with sock:
            sock.sendall(request(eftp(b"10", b"000000000100")))
            sock.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                sock.recv(1)


class TlsTest(HostCase):
    def test_sale_over_tls(self):
        cert, key = os.path.join(self.dir, "c.pem"), os.path.join(self.dir, "k.pem")
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                               "-days", "1", "-subj", "/CN=127.0.0.1",
                               "-addext", "subjectAltName=IP:127.0.0.1"], capture_output=True)
        if made.returncode != 0:
            self.skipTest("openssl cannot make a certificate here")
        self.start("--cert", cert, "--key", key)
        ctx = ssl.create_default_context(cafile=cert)
        head, body, _ = self.exchange(request(eftp(b"10", b"000000000100")),
                                      lambda s: ctx.wrap_socket(s, server_hostname="127.0.0.1"))
        self.assertEqual(len(split_messages(body)), 4)


if __name__ == "__main__":
    unittest.main()
