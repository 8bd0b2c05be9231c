#!/usr/bin/env python3
"""Update server for tests: HTTP/1.1 with keep-alive over TCP or TLS, serving the update
exchange's two targets, and misbehaving on command.

    python3 update_server.py --root DIR [--store DIR] [--cert C --key K]
        [--encoding length|chunked] [--chunk-size N] [--mismatch 205|200]
        [--record FILE] [--fault NAME=KIND[:ARG][@COUNT]]...

Listens on 127.0.0.1 on a port the system picks and prints "PORT <n>" as its first line.
Serves each connection on a thread of its own, request after request, until the client closes
it; ends when its standard input closes.

GET /update/download?tid=T&gid=G&file=NAME[&crc=C] answers ROOT/T/NAME, else ROOT/NAME
(404 when neither exists). With "Range: bytes=N-" and "&crc=C" (upper-case hexadecimal of
the CRC-16/CCITT-FALSE of the client's first N bytes):
    N = size and the CRC of the whole file matches   204, no body
    N < size and the CRC of the first N bytes matches 206, the bytes from N on
    anything else                                      --mismatch: 205 (no body) or 200 (all)
Bodies go with Content-Length, or in chunks of --chunk-size bytes with --encoding chunked.

PUT /update/upload?tid=T&gid=G&file=NAME takes a chunked body (decoded here, strictly: a bad
chunk closes the connection) and stores it as STORE/T/NAME; answers 200 with no body.

Faults, for the first COUNT (default 1) requests of file NAME ("*": any file):
    cut:K        send the header and K bytes of the body, then close the connection
    status:S     answer with status S (404, 500, ...) and a small HTML page
    longlen:K    announce K bytes more than the body has, send the body, then close
    shortlen:K   announce K bytes fewer than the body has, send all of it
    stall:MS     send the header and half the body, then nothing for MS ms, then close
    stallhead:MS send nothing for MS ms, then close
    chunked      answer this one in chunks whatever --encoding says

The record file gets one JSON line per request: conn (connection number), seq (request number
on it), method, target, query, head (the raw request head, latin-1), body (the raw chunked
body of a PUT when at most 64 KiB, latin-1), chunks (run lengths [[size, count], ...] of the
decoded chunk sizes, the last chunk 0 included), body_len, status, fault.
"""
import argparse
import binascii
import os
import ssl
import sys
import threading
import time
import urllib.parse

import http_listener

MAX_HEAD = 16384


def crc16(data):
    return binascii.crc_hqx(data, 0xFFFF)


class Faults:
    def __init__(self, fault_texts):
        self.lock = threading.Lock()
        self.items = []
        for text in fault_texts:
            name, _, rest = text.partition("=")
            count = 1
            if "@" in rest:
                rest, _, n = rest.rpartition("@")
                count = int(n)
            kind, _, arg = rest.partition(":")
            self.items.append([name, kind, arg, count])

    def take(self, name):
        with self.lock:
            for item in self.items:
                if item[3] > 0 and item[0] in ("*", name):
                    item[3] -= 1
                    return item[1], item[2]
        return None, None


def run_lengths(sizes):
    out = []
    for s in sizes:
        if out and out[-1][0] == s:
            out[-1][1] += 1
        else:
            out.append([s, 1])
    return out


