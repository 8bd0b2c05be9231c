"""The bytes the system's peers and test harnesses share: EFTP messages and pipe blocks.

An EFTP message: two characters of work id, ten of terminal id (left-padded with "0", ten "?"
when there is none), a two-byte length field, the data. The length field is upper-case hex
text "00".."FE" for up to 254 bytes, else the length as two raw bytes, high byte first.

A pipe block (between the cash-desk library and the proxy): the mark 0x17, the data length
as 16 bits in the host's byte order, the data, the mark again.

Standard library only; written from what the system's messages are, not from its code.
"""

import struct

MARK = 0x17
UNKNOWN_TID = b"?" * 10
ESC = "\x1b"


def _bytes(value):
    return value.encode("latin-1") if isinstance(value, str) else bytes(value)


def encode_length(n):
    """The two-byte length field of n data bytes."""
    if n < 0 or n > 0xFFFF:
        raise ValueError("length out of range: %d" % n)
    if n <= 254:
        return ("%02X" % n).encode("ascii")
    return bytes([n >> 8, n & 0xFF])


def decode_length(field):
    """The data length of a two-byte length field, or None when it holds none."""
    if len(field) != 2:
        return None
    if field[0] >= 0x30:
        try:
            text = field.decode("ascii")
        except UnicodeDecodeError:
            return None
        if not all(c in "0123456789abcdefABCDEF" for c in text):
            return None
        return int(text, 16)
    return field[0] * 256 + field[1]


def pad_tid(tid):
    """A terminal id as the header holds it: left-padded with "0" to ten; ten "?" for none.
    A longer id is kept whole: tests build such messages on purpose."""
    tid = _bytes(tid) if tid else b""
    return tid.rjust(10, b"0") if tid else UNKNOWN_TID


def message(wid, tid, data=b"", length=None):
    """An EFTP message; length (when given) is written in place of the data's own."""
    data = _bytes(data)
    n = len(data) if length is None else length
    return _bytes(wid) + pad_tid(tid) + encode_length(n) + data


def parse(msg):
    """(work id, terminal id, data) of a message."""
    return msg[:2].decode("latin-1"), msg[2:12], msg[14:]


def pipe_block(data):
    """The pipe block that carries data."""
    return bytes([MARK]) + struct.pack("=H", len(data)) + _bytes(data) + bytes([MARK])


def take_pipe_block(buf):
    """The first whole block of buf: (data, the bytes after it), or (None, what is kept) when
    none is whole yet. Bytes before a mark, and a mark whose block does not end in one, are
    dropped, as a reader that resynchronises does."""
    buf = bytes(buf)
    while True:
        start = buf.find(bytes([MARK]))
        if start < 0:
            return None, b""
        buf = buf[start:]
        if len(buf) < 3:
            return None, buf
        (n,) = struct.unpack("=H", buf[1:3])
        if len(buf) < 4 + n:
            return None, buf
        if buf[3 + n] != MARK:
            buf = buf[1:]
            continue
        return buf[3:3 + n], buf[4 + n:]
