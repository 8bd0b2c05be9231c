#!/usr/bin/env python3
"""A7 host simulator: the host side of the A7 records, over TCP or TLS.

An independent implementation, in the Python standard library only, of the host that the A7
host device (A7online) talks to, so that a fault on the C++ side is not mirrored here.

Listens on 127.0.0.1 on a port the OS picks and prints "PORT <n>" as its first line. Serves
every connection on a thread of its own until its standard input closes (the test that
started it ends), SIGTERM, or --lifetime seconds pass. With --cert and --key it speaks TLS.

Messages from the device, told by their first byte (offsets from 0):
    0x01        authorisation request with the 22-byte prefix (1422 bytes)
    digit/blank authorisation request without the prefix (1400 bytes)
    0x02        export record (74 bytes)             -> answered by a 44-byte acknowledgement
    0x0A        report request (29 bytes)            -> information message (31 bytes), then
                                                        report records, one per acknowledgement
    0x03        acknowledgement (44 bytes)
    anything else ends the connection ("RECV <i> BAD <hex>").

Events, one line each on stdout (<i> is the connection's number from 0):
    CONN <i>                    a connection was accepted (after the TLS handshake)
    RECV <i> <NAME> <hex>       a whole message: AUTH, EXPT, REPREQ, ACK, or BAD
    REPORT <i> <KIND>           what a report request asked for, by its digit (byte 16):
                                X ("0"), TYPE ("1"), SUM ("2"), LIST ("3"), Z ("4"), or the
                                digit itself when it is none of these
    SENT <i> <NAME>             WAIT, RESP (RESP BARE without the prefix), EACK, INFO, REC
    CLOSED <i>                  the connection ended

Behaviour: --conn JSON (repeatable) gives the behaviour of connection 0, 1, ...; the last
one serves every later connection. Keys (all optional):
  answers to an authorisation request
    "rcd": "00"            response code (2 characters, sent as they are: "0 ", "5 ", "  ",
                           "+0", "AB")
    "bare": false          answer a prefixed request with the bare 1400-byte record
    "ctp": "VI"            card type (prefix bytes 20-21); ":(" a refusal, "LT" ...
    "cur": "RUB"           currency letters (prefix bytes 17-19)
    "acd", "mid", "msg", "arc", "r48", "aam": the response's fields
    "pan", "edt", "amt"    card number, expiry and amount (default: the request's)
    "type": 272            message type (default: 272 for 256/257, 1040 for 1024/1025)
    "trn_delta": 0         added to the request's transaction number
    "rfn": "..."           reference number (default: the request's)
    "length": N            cut or fill (with blanks) the response to N bytes
    "waits": 0             wait messages (44 bytes, byte 16 = 0x01) before the response
    "wait_ms": 50          pause before each wait message
    "waits_forever": false send wait messages every wait_ms and never the response
    "delay_ms": 0          pause before the response
    "split": [..]          write the response cut at these offsets, "split_ms" (30) apart
    "coalesce": false      the last wait message and the response in one write
    "fault": "silence"     read requests, never answer; "close": close after a request
  export
    "acks": [0]            flag byte (16) of the acknowledgement of each export record; the
                           last value serves all later records
    "ack_len": 44          length of the acknowledgement
  reports
    "info_mid": "MERCHANT000001"  merchant id of the information message ("" all blanks)
    "info_mark": 12        first byte of the information message
    "records": [{...}]     report records, by key: TC CT NC NA VC VA (54-byte records) or
                           TC TS CT TT CM CN CE TA AA TU TR (91-byte records, digit "3");
                           "mark" (first byte, 0x0B), "flags" (byte 16; default 0x02 on the
                           last record, else 0)
    "no_last": false       send the records again and again, never marking the last
    "record_len": N        cut or fill records to N bytes
"""
import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time

AUTH_PFX_LEN = 1422
AUTH_LEN = 1400
PFX_LEN = 22
SRV_LEN = 44
EXPT_LEN = 74
REPREQ_LEN = 29
INFO_LEN = 31

# Response record fields written by the host: (position from 1, width).
RESP_FIELDS = {
    "type": (1, 4), "pan": (5, 20), "amt": (31, 12), "trn": (53, 6), "edt": (59, 4),
    "rfn": (112, 12), "acd": (124, 6), "rcd": (130, 2), "mid": (140, 15), "arc": (155, 25),
    "r48": (180, 48), "msg": (228, 16), "aam": (260, 120),
}
# Request fields that the answer must not carry back: track 2, PIN block, CVV.
SECRET_FIELDS = [(75, 37), (244, 16), (431, 4)]

