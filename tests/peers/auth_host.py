#!/usr/bin/env python3
"""Authorisation host for tests: the host side of the proxy's NULL mode, over TCP or TLS, and
misbehaving on command.

    python3 auth_host.py [--cert C --key K] [--encoding length|chunked] [--per-chunk N]
        [--holds N] [--hold-delay-ms MS] [--delay-ms MS] [--answers FILE]
        [--fault KIND[:ARG][@COUNT]]... [--record FILE] [--no-stdin-watch]

Listens on 127.0.0.1 on a port the system picks and prints "PORT <n>" as its first line.
Serves each connection on a thread of its own: one request, one response, then the connection
is closed. Ends when its standard input closes (unless --no-stdin-watch), or on SIGTERM.

The request must be exactly what the proxy sends:
    POST /eftpos?ver=2 HTTP/1.1 CR LF
    Host: <host:port> CR LF
    Content-Length: <n> CR LF
    CR LF
    <one EFTP message of n bytes>
An EFTP message is a two-character work id, a ten-character terminal id, the data length (two
upper-case hexadecimal digits up to 254, else two bytes high first) and the data. A request
that is not such is answered with status 400 and a small HTML page.

The answers follow the terminal's side of the EFTP state table, each with the request's
terminal id:
    a payment (work id "1x" or "8x"), "20", "23"
                 "50", "60" (the result, the request's amount), "32" "0..." and the last
                 print line "32" "1..."
    "21"         "22" (one total record), "32" "0...", "32" "1..." (last)
    "25"         report types 1 and 4 (or none): "22"; others: "32" "0...", "32" "1..."
    "26"         "50"
    other        "5X" "99UNKNOWN OPERATION"
--answers FILE replaces them: a JSON object {"<work id>" or "*": [[wid, data], ...]} (data as
latin-1 text). With --holds N the body begins with N holds "55", each followed by a pause of
--hold-delay-ms.

Body forms:
    length    "Content-Length:", the messages separated by CR LF (the default)
    chunked   "Transfer-Encoding: chunked", --per-chunk messages per chunk (0: all in one
              chunk; a hold is always a chunk of its own), then the last chunk "0"
--delay-ms waits that long after the request before the response begins.

Faults, for the first COUNT requests (default: every request):
    silence        send nothing; keep the connection until the client closes it
    close          close the connection at once
    cut:K          send the header and K bytes of the body, then close
    junk:K         send the header and K bytes of the body, then in place of the rest as many
                   bytes 0xFF (no EFTP message), then close
    html:S         answer with status S and an HTML page (Content-Length)
    holdonly       the body is one hold "55" and nothing else
    badlen:TEXT    announce "Content-Length: TEXT" (the body as it is)
    lowercase      header names in lower case ("content-length: n")
    longhead:N     an extra header line of N bytes before the others

The record file gets one JSON line per request: conn (connection number), head (the raw
request head, latin-1), body (hex), wid, tid, data (latin-1), valid, answers (the work ids
sent), fault.
"""
import argparse
import json
import os
import signal
import ssl
import sys
import threading
import time

import http_listener

ESC = "\x1b"
MAX_HEAD = 16384
MAX_BODY = 65536
EXPECTED_LINE = b"POST /eftpos?ver=2 HTTP/1.1"


def encode_length(n):
    if n <= 254:
        return ("%02X" % n).encode("ascii")
    return bytes([n >> 8, n & 0xFF])


def decode_length(field):
    """The data length of a header's length field; None when it holds none."""
    if field[0] >= 0x30:
        text = field.decode("latin-1")
        if any(c not in "0123456789abcdefABCDEF" for c in text):
            return None
        return int(text, 16)
    return field[0] * 256 + field[1]


def message(wid, tid, data=b""):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return wid.encode("latin-1") + tid + encode_length(len(data)) + data


def result_data(amount):
    now = time.strftime("%Y%m%d%H%M%S")
    return ("0" + amount + "643" + now + "000000000000001" + "123456789012" + "00" +
            "A1B2C3" + ESC + "4111111111111111=2612" + ESC + "VISA" + ESC + "APPROVED" + ESC)


