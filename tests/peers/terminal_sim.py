#!/usr/bin/env python3
"""Payment terminal simulator: the terminal's side of the EFTP terminal link.

An independent implementation, in the Python standard library only, of what a payment
terminal speaks to the proxy kiv_vm, so that a fault on the C++ side is not mirrored here.
It serves the link tests, the proxy's and the library's end-to-end tests and the demo.

Transports
    tcp   listens on 127.0.0.1 on a port the OS picks (or --port)
    tls   the same, with TLS (--cert, --key; PEM files)
    pty   opens a pseudo-terminal in raw mode and serves its master side; with --pty-hangup
          a "disconnect" fault or a "close" step hangs the line up (the master side is
          closed, the proxy's side reads end of file) and nothing more is served
The first line on stdout is the port number (tcp, tls) or the path of the pty's slave
device (pty). TCP and TLS connections are served one after another until SIGTERM, or only
one with --once. SIGTERM and SIGINT end the simulator cleanly (exit status 0).

Link formats
    framed  every message: ENQ, answered by ACK; DLE STX, the message, DLE ETX and the XOR
            of the message bytes, answered by ACK or NAK (three sends at most); EOT
    bare    the message alone (the "H" format); the end is found by the length field
A message is the 14-byte header (two-character work id, ten-character terminal id, length:
two upper-case hex digits up to 254, else two bytes high first) and the data. The message
bytes are never escaped: a frame's end is found by its length field.

The terminal side follows the link's timing: it waits --ack-timeout-ms (3000) for the ACK
of its ENQ, --frame-timeout-ms (8200) for a frame after it answered an ENQ and for the ACK
of a frame it sent, --eot-timeout-ms (3000) for the EOT after a request, then
--turnaround-ms (200) before its first answer. A frame that arrives without ENQ (the "61"
confirmation of a "60") is taken like any other frame.

Scenario file (JSON; every key optional)
    {
      "format": "framed",                 # or "bare"; --format overrides
      "terminal_id": "0000000001",        # used when a step gives no "tid" and the
                                          # request's own id is not to be echoed
      "faults": ["nak:1"],                # global faults, as --fault
      "interrupt": ["33"],                # requests that abandon the running script
      "scripts": {                        # per request work id; "*" for any other
        "10": [
          {"send": "50"},
          {"send": "55", "repeat": 2, "delay_ms": 100},
          {"send": "60", "data": "0000000015006430...", "delay_ms": 50},
          {"expect": "61", "timeout_ms": 2000},
          {"send": "32", "data": "1LAST LINE"}
        ]
      }
    }
Steps of a script, run in order for each request received:
    {"send": WID, ...}      send one message. Options:
        "tid": text          terminal id (left-padded with "0"; "" gives ten "?");
                             default: the request's own ten bytes
        "data": text         data (latin-1), or "data_hex": hex; ${NAME} is replaced by
                             what an expect step kept under NAME
        "fill": N            N more data bytes of "fill_byte" (default "0")
        "length": N          the number written into the length field (a lie on purpose)
        "raw_hex": hex       the whole message bytes, instead of building them
        "delay_ms": N        wait before sending (input is still served meanwhile)
        "repeat": N          send N times
        "fault": name(s)     faults for this step only (string or list)
    {"expect": WID, "timeout_ms": N}   wait until that message comes (default 3000 ms);
        "prefix": text       only a message whose data begins with it
        "as": NAME           keep the rest of its data (after the prefix) as ${NAME};
                             records "var NAME VALUE"
    {"collect": PREFIX, "bytes": N, "timeout_ms": N}
                                        wait until "70" messages whose data begins with
                                        PREFIX (${NAME} replaced) have brought N bytes after
                                        it (default 60000 ms); records "collected N" or
                                        "collect_timeout N"
    {"arm": "NAME[:COUNT]"}             add a fault from here on (as --fault); records
                                        "armed NAME[:COUNT]"
    {"sleep_ms": N}                     wait, serving input
    {"await_enq": true, "timeout_ms": N}
                                        wait, serving input, until the peer's next ENQ,
                                        and leave that ENQ unanswered, as a terminal that
                                        begins a send of its own at that moment (default
                                        30000 ms); records "peer_enq" or
                                        "await_timeout enq"
    {"wait_file": PATH, "timeout_ms": N}
                                        wait, serving input, until the file PATH exists
                                        (default 60000 ms); records "released PATH" or
                                        "wait_timeout PATH"
    {"write_hex": hex}                  write raw bytes on the link
    {"close": true}                     close the connection (tcp, tls; pty: drop the script,
                                        or hang up with --pty-hangup)

Faults (--fault NAME[:COUNT], repeatable, or the scenario's "faults"; without a count a
fault fires every time, with one it fires that many times; in a step's "fault" it fires
for that step's sends):
    nak         answer NAK to a good frame received
    no_ack      answer nothing to a frame received
    deaf        ignore all input: no ACK, no answers (takes no count)
    silence     skip an answer that a script would send (requests are still acknowledged)
    bad_check   send a frame with a wrong check byte
    noise       write three noise bytes (00 55 AA) before the frame
    no_enq      send the frame without ENQ first
    no_eot      send no EOT after the frame
    stray_eot   send the byte "A" where the EOT belongs after an acknowledged frame (bare:
                after the message), and nothing after it
    split       write the message one byte at a time, --split-delay-ms (20) apart
    busy        answer nothing to the peer's ENQ (as a terminal busy with its own send);
                records "enq_ignored"
    disconnect  write half of the frame and close the connection (pty: stop there and
                drop the script, or hang up with --pty-hangup)

Record file (--record): one line per event, flushed at once:
    connect / close          a connection began or ended
    hangup                   the pty's line was hung up (--pty-hangup)
    msg HEX                  a message received and acknowledged (header and data)
    nak HEX                  a good message refused by the nak fault
    bad HEX                  a damaged frame (bad markers, check byte, length, cut short)
    eot                      an EOT received
    sent HEX                 a message sent and acknowledged (bare: written)
    unacked HEX              a message sent without acknowledgement
    enq_unanswered           one try of an ENQ got nothing within --ack-timeout-ms
    enq_failed HEX           no ACK to the ENQ in front of that message
    expect_timeout WID       an expect step ran out
    released / wait_timeout PATH   a wait_file step saw the file, or ran out
    at MS                    with --times: after a "msg" line, when that message came
                             (milliseconds since the simulator started); also after
                             "enq_ignored"
Wire file (--wire): every byte read ("< HEX") and written ("> HEX"), one line per I/O.
Pid file (--pidfile): the process id, written at start and removed at exit.
"""