# Report records: key -> (offset from 0, width).
TOTALS_LAYOUT = {"TC": (17, 1), "CT": (18, 2), "NC": (20, 5), "NA": (25, 12), "VC": (37, 5),
                 "VA": (42, 12)}
SINGLES_LAYOUT = {"TC": (17, 1), "TS": (18, 1), "CT": (19, 2), "TT": (21, 3), "CM": (24, 1),
                  "CN": (25, 20), "CE": (45, 4), "TA": (49, 6), "AA": (55, 12), "TU": (67, 12),
                  "TR": (79, 12)}

out_lock = threading.Lock()


def emit(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def put_field(buf, pos, width, text):
    """Writes text left-aligned, blank-filled, into buf at pos (from 1)."""
    data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    data = data[:width].ljust(width, b" ")
    buf[pos - 1:pos - 1 + width] = data


def get_field(rec, pos, width):
    return bytes(rec[pos - 1:pos - 1 + width])


def wait_message():
    msg = bytearray(b" " * SRV_LEN)
    msg[0] = 0x04
    msg[16] = 0x01
    return bytes(msg)


def build_response(request, beh):
    """The answer record to an authorisation request (bytes), as the behaviour says."""
    prefixed = len(request) == AUTH_PFX_LEN
    rec = bytearray(request[PFX_LEN:] if prefixed else request)
    for pos, width in SECRET_FIELDS:
        put_field(rec, pos, width, "")
    req_type = int(get_field(rec, 1, 4).strip() or b"0")
    default_type = 1040 if req_type in (1024, 1025) else 272
    put_field(rec, 1, 4, str(beh.get("type", default_type)))
    trn = int(get_field(rec, 53, 6)) + int(beh.get("trn_delta", 0))
    put_field(rec, 53, 6, "%06d" % trn)
    for key in ("pan", "edt", "amt", "rfn"):
        if key in beh:
            pos, width = RESP_FIELDS[key]
            put_field(rec, pos, width, beh[key])
    answers = {"acd": "A1B2C3", "rcd": "00", "mid": "MERCHANT000001", "msg": "APPROVED",
               "arc": "", "r48": "", "aam": ""}
    for key, default in answers.items():
        pos, width = RESP_FIELDS[key]
        put_field(rec, pos, width, beh.get(key, default))
    out = bytes(rec)
    if prefixed and not beh.get("bare"):
        tail = (beh.get("cur", "RUB") + beh.get("ctp", "VI")).encode("latin-1")
        out = bytes(request[:17]) + tail[:5].ljust(5, b" ") + out
    if "length" in beh:
        n = int(beh["length"])
        out = out[:n].ljust(n, b" ")
    return out


def build_record(fields, long_form, last, beh):
    layout = SINGLES_LAYOUT if long_form else TOTALS_LAYOUT
    rec = bytearray(b" " * (91 if long_form else 54))
    rec[0] = int(fields.get("mark", 0x0B))
    rec[16] = int(fields.get("flags", 0x02 if last else 0x00))
    for key, (off, width) in layout.items():
        if key in fields:
            put_field(rec, off + 1, width, fields[key])
    if "record_len" in beh:
        n = int(beh["record_len"])
        rec = rec[:n].ljust(n, b" ")
    return bytes(rec)


class Conn:
    def __init__(self, sock, index, beh):
        self.sock = sock
        self.i = index
        self.beh = beh
        self.exports = 0
        self.report = None  # [records, next index, long form, last sent]

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def send(self, data, name):
        self.sock.sendall(data)
        emit("SENT %d %s" % (self.i, name))

    def serve(self):
        lengths = {0x01: AUTH_PFX_LEN, 0x02: EXPT_LEN, 0x0A: REPREQ_LEN, 0x03: SRV_LEN}
        names = {0x01: "AUTH", 0x02: "EXPT", 0x0A: "REPREQ", 0x03: "ACK"}
        while True:
            first = self.recv_exact(1)
            if first is None:
                return
            b = first[0]
            if b in lengths:
                n, name = lengths[b], names[b]
            elif chr(b).isdigit() or b == 0x20:
                n, name = AUTH_LEN, "AUTH"
            else:
                emit("RECV %d BAD %s" % (self.i, first.hex()))
                return
            rest = self.recv_exact(n - 1)
            if rest is None:
                emit("RECV %d BAD %s" % (self.i, first.hex()))
                return
            msg = first + rest
            emit("RECV %d %s %s" % (self.i, name, msg.hex()))
            fault = self.beh.get("fault")
            if fault == "close":
                return
            if fault == "silence":
                continue
            if name == "AUTH":
                self.answer_auth(msg)
            elif name == "EXPT":
                self.answer_export()
            elif name == "REPREQ":
                self.start_report(msg)
            elif name == "ACK" and self.report is not None:
                self.next_record()

    def answer_auth(self, request):
        beh = self.beh
        pause = int(beh.get("wait_ms", 50)) / 1000.0
        if beh.get("waits_forever"):
            while True:
                time.sleep(pause)
                self.send(wait_message(), "WAIT")
        waits = int(beh.get("waits", 0))
        coalesce = bool(beh.get("coalesce"))
        response = build_response(request, beh)
        for k in range(waits):
            time.sleep(pause)
            if coalesce and k == waits - 1:
                break
            self.send(wait_message(), "WAIT")
        time.sleep(int(beh.get("delay_ms", 0)) / 1000.0)
        if coalesce:
            self.sock.sendall(wait_message() + response)
            emit("SENT %d WAIT" % self.i)
            emit("SENT %d RESP" % self.i)
            return
        cuts = [c for c in beh.get("split", []) if 0 < c < len(response)]
        start = 0
        for cut in sorted(cuts) + [len(response)]:
            self.sock.sendall(response[start:cut])
            start = cut
            if cut != len(response):
                time.sleep(int(beh.get("split_ms", 30)) / 1000.0)
        bare = len(request) == AUTH_PFX_LEN and len(response) == AUTH_LEN
        emit("SENT %d RESP%s" % (self.i, " BARE" if bare else ""))

    def answer_export(self):
        acks = self.beh.get("acks", [0])
        flag = acks[min(self.exports, len(acks) - 1)]
        self.exports += 1
        ack = bytearray(b" " * SRV_LEN)
        ack[0] = 0x03
        ack[16] = int(flag)
        n = int(self.beh.get("ack_len", SRV_LEN))
        self.send(bytes(ack[:n]), "EACK")

    def start_report(self, request):
        info = bytearray(b" " * INFO_LEN)
        info[0] = int(self.beh.get("info_mark", 0x0C))
        put_field(info, 17, 15, self.beh.get("info_mid", "MERCHANT000001"))
        digit = request[16:17].decode("latin-1")
        kinds = {"0": "X", "1": "TYPE", "2": "SUM", "3": "LIST", "4": "Z"}
        emit("REPORT %d %s" % (self.i, kinds.get(digit, digit)))
        long_form = digit == "3"
        self.report = [self.beh.get("records", []), 0, long_form, False]
        self.send(bytes(info), "INFO")

    def next_record(self):
        records, k, long_form, done = self.report
        if done or not records:
            return
        no_last = bool(self.beh.get("no_last"))
        fields = records[k % len(records)] if no_last else records[k]
        last = not no_last and k == len(records) - 1
        rec = build_record(fields, long_form, last, self.beh)
        self.report[1] = k + 1
        self.report[3] = last
        self.send(rec, "REC")


def serve_conn(raw, index, beh, ctx):
    sock = raw
    try:
        if ctx is not None:
            sock = ctx.wrap_socket(raw, server_side=True)
        emit("CONN %d" % index)
        Conn(sock, index, beh).serve()
    except (OSError, ssl.SSLError) as e:
        print("CONN-ERROR %s" % e, file=sys.stderr, flush=True)
    finally:
        try:
            sock.close()
        except OSError:
            pass
        emit("CLOSED %d" % index)


def main():
    ap = argparse.ArgumentParser(description="A7 host simulator")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--conn", action="append", default=[])
    ap.add_argument("--lifetime", type=float, default=600.0)
    args = ap.parse_args()
    try:
        behaviours = [json.loads(c) for c in args.conn] or [{}]
    except ValueError as e:
        print("bad --conn: %s" % e, file=sys.stderr)
        return 2
    ctx = None
    if args.cert or args.key:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    emit("PORT %d" % srv.getsockname()[1])
    index = 0
    while True:
        raw, _ = srv.accept()
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        beh = behaviours[min(index, len(behaviours) - 1)]
        threading.Thread(target=serve_conn, args=(raw, index, beh, ctx), daemon=True).start()
        index += 1


if __name__ == "__main__":
    sys.exit(main())