def default_answers(wid, data):
    """(work id, data) pairs that take the state table from the request's first state to its
    end."""
    text = data.decode("latin-1")
    slip = [("32", "0APPROVED"), ("32", "1THANK YOU")]
    if wid[0] in "18" or wid in ("20", "23"):
        amount = text[:12] if len(text) >= 12 and text[:12].isdigit() else "000000000000"
        if wid in ("19", "20", "26") or wid[1:] in "ABCGH" and wid[0] == "1":
            # Operations that begin with a reference number carry the amount after it.
            amount = text[12:24] if len(text) >= 24 and text[12:24].isdigit() else amount
        return [("50", ""), ("60", result_data(amount))] + slip
    if wid == "21":
        return [("22", "000000000001000000"), ("32", "0END OF DAY"), ("32", "1TOTALS OK")]
    if wid == "25":
        if not text or text[0] in "14":
            return [("22", "")]
        return [("32", "0REPORT"), ("32", "1END OF REPORT")]
    if wid == "26":
        return [("50", "")]
    return [("5X", "99UNKNOWN OPERATION")]


class Faults:
    def __init__(self, texts):
        self.lock = threading.Lock()
        self.items = []
        for text in texts:
            count = -1
            if "@" in text:
                text, _, n = text.rpartition("@")
                count = int(n)
            kind, _, arg = text.partition(":")
            self.items.append([kind, arg, count])

    def take(self):
        with self.lock:
            for item in self.items:
                if item[2] != 0:
                    if item[2] > 0:
                        item[2] -= 1
                    return item[0], item[1]
        return None, ""