import argparse
import json
import os
import select
import signal
import socket
import ssl
import sys
import time
import tty

from eftp_wire import UNKNOWN_TID, decode_length, encode_length, message, pad_tid  # noqa: F401

ENQ, ACK, NAK, EOT = 0x05, 0x06, 0x15, 0x04
DLE, STX, ETX = 0x10, 0x02, 0x03
START = bytes([DLE, STX])
END = bytes([DLE, ETX])
HEADER_LEN = 14
BUFFER_MAX = 16384          # the link buffer of either side
FRAMING = len(START) + len(END) + 1
NOISE = bytes([0x00, 0x55, 0xAA])
STRAY = b"A"                # the stray_eot fault's byte: no control byte of the link

FAULT_NAMES = ("nak", "no_ack", "deaf", "silence", "bad_check", "noise", "no_enq",
               "no_eot", "stray_eot", "split", "disconnect", "busy")


class Terminated(Exception):
    """SIGTERM or SIGINT arrived."""


class Disconnected(Exception):
    """The peer closed the connection, or a fault closed it."""


class Abandon(Exception):
    """The running script is dropped (a pty 'disconnect')."""


# ---------------------------------------------------------------------------- messages

def xor_of(data):
    x = 0
    for b in data:
        x ^= b
    return x


def build_message(wid, tid, data=b"", length=None):
    """A message the terminal sends: checked, since a script may name anything."""
    wid_b = wid.encode("latin-1") if isinstance(wid, str) else bytes(wid)
    if len(wid_b) != 2:
        raise ValueError("work id must have two characters: %r" % wid)
    if len(pad_tid(tid)) > 10:
        raise ValueError("terminal id longer than ten characters: %r" % tid)
    return message(wid_b, tid, data, length)


