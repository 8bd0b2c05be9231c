"""Tests of update_server.py with Python's own HTTP client and raw sockets."""
import binascii
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "update_server.py")
DATA = bytes((i * 7 + 3) & 0xFF for i in range(10000))


def crc(data):
    # Bit by bit, independent of binascii: polynomial 0x1021, start 0xFFFF, no reflection.
    value = 0xFFFF
    for b in data:
        value ^= b << 8
        for _ in range(8):
            value = ((value << 1) ^ 0x1021) if value & 0x8000 else value << 1
            value &= 0xFFFF
    return value


class ServerCase(unittest.TestCase):
    extra = []

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.root, "77"))
        with open(os.path.join(self.root, "pkg.zip"), "wb") as f:
            f.write(DATA)
        with open(os.path.join(self.root, "77", "script.txt"), "wb") as f:
            f.write(b"!S #pkg.zip:\n!E \n")
        self.record = os.path.join(self.dir, "record.jsonl")
        self.proc = None
        self.opened = []

    def tearDown(self):
        for o in self.opened:
            o.close()
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
            self.proc.stdout.close()
        shutil.rmtree(self.dir)

    def start(self, *extra):
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "--root", self.root, "--record", self.record] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        self.assertTrue(line.startswith("PORT "), line)
        self.port = int(line.split()[1])

    def conn(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.opened.append(c)
        return c

    def records(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def get(self, c, query, headers=None):
        c.request("GET", "/update/download?" + query, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read()


class Downloads(ServerCase):
    def test_whole_file_then_script_on_one_connection(self):
        self.start()
        c = self.conn()
        self.assertEqual(self.get(c, "tid=77&gid=0000&file=pkg.zip"), (200, DATA))
        self.assertEqual(self.get(c, "tid=77&gid=0000&file=script.txt"),
                         (200, b"!S #pkg.zip:\n!E \n"))
        rec = self.records()
        self.assertEqual([(r["conn"], r["seq"]) for r in rec], [(1, 1), (1, 2)])

    def test_resume_table(self):
        self.start()
        c = self.conn()
        n = 4000
        cases = [
            (n, crc(DATA[:n]), 206, DATA[n:]),
            (len(DATA), crc(DATA), 204, b""),
            (n, crc(DATA[:n]) ^ 1, 205, b""),
            (len(DATA) + 5, 0, 205, b""),
        ]
        for start, value, status, body in cases:
            got = self.get(c, "tid=77&gid=0&file=pkg.zip&crc=%X" % value,
                           {"Range": "bytes=%d-" % start})
            self.assertEqual(got, (status, body), (start, value))

    def test_mismatch_can_answer_the_whole_file(self):
        self.start("--mismatch", "200")
        c = self.conn()
        self.assertEqual(self.get(c, "tid=77&gid=0&file=pkg.zip&crc=1",
                                  {"Range": "bytes=10-"}), (200, DATA))

    def test_chunked_answers(self):
        self.start("--encoding", "chunked", "--chunk-size", "999")
        c = self.conn()
        c.request("GET", "/update/download?tid=77&gid=0&file=pkg.zip")
        r = c.getresponse()
        self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(r.read(), DATA)

    def test_missing_file_and_unsafe_names_are_404(self):
        self.start()
        c = self.conn()
        for q in ("file=none.zip", "file=../root/pkg.zip", "tid=..&file=pkg.zip", "file="):
            self.assertEqual(self.get(c, q)[0], 404, q)


class Uploads(ServerCase):
    def raw_put(self, body_wire, name="up.bin"):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.opened.append(s)
        head = ("PUT /update/upload?tid=77&gid=0000&file=%s HTTP/1.1\r\nHost: h\r\n"
                "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" % name).encode()
        s.sendall(head + body_wire)
        answer = b""
        while not answer.endswith(b"\r\n\r\n"):
            piece = s.recv(1)
            if not piece:
                break
            answer += piece
        return s, answer

    def test_chunked_body_is_decoded_and_stored(self):
        self.start()
        s, answer = self.raw_put(b"200\r\n" + DATA[:512] + b"\r\nA\r\n" + DATA[512:522] +
                                 b"\r\n0\r\n\r\n")
        s.close()
        self.assertEqual(answer, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        with open(os.path.join(self.root, "77", "up.bin"), "rb") as f:
            self.assertEqual(f.read(), DATA[:522])
        rec = self.records()[0]
        self.assertEqual(rec["chunks"], [[512, 1], [10, 1], [0, 1]])
        self.assertTrue(rec["head"].startswith("PUT /update/upload?tid=77&gid=0000&file=up.bin "))

    def test_bad_chunk_closes_the_connection(self):
        self.start()
        s, answer = self.raw_put(b"5;x=1\r\nhello\r\n0\r\n\r\n")
        s.close()
        self.assertEqual(answer, b"")
        self.assertFalse(os.path.exists(os.path.join(self.root, "77", "up.bin")))


class Faults(ServerCase):
    def raw_get(self, name):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.opened.append(s)
        s.sendall(("GET /update/download?tid=77&gid=0&file=%s HTTP/1.1\r\nHost: h\r\n"
                   "Connection: keep-alive\r\n\r\n" % name).encode())
        return s

    def read_all(self, s):
        got = b""
        while True:
            try:
                piece = s.recv(65536)
            except socket.timeout:
                return got, "timeout"
            if not piece:
                return got, "closed"
            got += piece

    def test_cut_in_the_body_then_normal(self):
        self.start("--fault", "pkg.zip=cut:100")
        got, how = self.read_all(self.raw_get("pkg.zip"))
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: %d" % len(DATA), head)
        self.assertEqual((body, how), (DATA[:100], "closed"))
        self.assertEqual(self.get(self.conn(), "tid=77&file=pkg.zip"), (200, DATA))

    def test_error_status_for_two_requests(self):
        self.start("--fault", "*=status:500@2")
        c = self.conn()
        self.assertEqual(self.get(c, "file=pkg.zip")[0], 500)
        self.assertEqual(self.get(c, "file=pkg.zip")[0], 500)
        self.assertEqual(self.get(c, "file=pkg.zip")[0], 200)

    def test_wrong_lengths(self):
        self.start("--fault", "pkg.zip=longlen:10", "--fault", "script.txt=shortlen:3")
        got, how = self.read_all(self.raw_get("pkg.zip"))
        self.assertIn(b"Content-Length: %d" % (len(DATA) + 10), got)
        self.assertEqual(how, "closed")
        s = self.raw_get("script.txt")
        s.settimeout(1)
        got, _ = self.read_all(s)
        self.assertIn(b"Content-Length: 14\r\n\r\n!S #pkg.zip:\n!E \n", got)

    def test_stall_sends_half_then_nothing(self):
        self.start("--fault", "pkg.zip=stall:3000")
        s = self.raw_get("pkg.zip")
        s.settimeout(1)
        got, how = self.read_all(s)
        body = got.partition(b"\r\n\r\n")[2]
        self.assertEqual(how, "timeout")
        self.assertGreater(len(body), 0)
        self.assertLess(len(body), len(DATA))


class Tls(ServerCase):
    def test_download_over_tls(self):
        d = self.dir
        key, crt = os.path.join(d, "k.pem"), os.path.join(d, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        self.start("--cert", crt, "--key", key)
        import ssl
        ctx = ssl.create_default_context(cafile=crt)
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=10)
        self.opened.append(c)
        self.assertEqual(self.get(c, "tid=77&file=pkg.zip"), (200, DATA))
        self.assertEqual(self.get(c, "tid=77&file=pkg.zip&crc=%X" % crc(DATA),
                                  {"Range": "bytes=%d-" % len(DATA)}), (204, b""))


if __name__ == "__main__":
    unittest.main()