class Connection:
    def __init__(self, host, sock, number):
        self.host = host
        self.args = host.args
        self.sock = sock
        self.number = number

    def read_request(self):
        """(head, body) or None when the client closed first or the request is too large."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            data += chunk
            if len(data) > MAX_HEAD:
                return None
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                try:
                    length = int(value.strip())
                except ValueError:
                    length = -1
        if length < 0 or length > MAX_BODY:
            return head, None
        while len(body) < length:
            chunk = self.sock.recv(length - len(body))
            if not chunk:
                return None
            body += chunk
        return head, body[:length]

    @staticmethod
    def parse(head, body):
        """(wid, tid, data) of a well-formed request, else None."""
        lines = head.split(b"\r\n")
        if lines[0] != EXPECTED_LINE or body is None or len(body) < 14:
            return None
        names = [line.partition(b":")[0] for line in lines[1:]]
        if names != [b"Host", b"Content-Length"]:
            return None
        n = decode_length(body[12:14])
        if n is None or len(body) != 14 + n:
            return None
        return body[:2].decode("latin-1"), body[2:12], body[14:]

    def send(self, data):
        self.sock.sendall(data)

    def head_bytes(self, status, extra, fault, arg):
        reasons = {200: "OK", 400: "Bad Request", 404: "Not Found", 500: "Internal Server Error",
                   503: "Service Unavailable"}
        lines = ["HTTP/1.1 %d %s" % (status, reasons.get(status, "Status"))]
        if fault == "longhead":
            lines.append("X-Padding: " + "p" * int(arg))
        lines.append("Connection: close")
        lines.extend(extra)
        if fault == "lowercase":
            lines = [lines[0]] + [l.split(":", 1)[0].lower() + ":" + l.split(":", 1)[1]
                                  for l in lines[1:]]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def respond(self, answers, tid, fault, arg):
        """Sends the response; False when the connection is to be closed at once."""
        args = self.args
        if args.delay_ms:
            time.sleep(args.delay_ms / 1000.0)
        if fault == "html":
            page = ("<html><body><h1>%s error</h1></body></html>" % arg).encode()
            self.send(self.head_bytes(int(arg), ["Content-Type: text/html",
                                                 "Content-Length: %d" % len(page)], None, "")
                      + page)
            return
        holds = [message("55", tid)] * args.holds
        msgs = [message(w, tid, d) for w, d in answers]
        if fault == "holdonly":
            holds, msgs = [message("55", tid)], []
        pause = args.hold_delay_ms / 1000.0
        if args.encoding == "chunked":
            pieces = [[h] for h in holds]
            per = args.per_chunk if args.per_chunk > 0 else max(1, len(msgs))
            pieces += [msgs[i:i + per] for i in range(0, len(msgs), per)]
            # Each piece goes when it is due: a hold's pause comes after it.
            parts = []
            for k, piece in enumerate(pieces):
                payload = b"".join(piece)
                parts.append((b"%X\r\n" % len(payload) + payload + b"\r\n",
                              pause if k < len(holds) else 0))
            parts.append((b"0\r\n\r\n", 0))
            head = self.head_bytes(200, ["Transfer-Encoding: chunked"], fault, arg)
        else:
            items = holds + msgs
            body_parts = []
            for k, m in enumerate(items):
                sep = b"\r\n" if k + 1 < len(items) else b""
                body_parts.append((m + sep, pause if k < len(holds) else 0))
            length = sum(len(p) for p, _ in body_parts)
            announced = arg if fault == "badlen" else str(length)
            head = self.head_bytes(200, ["Content-Type: application/octet-stream",
                                         "Content-Length: %s" % announced], fault, arg)
            parts = body_parts
        if fault in ("cut", "junk"):
            wire = head + b"".join(p for p, _ in parts)
            keep = len(head) + int(arg)
            rest = b"\xff" * (len(wire) - keep) if fault == "junk" else b""
            self.send(wire[:keep] + rest)
            return
        self.send(head)
        for payload, wait in parts:
            self.send(payload)
            if wait:
                time.sleep(wait)

    def serve(self):
        try:
            request = self.read_request()
            if request is None:
                return
            head, body = request
            parsed = self.parse(head, body)
            fault, arg = self.host.faults.take()
            entry = {"conn": self.number, "head": head.decode("latin-1"),
                     "body": (body or b"").hex(), "valid": parsed is not None, "fault": fault}
            if parsed is None:
                self.host.recorder.write(dict(entry, answers=[]))
                page = b"<html><body>400 bad request</body></html>"
                self.send(self.head_bytes(400, ["Content-Length: %d" % len(page)], None, "") +
                          page)
                return
            wid, tid, data = parsed
            answers = self.host.answers_for(wid, data)
            entry.update(wid=wid, tid=tid.decode("latin-1"), data=data.decode("latin-1"),
                         answers=[] if fault in ("silence", "close", "html") else
                         ["55"] * self.args.holds + [w for w, _ in answers])
            self.host.recorder.write(entry)
            if fault == "close":
                return
            if fault == "silence":
                while self.sock.recv(4096):
                    pass
                return
            self.respond(answers, tid, fault, arg)
        except (OSError, ssl.SSLError) as e:
            print("CONN-ERROR %s" % e, file=sys.stderr, flush=True)
        finally:
            try:
                self.sock.close()
            except OSError:
                pass


class Host:
    def __init__(self, args):
        self.args = args
        self.faults = Faults(args.fault)
        self.recorder = http_listener.Recorder(args.record)
        self.answers = None
        if args.answers:
            with open(args.answers, encoding="utf-8") as f:
                self.answers = json.load(f)
        self.ctx = None
        if args.cert:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(args.cert, args.key)

    def answers_for(self, wid, data):
        if self.answers is not None:
            script = self.answers.get(wid, self.answers.get("*"))
            if script is not None:
                return [(w, d) for w, d in script]
        return default_answers(wid, data)

    def run(self):
        http_listener.serve(self.ctx, lambda sock, number: Connection(self, sock, number).serve())


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--encoding", choices=("length", "chunked"), default="length")
    parser.add_argument("--per-chunk", type=int, default=1)
    parser.add_argument("--holds", type=int, default=0)
    parser.add_argument("--hold-delay-ms", type=int, default=0)
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--answers")
    parser.add_argument("--record")
    parser.add_argument("--fault", action="append", default=[])
    parser.add_argument("--no-stdin-watch", action="store_true",
                        help="keep serving when standard input closes (end it with SIGTERM)")
    args = parser.parse_args(argv)
    if bool(args.cert) != bool(args.key):
        parser.error("--cert and --key go together")
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if not args.no_stdin_watch:
        threading.Thread(target=http_listener.watch_stdin, daemon=True).start()
    Host(args).run()


if __name__ == "__main__":
    main()