def frame_of(message, bad_check=False):
    check = xor_of(message)
    if bad_check:
        check ^= 0xFF
    return START + message + END + bytes([check])


# ---------------------------------------------------------------------------- faults

class Faults:
    """Fault names with what is left of their counts (None: fires every time)."""

    def __init__(self, fault_names=()):
        self.left = {}
        for fault_name in fault_names:
            self.add(fault_name)

    def add(self, fault_name):
        name, _, count = fault_name.partition(":")
        if name not in FAULT_NAMES:
            raise ValueError("unknown fault %r (known: %s)" % (name, ", ".join(FAULT_NAMES)))
        self.left[name] = int(count) if count else None

    def fire(self, name, local=()):
        if name in local:
            return True
        if name not in self.left:
            return False
        left = self.left[name]
        if left is None:
            return True
        if left <= 0:
            return False
        self.left[name] = left - 1
        return True

    def active(self, name):
        return name in self.left and (self.left[name] is None or self.left[name] > 0)


# ---------------------------------------------------------------------------- records

class Recorder:
    def __init__(self, path, times=False):
        self.out = open(path, "a", encoding="ascii", buffering=1) if path else None
        self.times = times
        self.started = time.monotonic()

    def stamp(self):
        if self.times:
            self.line("at", "%d" % int((time.monotonic() - self.started) * 1000))

    def line(self, kind, data=None):
        if self.out is None:
            return
        if data is None:
            self.out.write(kind + "\n")
        elif isinstance(data, (bytes, bytearray)):
            self.out.write("%s %s\n" % (kind, bytes(data).hex().upper()))
        else:
            self.out.write("%s %s\n" % (kind, data))
        self.out.flush()


# ---------------------------------------------------------------------------- transports

class SocketTransport:
    def __init__(self, sock):
        self.sock = sock
        self.sock.setblocking(False)

    def fileno(self):
        return self.sock.fileno()

    def buffered(self):
        pending = getattr(self.sock, "pending", None)
        return pending() if pending else 0

    def recv(self):
        try:
            data = self.sock.recv(4096)
        except (ssl.SSLWantReadError, BlockingIOError):
            return b""
        except (ConnectionError, ssl.SSLError, OSError):
            raise Disconnected()
        if not data:
            raise Disconnected()
        return data

    def send(self, data):
        view = memoryview(data)
        while view:
            try:
                n = self.sock.send(view)
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                select.select([], [self.sock], [], 1.0)
                continue
            except (ConnectionError, ssl.SSLError, OSError):
                raise Disconnected()
            view = view[n:]

    def close(self):
        try:
            if isinstance(self.sock, ssl.SSLSocket):
                self.sock.close()
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
                self.sock.close()
        except OSError:
            pass

    can_hang_up = True


class PtyTransport:
    def __init__(self, master, hang_up=False):
        self.master = master
        # Whether a disconnect hangs the line up (the caller closes the master side).
        self.can_hang_up = hang_up

    def fileno(self):
        return self.master

    def buffered(self):
        return 0

    def recv(self):
        try:
            return os.read(self.master, 4096)
        except BlockingIOError:
            return b""
        except OSError:
            # EIO only when no slave side is open; the simulator keeps one, so this is rare.
            return b""

    def send(self, data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.master, view)
            except BlockingIOError:
                select.select([], [self.master], [], 1.0)
                continue
            view = view[n:]

    def close(self):
        pass


# ---------------------------------------------------------------------------- link

class Link:
    """Byte I/O with deadlines over one transport, logging the wire."""

    def __init__(self, transport, wire, split_delay):
        self.t = transport
        self.wire = wire
        self.split_delay = split_delay
        self.inbuf = bytearray()

    def _fill(self, deadline):
        """Waits for bytes until the deadline (None: no limit); False when none came."""
        while True:
            if self.t.buffered() == 0:
                timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
                ready, _, _ = select.select([self.t], [], [], timeout)
                if not ready:
                    return False
            data = self.t.recv()
            if data:
                self.wire.line("<", data)
                self.inbuf += data
                return True
            if deadline is not None and time.monotonic() >= deadline:
                return False

    def read_byte(self, deadline):
        if not self.inbuf and not self._fill(deadline):
            return None
        b = self.inbuf[0]
        del self.inbuf[0]
        return b

    def read_exact(self, n, deadline):
        """n bytes, or fewer when the deadline passed first."""
        while len(self.inbuf) < n:
            if not self._fill(deadline):
                break
        got = bytes(self.inbuf[:n])
        del self.inbuf[:n]
        return got

    def write(self, data, split=False):
        if split:
            for i in range(len(data)):
                self.t.send(data[i:i + 1])
                self.wire.line(">", data[i:i + 1])
                if i + 1 < len(data):
                    time.sleep(self.split_delay)
        elif data:
            self.t.send(data)
            self.wire.line(">", data)


