"""What the HTTP peers share (the authorisation host and the update server): the listening side,
a loopback listener on a free port, announced as "PORT <n>" on stdout, one thread per
connection, TLS when a server context is given, and an end when stdin closes (the test that
started the peer has gone), and the record of what they saw."""

import json
import os
import socket
import ssl
import sys
import threading


def serve(ctx, serve_connection):
    """Accepts for ever; serve_connection(sock, number) runs on a thread of its own for each
    connection (numbered from 1), after the TLS handshake when ctx is set."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    number = 0
    while True:
        sock, _ = listener.accept()
        number += 1
        threading.Thread(target=_start, args=(ctx, serve_connection, sock, number),
                         daemon=True).start()


def _start(ctx, serve_connection, sock, number):
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ctx is not None:
            sock.settimeout(30)
            sock = ctx.wrap_socket(sock, server_side=True)
            sock.settimeout(None)
    except (OSError, ssl.SSLError) as e:
        print("HANDSHAKE-FAIL %s" % e, file=sys.stderr, flush=True)
        sock.close()
        return
    serve_connection(sock, number)


def watch_stdin():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        os._exit(0)


class Recorder:
    """Appends one JSON line per entry to path (nothing when path is empty), from any thread."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, entry):
        if not self.path:
            return
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(entry) + "\n")
