#!/usr/bin/env python3
"""Silent host: a TCP address on 127.0.0.1 that never answers a connection request.

A listener that never accepts, with a queue of length 0 already full: the kernel drops every
further SYN, so a connect to it stays in progress until the connecting side gives up (as a
host that is switched off or behind a firewall that drops). Nothing is ever sent or received.

As a module: SilentHost() (closed with close(); port, addr). As a program: prints
"PORT <n>" and keeps the address silent until its standard input ends.
Python standard library only.
"""

import errno
import socket
import sys


class SilentHost:
    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.addr = "127.0.0.1:%d" % self.port
        # Connections that fill the queue: the first completes and is never accepted, the
        # others stay pending and keep nothing but their own SYNs going.
        self.fillers = []
        for _ in range(3):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(s)

    def silent(self, wait=0.3):
        """True when a connection request to the address gets no answer within wait s."""
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.settimeout(wait)
        try:
            probe.connect(("127.0.0.1", self.port))
            return False
        except socket.timeout:
            return True
        except OSError as e:
            return e.errno in (errno.ETIMEDOUT, errno.EINPROGRESS)
        finally:
            probe.close()

    def close(self):
        for s in self.fillers:
            s.close()
        self.listener.close()


def main():
    host = SilentHost()
    print("PORT %d" % host.port, flush=True)
    try:
        sys.stdin.read()
    finally:
        host.close()


if __name__ == "__main__":
    main()
