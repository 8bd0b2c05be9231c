#!/usr/bin/env python3
"""TLS (or plain TCP) test server that echoes, or misbehaves on command.

Listens on 127.0.0.1 on a port the system picks and prints "PORT <n>" as its first line.
Serves each connection on a thread of its own until its standard input closes (the test that
started it ends) or --lifetime seconds pass.

Modes (--mode):
  echo          echo every byte back
  peer-cn       send the client certificate's common name and a newline, then echo
  close         after the handshake, close with the closing alert
  drop          after the handshake, close the TCP connection without the closing alert
  silent        after the handshake, read everything and never answer
  send:N        send N bytes ("0123456789" repeated), then stay silent
  sendclose:N   send N bytes, then close with the closing alert
  burst:N       send N bytes as records of at most 100 bytes in one go, then echo
  closeafter:MS after MS milliseconds of silence, close with the closing alert
  dropafter:MS  after MS milliseconds of silence, close the TCP connection without the alert
  no-handshake  accept the TCP connection and never speak (TLS) at all
  deaf          accept the connection and never read from it (a small receive window), so
                a client's writes soon find no room
Handshake failures are reported on standard error as "HANDSHAKE-FAIL <reason>".
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time


def pattern(n):
    return (b"0123456789" * (n // 10 + 1))[:n]


def serve(conn, mode, tls):
    try:
        if mode == "deaf":
            while True:
                time.sleep(3600)
        if mode == "no-handshake" or mode == "silent":
            while conn.recv(65536):
                pass
            return
        if mode == "close":
            if tls:
                conn = conn.unwrap()
            return
        if mode == "drop":
            return
        if mode.startswith("closeafter:") or mode.startswith("dropafter:"):
            time.sleep(int(mode.split(":")[1]) / 1000.0)
            if tls and mode.startswith("closeafter:"):
                conn = conn.unwrap()
            return
        if mode.startswith("send:"):
            conn.sendall(pattern(int(mode[5:])))
            while conn.recv(65536):
                pass
            return
        if mode.startswith("sendclose:"):
            conn.sendall(pattern(int(mode[10:])))
            if tls:
                conn = conn.unwrap()
            return
        if mode.startswith("burst:"):
            data = pattern(int(mode[6:]))
            for i in range(0, len(data), 100):
                conn.send(data[i:i + 100])
        if mode == "peer-cn":
            cert = conn.getpeercert() or {}
            cn = ""
            for rdn in cert.get("subject", ()):
                for key, value in rdn:
                    if key == "commonName":
                        cn = value
            conn.sendall(cn.encode() + b"\n")
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
    except (OSError, ssl.SSLError) as e:
        print("CONN-ERROR %s" % e, file=sys.stderr, flush=True)
    finally:
        try:
            conn.close()
        except OSError:
            pass


def accept_loop(listener, ctx, mode):
    while True:
        sock, _ = listener.accept()
        if ctx is not None and mode != "no-handshake":
            try:
                sock.settimeout(30)
                conn = ctx.wrap_socket(sock, server_side=True)
                conn.settimeout(None)
            except (OSError, ssl.SSLError) as e:
                print("HANDSHAKE-FAIL %s" % e, file=sys.stderr, flush=True)
                sock.close()
                continue
        else:
            conn = sock
        threading.Thread(target=serve, args=(conn, mode, ctx is not None), daemon=True).start()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cert", help="certificate chain file (PEM); omit with --plain")
    ap.add_argument("--key", help="private key file (PEM)")
    ap.add_argument("--client-ca", help="require client certificates issued by this CA")
    ap.add_argument("--plain", action="store_true", help="plain TCP, no TLS")
    ap.add_argument("--mode", default="echo")
    ap.add_argument("--min-tls", choices=["1.2", "1.3"], default="1.2")
    ap.add_argument("--lifetime", type=float, default=300.0)
    args = ap.parse_args()

    ctx = None
    if not args.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = (ssl.TLSVersion.TLSv1_3 if args.min_tls == "1.3"
                               else ssl.TLSVersion.TLSv1_2)
        ctx.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.client_ca)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.mode == "deaf":
        # Accepted sockets inherit it; set before listening so the window stays small.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    threading.Thread(target=accept_loop, args=(listener, ctx, args.mode), daemon=True).start()

    # Ends when the starter closes our standard input (or dies), or after the lifetime.
    def watch_stdin():
        while sys.stdin.buffer.read(1):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    time.sleep(args.lifetime)
    os._exit(0)


if __name__ == "__main__":
    main()
