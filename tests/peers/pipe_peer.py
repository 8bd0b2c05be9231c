#!/usr/bin/env python3
"""The child end of the library's pipe pair, written independently of the C++ code.

Usage: pipe_peer.py <write fd>#<read fd>

Echoes every framed block (0x17, 16-bit length in host byte order, data, 0x17) back as it
came. A block whose data begins with b"FAULT:" instead makes the peer misbehave, so that the
reader's handling of each fault can be tested:
  garbage   two stray bytes, then the block b"after-garbage"
  badend    a block whose end byte is wrong, then b"after-badend"
  oversize  a valid block of 20000 bytes, then b"after-oversize"
  cut       the start of a block that never ends, then b"after-cut"
  slow      the block b"slow-block" one byte at a time, 5 ms apart
  die       half a block, then the peer exits at once
A block b"QUIT" ends the peer with exit status 0.
"""
import os
import select
import struct
import sys
import time

from eftp_wire import MARK as _MARK, pipe_block as frame, take_pipe_block

MARK = bytes([_MARK])


def write_all(fd, data):
    while data:
        select.select([], [fd], [], 5)
        try:
            n = os.write(fd, data)
        except BlockingIOError:
            continue
        data = data[n:]


class Reader:
    def __init__(self, fd):
        self.fd = fd
        self.buf = b""

    def fill(self):
        select.select([self.fd], [], [], 5)
        try:
            chunk = os.read(self.fd, 65536)
        except BlockingIOError:
            return
        if not chunk:
            sys.exit(3)  # the parent is gone
        self.buf += chunk

    def block(self):
        while True:
            data, self.buf = take_pipe_block(self.buf)
            if data is not None:
                return data
            self.fill()


def fault(out, name):
    if name == b"garbage":
        write_all(out, b"\x41\x42" + frame(b"after-garbage"))
    elif name == b"badend":
        write_all(out, MARK + struct.pack("=H", 5) + b"HELLO" + b"\x18" + frame(b"after-badend"))
    elif name == b"oversize":
        write_all(out, frame(bytes([0x17]) * 20000) + frame(b"after-oversize"))
    elif name == b"cut":
        write_all(out, MARK + struct.pack("=H", 16) + b"abc")
        time.sleep(0.05)
        write_all(out, frame(b"after-cut"))
    elif name == b"slow":
        for byte in frame(b"slow-block"):
            write_all(out, bytes([byte]))
            time.sleep(0.005)
    elif name == b"die":
        write_all(out, MARK + struct.pack("=H", 100) + b"half")
        os._exit(0)


def main():
    out_fd, in_fd = (int(x) for x in sys.argv[1].split("#"))
    reader = Reader(in_fd)
    while True:
        data = reader.block()
        if data == b"QUIT":
            return 0
        if data.startswith(b"FAULT:"):
            fault(out_fd, data[6:])
        else:
            write_all(out_fd, frame(data))


if __name__ == "__main__":
    sys.exit(main())
