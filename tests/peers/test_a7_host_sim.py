"""Tests of the A7 host simulator, with a small client written here from the record layouts."""
import json
import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "a7_host_sim.py")


def place(buf, pos, width, text):
    buf[pos - 1:pos - 1 + width] = text[:width].ljust(width, b" ")


def request(trn=7, type_=b"256", prefix=True):
    rec = bytearray(b" " * 1400)
    place(rec, 1, 4, type_)
    place(rec, 5, 20, b"4111111111111111")
    place(rec, 31, 12, b"1500")
    place(rec, 53, 6, b"%06d" % trn)
    place(rec, 59, 4, b"2512")
    place(rec, 75, 37, b"4111111111111111=2512")
    place(rec, 112, 12, b"407509%06d" % trn)
    place(rec, 244, 16, b"0123456789ABCDEF")
    if not prefix:
        return bytes(rec)
    return b"\x01" + b" " * 7 + b"12345678" + b"0" + b" " * 5 + bytes(rec)


class Sim:
    def __init__(self, *conns):
        args = [sys.executable, SIM]
        for c in conns:
            args += ["--conn", json.dumps(c)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = self.proc.stdout.readline().decode()
        assert first.startswith("PORT "), first
        self.port = int(first.split()[1])

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        return s

    def events_until(self, prefix):
        lines = []
        while True:
            line = self.proc.stdout.readline().decode().strip()
            if not line:
                return lines
            lines.append(line)
            if line.startswith(prefix):
                return lines

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


class AuthTest(unittest.TestCase):
    def test_response_echoes_the_request_and_answers(self):
        sim = Sim({"rcd": "05", "ctp": "LT", "cur": "USD", "mid": "SHOP"})
        try:
            s = sim.connect()
            req = request()
            s.sendall(req)
            res = recv_exact(s, 1422)
            self.assertEqual(len(res), 1422)
            self.assertEqual(res[:17], req[:17])
            self.assertEqual(res[17:22], b"USDLT")
            rec = res[22:]
            self.assertEqual(rec[0:4], b"272 ")
            self.assertEqual(rec[52:58], b"000007")
            self.assertEqual(rec[111:123], b"407509000007")
            self.assertEqual(rec[129:131], b"05")
            self.assertEqual(rec[139:154], b"SHOP".ljust(15))
            self.assertEqual(rec[74:111], b" " * 37, "track 2 is never sent back")
            self.assertEqual(rec[243:259], b" " * 16, "nor the PIN block")
            s.close()
            lines = sim.events_until("CLOSED 0")
            recv = [l for l in lines if l.startswith("RECV 0 AUTH ")]
            self.assertEqual(bytes.fromhex(recv[0].split()[3]), req)
        finally:
            sim.close()

    def test_reversal_without_prefix_is_answered_with_1040(self):
        sim = Sim({})
        try:
            s = sim.connect()
            s.sendall(request(type_=b"1024", prefix=False))
            self.assertEqual(recv_exact(s, 1400)[:4], b"1040")
            s.close()
        finally:
            sim.close()

    def test_bare_answer_to_a_prefixed_request_and_codes_with_a_blank(self):
        sim = Sim({"bare": True, "rcd": "0 "}, {"rcd": "5 "})
        try:
            s = sim.connect()
            s.sendall(request())
            res = recv_exact(s, 1400)
            self.assertEqual(res[:4], b"272 ")
            self.assertEqual(res[129:131], b"0 ")
            s.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                s.recv(1)
            s.close()
            s = sim.connect()
            s.sendall(request())
            res = recv_exact(s, 1422)
            self.assertEqual(res[22 + 129:22 + 131], b"5 ")
            s.close()
            events = sim.events_until("SENT 1 RESP")
            self.assertIn("SENT 0 RESP BARE", events)
            self.assertIn("SENT 1 RESP", events)
        finally:
            sim.close()

    def test_wait_messages_come_first_and_coalesce_on_command(self):
        sim = Sim({"waits": 2, "wait_ms": 10}, {"coalesce": True, "trn_delta": 1})
        try:
            s = sim.connect()
            s.sendall(request())
            for _ in range(2):
                w = recv_exact(s, 44)
                self.assertEqual(w[16], 0x01)
            self.assertEqual(len(recv_exact(s, 1422)), 1422)
            s.close()
            s = sim.connect()
            s.sendall(request())
            data = recv_exact(s, 44 + 1422)
            self.assertEqual(data[16], 0x01)
            self.assertEqual(data[44 + 22 + 52:44 + 22 + 58], b"000008")
            s.close()
        finally:
            sim.close()

    def test_silence_answers_nothing(self):
        sim = Sim({"fault": "silence"})
        try:
            s = sim.connect()
            s.settimeout(0.3)
            s.sendall(request())
            with self.assertRaises(socket.timeout):
                s.recv(1)
            s.close()
        finally:
            sim.close()


class ExportAndReportTest(unittest.TestCase):
    def test_export_records_are_acknowledged_with_the_flags_given(self):
        sim = Sim({"acks": [0, 1]})
        try:
            s = sim.connect()
            for flag in (0, 1, 1):
                s.sendall(b"\x02" + b" " * 73)
                ack = recv_exact(s, 44)
                self.assertEqual(ack[0], 0x03)
                self.assertEqual(ack[16], flag)
            s.close()
        finally:
            sim.close()

    def test_report_sends_information_then_one_record_per_ack(self):
        recs = [{"TC": "1", "NC": "3", "NA": "4500"}, {"TC": "2"}]
        sim = Sim({"records": recs}, {"records": [{"CN": "5500000000000004", "TR": "R1"}]})
        try:
            s = sim.connect()
            s.sendall(b"\x0a" + b" " * 7 + b"12345678" + b"0" + b" " * 12)
            info = recv_exact(s, 31)
            self.assertEqual(info[0], 0x0C)
            self.assertEqual(info[16:31], b"MERCHANT000001 ")
            got = []
            for _ in recs:
                s.sendall(b"\x03" + b" " * 43)
                got.append(recv_exact(s, 54))
            self.assertEqual(got[0][17:18] + got[0][20:25] + got[0][25:37],
                             b"13    4500        ")
            self.assertEqual([r[16] for r in got], [0, 2])
            s.close()
            s = sim.connect()
            s.sendall(b"\x0a" + b" " * 15 + b"3" + b" " * 12)
            recv_exact(s, 31)
            s.sendall(b"\x03" + b" " * 43)
            rec = recv_exact(s, 91)
            self.assertEqual(rec[25:45], b"5500000000000004".ljust(20))
            self.assertEqual(rec[79:91], b"R1".ljust(12))
            self.assertEqual(rec[16], 2)
            s.close()
            events = sim.events_until("REPORT 1")
            self.assertIn("REPORT 0 X", events)
            self.assertIn("REPORT 1 LIST", events)
        finally:
            sim.close()

    def test_report_kind_is_recorded_by_its_digit(self):
        sim = Sim({})
        try:
            for digit in b"4129":
                s = sim.connect()
                s.sendall(b"\x0a" + b" " * 15 + bytes([digit]) + b" " * 12)
                recv_exact(s, 31)
                s.close()
            events = sim.events_until("REPORT 3")
            self.assertEqual([e for e in events if e.startswith("REPORT")],
                             ["REPORT 0 Z", "REPORT 1 TYPE", "REPORT 2 SUM", "REPORT 3 9"])
        finally:
            sim.close()

    def test_unknown_first_byte_ends_the_connection(self):
        sim = Sim({})
        try:
            s = sim.connect()
            s.sendall(b"\x7f")
            self.assertEqual(s.recv(1), b"")
            s.close()
            self.assertTrue(any(l.startswith("RECV 0 BAD 7f") for l in sim.events_until("CLOSED 0")))
        finally:
            sim.close()


if __name__ == "__main__":
    unittest.main()