class Connection:
    def __init__(self, server, sock, number):
        self.server = server
        self.sock = sock
        self.number = number
        self.rfile = sock.makefile("rb")

    def read_head(self):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            line = self.rfile.readline(MAX_HEAD)
            if not line:
                return None
            head += line
            if len(head) > MAX_HEAD:
                return None
        return head

    def read_chunked(self, sizes):
        raw, body = [], []
        while True:
            line = self.rfile.readline(64)
            raw.append(line)
            if not line.endswith(b"\r\n"):
                raise ValueError("bad chunk-size line %r" % line)
            text = line[:-2].decode("latin-1")
            if not text or any(c not in "0123456789abcdefABCDEF" for c in text):
                raise ValueError("bad chunk size %r" % text)
            size = int(text, 16)
            sizes.append(size)
            data = self.rfile.read(size)
            tail = self.rfile.read(2)
            raw.append(data)
            raw.append(tail)
            if len(data) != size or tail != b"\r\n":
                raise ValueError("cut chunk")
            if size == 0:
                return b"".join(body), b"".join(raw)
            body.append(data)

    def send(self, data):
        self.sock.sendall(data)

    def respond(self, status, body=b"", fault=None, arg="", extra=()):
        reasons = {200: "OK", 204: "No Content", 205: "Reset Content", 206: "Partial Content",
                   400: "Bad Request", 404: "Not Found", 500: "Internal Server Error"}
        chunked = (self.server.args.encoding == "chunked" or fault == "chunked") and \
            status not in (204, 205) and fault not in ("longlen", "shortlen")
        lines = ["HTTP/1.1 %d %s" % (status, reasons.get(status, "Status"))]
        lines.extend(extra)
        if status == 204:
            pass
        elif chunked:
            lines.append("Transfer-Encoding: chunked")
        else:
            n = len(body)
            if fault == "longlen":
                n += int(arg)
            elif fault == "shortlen":
                n = max(0, n - int(arg))
            lines.append("Content-Length: %d" % n)
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if status == 204:
            body = b""
        if fault == "stallhead":
            time.sleep(int(arg) / 1000.0)
            return False
        if chunked:
            size = self.server.args.chunk_size
            wire = [head]
            for at in range(0, len(body), size):
                piece = body[at:at + size]
                wire.append(b"%X\r\n" % len(piece) + piece + b"\r\n")
            wire.append(b"0\r\n\r\n")
            payload = b"".join(wire)
            body_start = len(head)
        else:
            payload = head + body
            body_start = len(head)
        if fault == "cut":
            self.send(payload[:body_start + int(arg)])
            return False
        if fault == "stall":
            self.send(payload[:body_start + (len(payload) - body_start) // 2])
            time.sleep(int(arg) / 1000.0)
            return False
        # Big bodies go in pieces, so that a slow reader does not hold one huge buffer.
        view = memoryview(payload)
        for at in range(0, len(view), 1 << 20):
            self.send(view[at:at + (1 << 20)])
        return fault != "longlen"

    def serve(self):
        seq = 0
        try:
            while True:
                head = self.read_head()
                if head is None:
                    return
                seq += 1
                if not self.handle(head, seq):
                    return
        except (OSError, ValueError, ssl.SSLError) as e:
            print("CONN-ERROR %s" % e, file=sys.stderr, flush=True)
        finally:
            try:
                self.rfile.close()
                self.sock.close()
            except OSError:
                pass

    def handle(self, head, seq):
        text = head.decode("latin-1")
        lines = text.split("\r\n")
        method, target, version = (lines[0].split(" ") + ["", "", ""])[:3]
        headers = {}
        for line in lines[1:]:
            if line:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
        path, _, query_text = target.partition("?")
        query = dict(urllib.parse.parse_qsl(query_text, keep_blank_values=True))
        name = query.get("file", "")
        tid = query.get("tid", "")
        entry = {"conn": self.number, "seq": seq, "method": method, "target": target,
                 "query": query, "head": text}
        keep = True
        fault, arg = self.server.faults.take(name)
        entry["fault"] = fault
        if method == "PUT":
            sizes = []
            if headers.get("transfer-encoding", "").lower() == "chunked":
                body, raw = self.read_chunked(sizes)
            else:
                body = self.rfile.read(int(headers.get("content-length", "0")))
                raw = body
            entry["chunks"] = run_lengths(sizes)
            entry["body_len"] = len(body)
            if len(raw) <= 65536:
                entry["body"] = raw.decode("latin-1")
            status = 200
            if fault == "status":
                status = int(arg)
            elif path != "/update/upload" or not safe(name) or not safe(tid):
                status = 404
            else:
                folder = os.path.join(self.server.args.store, tid)
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(body)
            entry["status"] = status
            self.server.recorder.write(entry)
            self.send(("HTTP/1.1 %d %s\r\nContent-Length: 0\r\n\r\n"
                       % (status, "OK" if status == 200 else "Error")).encode())
            return True
        status, body, extra = self.download(path, name, tid, query, headers)
        if fault == "status":
            status = int(arg)
            body = ("<html><body>%d error</body></html>" % status).encode()
        entry["status"] = status
        entry["body_len"] = len(body)
        self.server.recorder.write(entry)
        keep = self.respond(status, body, fault, arg, extra)
        return keep

    def download(self, path, name, tid, query, headers):
        page = b"<html><body>404 not found</body></html>"
        if method_path_bad(path) or not safe(name) or (tid and not safe(tid)):
            return 404, page, ()
        root = self.server.args.root
        candidates = [os.path.join(root, tid, name)] if tid else []
        candidates.append(os.path.join(root, name))
        data = None
        for c in candidates:
            if os.path.isfile(c):
                with open(c, "rb") as f:
                    data = f.read()
                break
        if data is None:
            return 404, page, ()
        rng = headers.get("range", "")
        if rng.startswith("bytes=") and rng.endswith("-") and "crc" in query:
            try:
                n = int(rng[6:-1])
                crc = int(query["crc"], 16)
            except ValueError:
                n, crc = -1, -1
            if n == len(data) and crc16(data) == crc:
                return 204, b"", ()
            if 0 < n < len(data) and crc16(data[:n]) == crc:
                return 206, data[n:], ("Content-Range: bytes %d-%d/%d" % (n, len(data) - 1,
                                                                          len(data)),)
            if self.server.args.mismatch == 205:
                return 205, b"", ()
        return 200, data, ()


def method_path_bad(path):
    return path != "/update/download"


def safe(name):
    return bool(name) and "/" not in name and name not in (".", "..") and "\0" not in name


class Server:
    def __init__(self, args):
        self.args = args
        self.faults = Faults(args.fault)
        self.recorder = http_listener.Recorder(args.record)
        self.ctx = None
        if args.cert:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(args.cert, args.key)

    def run(self):
        http_listener.serve(self.ctx, lambda sock, number: Connection(self, sock, number).serve())


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--store")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--encoding", choices=("length", "chunked"), default="length")
    parser.add_argument("--chunk-size", type=int, default=4096)
    parser.add_argument("--mismatch", type=int, choices=(200, 205), default=205)
    parser.add_argument("--record")
    parser.add_argument("--fault", action="append", default=[])
    parser.add_argument("--no-stdin-watch", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.store is None:
        args.store = args.root
    if bool(args.cert) != bool(args.key):
        parser.error("--cert and --key go together")
    if not args.no_stdin_watch:
        threading.Thread(target=http_listener.watch_stdin, daemon=True).start()
    Server(args).run()


if __name__ == "__main__":
    main()