def deadline_in(ms):
    return time.monotonic() + ms / 1000.0


# ---------------------------------------------------------------------------- terminal

class Terminal:
    """Serves one connection (or the pty) with the scenario's scripts."""

    def __init__(self, link, scenario, faults, opts, record):
        self.link = link
        self.sc = scenario
        self.faults = faults
        self.o = opts
        self.rec = record
        self.framed = opts.format == "framed"
        self.queue = []                 # messages received and not yet handled
        self.vars = {}                  # values kept by expect steps ("as")
        self.recv_failures = 0
        self.awaiting_enq = False       # an await_enq step leaves the next peer ENQ unanswered

    # -- receiving -------------------------------------------------------------------

    def poll(self, deadline):
        """Handles one event of the input; False when nothing came before the deadline."""
        if self.framed:
            b = self.link.read_byte(deadline)
            if b is None:
                return False
            if self.faults.active("deaf"):
                return True
            if b == ENQ:
                if self.awaiting_enq:
                    self.awaiting_enq = False
                    self.rec.line("peer_enq")
                    self.rec.stamp()
                    return True
                if self.faults.fire("busy"):
                    self.rec.line("enq_ignored")
                    self.rec.stamp()
                    return True
                self.recv_failures = 0
                self.link.write(bytes([ACK]))
                return True
            if b == DLE:
                nxt = self.link.read_byte(deadline_in(self.o.frame_timeout_ms))
                if nxt == STX:
                    self.receive_frame()
                elif nxt is not None:
                    self.link.inbuf[0:0] = bytes([nxt])
                return True
            if b == EOT:
                self.rec.line("eot")
            return True
        header = self.link.read_exact(HEADER_LEN, deadline)
        if not header:
            return False
        rest = deadline_in(self.o.frame_timeout_ms)
        if len(header) < HEADER_LEN:
            header += self.link.read_exact(HEADER_LEN - len(header), rest)
        n = decode_length(header[12:14]) if len(header) == HEADER_LEN else None
        if n is None or HEADER_LEN + n > BUFFER_MAX:
            self.rec.line("bad", header)
            return True
        data = self.link.read_exact(n, rest)
        if len(data) < n:
            self.rec.line("bad", header + data)
            return True
        if not self.faults.active("deaf"):
            self.accept(header + data)
        return True

    def receive_frame(self):
        """After DLE STX: reads the message, its end marker and check byte; ACK or NAK."""
        deadline = deadline_in(self.o.frame_timeout_ms)
        header = self.link.read_exact(HEADER_LEN, deadline)
        got = header
        ok = False
        message = None
        n = decode_length(header[12:14]) if len(header) == HEADER_LEN else None
        if n is not None and HEADER_LEN + n + FRAMING <= BUFFER_MAX:
            data = self.link.read_exact(n, deadline)
            tail = self.link.read_exact(3, deadline)
            got = header + data + tail
            if len(data) == n and len(tail) == 3:
                message = header + data
                ok = tail[:2] == END and tail[2] == xor_of(message)
        if not ok:
            self.rec.line("bad", got)
            self.refuse()
            return
        if self.faults.fire("no_ack"):
            self.rec.line("nak", message)
            return
        if self.faults.fire("nak"):
            self.rec.line("nak", message)
            self.refuse()
            return
        self.recv_failures = 0
        self.link.write(bytes([ACK]))
        self.accept(message)

    def refuse(self):
        self.link.write(bytes([NAK]))
        self.recv_failures += 1
        if self.recv_failures >= self.o.max_tries:
            self.recv_failures = 0
            self.link.write(bytes([EOT]))

    def accept(self, message):
        self.rec.line("msg", message)
        self.rec.stamp()
        self.queue.append(message)

    def serve_until(self, deadline):
        while time.monotonic() < deadline and not self.interrupted():
            if not self.poll(deadline):
                break

    # -- sending ---------------------------------------------------------------------

    def await_ack(self, deadline, what):
        """Reads until ACK or NAK; frames and EOTs that come meanwhile are served.

        Returns ACK, NAK, None on time-out, or "frame" when the peer sent a frame of its
        own instead (a collision: the ENQ must go again).
        """
        while True:
            b = self.link.read_byte(deadline)
            if b is None:
                return None
            if b in (ACK, NAK):
                return b
            if b == EOT:
                self.rec.line("eot")
            elif b == DLE and what == "enq":
                nxt = self.link.read_byte(deadline_in(self.o.frame_timeout_ms))
                if nxt == STX:
                    self.receive_frame()
                    return "frame"
            # anything else: the peer's own ENQ or noise; the terminal keeps its turn

    def send_message(self, message, local):
        if self.faults.fire("silence", local):
            return
        lk = self.link
        if not self.framed:
            self.write_frame(message, local)
            self.rec.line("sent", message)
            if self.faults.fire("stray_eot", local):
                lk.write(STRAY)
            return
        if not self.faults.fire("no_enq", local):
            acked = False
            tries = collisions = 0
            while tries < self.o.max_tries and not acked:
                lk.write(bytes([ENQ]))
                answer = self.await_ack(deadline_in(self.o.ack_timeout_ms), "enq")
                if answer == "frame" and collisions < 3 * self.o.max_tries:
                    collisions += 1
                    continue            # the peer's frame came first; ask again
                if answer is None:
                    self.rec.line("enq_unanswered")
                tries += 1
                acked = answer == ACK
            if not acked:
                self.rec.line("enq_failed", message)
                return
        sends = 0
        acked = False
        while sends < self.o.max_tries and not acked:
            self.write_frame(message, local)
            sends += 1
            acked = self.await_ack(deadline_in(self.o.frame_timeout_ms), "frame") == ACK
        self.rec.line("sent" if acked else "unacked", message)
        if acked and self.faults.fire("stray_eot", local):
            lk.write(STRAY)
        elif not acked or not self.faults.fire("no_eot", local):
            lk.write(bytes([EOT]))

    def write_frame(self, message, local):
        if self.framed:
            data = frame_of(message, self.faults.fire("bad_check", local))
            if self.faults.fire("noise", local):
                self.link.write(NOISE)
        else:
            data = message
        split = self.faults.fire("split", local)
        if self.faults.fire("disconnect", local):
            self.link.write(data[:len(data) // 2], split)
            if self.link.t.can_hang_up:
                raise Disconnected()
            raise Abandon()
        self.link.write(data, split)

    # -- scripts ---------------------------------------------------------------------

    def message_of(self, step, request):
        if "raw_hex" in step:
            return bytes.fromhex(step["raw_hex"])
        if "data_hex" in step:
            data = bytes.fromhex(step["data_hex"])
        else:
            data = self.expand(step.get("data", "")).encode("latin-1")
        if step.get("fill"):
            data += step.get("fill_byte", "0").encode("latin-1")[:1] * int(step["fill"])
        if "tid" in step:
            tid = step["tid"]
        elif request is not None:
            tid = request[2:12]
        else:
            tid = self.sc.get("terminal_id", "")
        return build_message(step["send"], tid, data, step.get("length"))

    def expand(self, text):
        for name, value in self.vars.items():
            text = text.replace("${%s}" % name, value)
        return text

    def interrupted(self):
        stops = self.sc.get("interrupt", [])
        return any(m[:2].decode("latin-1") in stops for m in self.queue)

    def run(self, request):
        wid = request[:2].decode("latin-1")
        scripts = self.sc.get("scripts", {})
        steps = scripts.get(wid, scripts.get("*", []))
        if not steps:
            return
        if self.framed:
            # The request's EOT comes next; the peer drains its input after it.
            self.await_eot()
        self.serve_until(deadline_in(self.o.turnaround_ms))
        for step in steps:
            if self.interrupted():
                return
            local = step.get("fault", [])
            if isinstance(local, str):
                local = [local]
            for name in local:
                if name not in FAULT_NAMES:
                    raise ValueError("unknown fault %r in a step" % name)
            if "send" in step:
                for _ in range(int(step.get("repeat", 1))):
                    self.serve_until(deadline_in(step.get("delay_ms", 0)))
                    if self.interrupted():
                        return
                    self.send_message(self.message_of(step, request), local)
            elif "expect" in step:
                self.expect(step["expect"], step.get("timeout_ms", 3000),
                            step.get("prefix", ""), step.get("as"))
            elif "collect" in step:
                self.collect(self.expand(step["collect"]), int(step["bytes"]),
                             step.get("timeout_ms", 60000))
            elif "arm" in step:
                self.faults.add(step["arm"])
                self.rec.line("armed", step["arm"])
            elif "sleep_ms" in step:
                self.serve_until(deadline_in(step["sleep_ms"]))
            elif step.get("await_enq"):
                self.await_enq(step.get("timeout_ms", 30000))
            elif "wait_file" in step:
                self.wait_file(step["wait_file"], step.get("timeout_ms", 60000))
            elif "write_hex" in step:
                self.link.write(bytes.fromhex(step["write_hex"]))
            elif step.get("close"):
                if self.link.t.can_hang_up:
                    raise Disconnected()
                raise Abandon()

    def await_eot(self):
        deadline = deadline_in(self.o.eot_timeout_ms)
        while True:
            b = self.link.read_byte(deadline)
            if b is None:
                return
            if b == EOT:
                self.rec.line("eot")
                return
            if b in (ENQ, DLE):
                self.link.inbuf[0:0] = bytes([b])
                return
            # anything else before the EOT is noise and dropped

    def await_enq(self, timeout_ms):
        deadline = deadline_in(timeout_ms)
        self.awaiting_enq = True
        while self.awaiting_enq and time.monotonic() < deadline and not self.interrupted():
            self.poll(deadline)
        if self.awaiting_enq:
            self.awaiting_enq = False
            self.rec.line("await_timeout", "enq")

    def wait_file(self, path, timeout_ms):
        deadline = deadline_in(timeout_ms)
        while (not os.path.exists(path) and time.monotonic() < deadline and
               not self.interrupted()):
            self.serve_until(min(deadline, deadline_in(10)))
        self.rec.line("released" if os.path.exists(path) else "wait_timeout", path)

    def expect(self, wid, timeout_ms, prefix="", name=None):
        deadline = deadline_in(timeout_ms)
        want = wid.encode("latin-1")
        start = self.expand(prefix).encode("latin-1")
        while True:
            for i, m in enumerate(self.queue):
                if m[:2] == want and m[HEADER_LEN:].startswith(start):
                    del self.queue[i]
                    if name:
                        value = m[HEADER_LEN + len(start):].decode("latin-1")
                        self.vars[name] = value
                        self.rec.line("var", "%s %s" % (name, value))
                    return
            if time.monotonic() >= deadline:
                self.rec.line("expect_timeout", wid + start.decode("latin-1"))
                return
            self.poll(deadline)

    def collect(self, prefix, count, timeout_ms):
        """Takes "70" messages of one connection's data until count bytes came."""
        deadline = deadline_in(timeout_ms)
        start = b"70"
        want = prefix.encode("latin-1")
        got = 0
        while got < count:
            kept = []
            for m in self.queue:
                if m[:2] == start and m[HEADER_LEN:].startswith(want):
                    got += len(m) - HEADER_LEN - len(want)
                else:
                    kept.append(m)
            self.queue = kept
            if got >= count:
                break
            if time.monotonic() >= deadline or self.interrupted():
                self.rec.line("collect_timeout", "%d" % got)
                return
            self.poll(deadline)
        self.rec.line("collected", "%d" % got)

    def serve(self):
        while True:
            if self.queue:
                request = self.queue.pop(0)
                try:
                    self.run(request)
                except Abandon:
                    self.queue.clear()
                continue
            self.poll(None)


# ---------------------------------------------------------------------------- main

class NullRecorder(Recorder):
    def __init__(self):
        self.out = None


def parse_args(argv):
    p = argparse.ArgumentParser(description="Payment terminal simulator (see the module docstring).")
    p.add_argument("--transport", choices=("tcp", "tls", "pty"), default="tcp")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert", help="PEM certificate (tls)")
    p.add_argument("--key", help="PEM private key (tls)")
    p.add_argument("--scenario", help="JSON scenario file")
    p.add_argument("--format", choices=("framed", "bare"))
    p.add_argument("--fault", action="append", default=[], metavar="NAME[:COUNT]")
    p.add_argument("--record", help="file for the record of messages")
    p.add_argument("--times", action="store_true",
                   help="record when each message came (\"at\" lines)")
    p.add_argument("--wire", help="file for every byte read and written, in hex")
    p.add_argument("--pidfile")
    p.add_argument("--once", action="store_true", help="serve one connection, then exit")
    p.add_argument("--ack-timeout-ms", type=int, default=3000)
    p.add_argument("--frame-timeout-ms", type=int, default=8200)
    p.add_argument("--eot-timeout-ms", type=int, default=3000)
    p.add_argument("--turnaround-ms", type=int, default=200)
    p.add_argument("--split-delay-ms", type=int, default=20)
    p.add_argument("--max-tries", type=int, default=3)
    p.add_argument("--pty-hangup", action="store_true",
                   help="pty: a disconnect or close hangs the line up")
    return p.parse_args(argv)


def on_signal(signum, frame):
    raise Terminated()


def main(argv=None):
    opts = parse_args(sys.argv[1:] if argv is None else argv)
    scenario = {}
    if opts.scenario:
        with open(opts.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    if opts.format is None:
        opts.format = scenario.get("format", "framed")
    if opts.format not in ("framed", "bare"):
        print("terminal_sim: unknown format %r" % opts.format, file=sys.stderr)
        return 2
    try:
        faults = Faults(list(scenario.get("faults", [])) + opts.fault)
    except ValueError as e:
        print("terminal_sim: %s" % e, file=sys.stderr)
        return 2
    record = Recorder(opts.record, opts.times)
    wire = Recorder(opts.wire)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    if opts.pidfile:
        with open(opts.pidfile, "w", encoding="ascii") as f:
            f.write("%d\n" % os.getpid())

    listener = None
    master = slave = None
    try:
        if opts.transport == "pty":
            master, slave = os.openpty()
            tty.setraw(slave)
            tty.setraw(master)
            os.set_blocking(master, False)
            print(os.ttyname(slave), flush=True)
        else:
            context = None
            if opts.transport == "tls":
                if not opts.cert or not opts.key:
                    print("terminal_sim: tls needs --cert and --key", file=sys.stderr)
                    return 2
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.minimum_version = ssl.TLSVersion.TLSv1_2
                context.load_cert_chain(opts.cert, opts.key)
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((opts.host, opts.port))
            listener.listen(4)
            print(listener.getsockname()[1], flush=True)

        if master is not None:
            link = Link(PtyTransport(master, opts.pty_hangup), wire, opts.split_delay_ms / 1000.0)
            try:
                Terminal(link, scenario, faults, opts, record).serve()
            except Disconnected:
                # Without a master side the line is hung up: the proxy's side reads end of
                # file. Nothing more can be served; wait for the end.
                os.close(master)
                os.close(slave)
                master = slave = None
                record.line("hangup")
                while True:
                    signal.pause()
            return 0
        while True:
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if context is not None:
                conn.settimeout(10.0)
                try:
                    conn = context.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    print("terminal_sim: TLS handshake failed: %s" % e, file=sys.stderr)
                    conn.close()
                    continue
            record.line("connect")
            transport = SocketTransport(conn)
            link = Link(transport, wire, opts.split_delay_ms / 1000.0)
            try:
                Terminal(link, scenario, faults, opts, record).serve()
            except Disconnected:
                pass
            transport.close()
            record.line("close")
            if opts.once:
                return 0
    except Terminated:
        return 0
    finally:
        if listener is not None:
            listener.close()
        for fd in (master, slave):
            if fd is not None:
                os.close(fd)
        if opts.pidfile:
            try:
                os.unlink(opts.pidfile)
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main())
