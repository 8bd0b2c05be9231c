#!/usr/bin/env python3
"""PPP peer: the payment terminal's side of PPP on a pseudo-terminal, with the kernel's own
TCP and ICMP playing the terminal.

An independent implementation, in the Python standard library only, of what a terminal that
dials in over PPP speaks to the proxy's PPP endpoint:
  - the "CLIENT" / "CLIENTSERVER" handshake (CLIENT repeated until the answer comes);
  - HDLC-like framing (flag 0x7E, 0x7D escapes, FCS-16);
  - LCP: a first Configure-Request with MRU, magic number and ACCM 0 (the endpoint rejects
    it), then ACCM 0 alone; the endpoint's own request is acknowledged; Echo-Requests are
    answered; a Terminate-Request is answered with Terminate-Ack (unless --no-term-ack);
  - IPCP: a Configure-Request for 0.0.0.0, the offered address taken from the Nak, the
    endpoint's request acknowledged;
  - IPv4 passed to and from a TUN device in a network namespace of the peer's own, which
    holds the terminal's address 172.10.10.11 with the endpoint 172.10.10.1 as its peer and
    the default route. The namespace and the device disappear with the peer.

Hosts the terminal reaches through the endpoint's relay need an address of their own (an
address of 127.0.0.0/8 cannot travel over TUN): with --map V the peer rewrites the
destination V of packets from the terminal to 127.0.0.1 and the source 127.0.0.1 of packets
to the terminal back to V, so that the endpoint connects to listeners on the loopback of its
own namespace. No address leaves the namespaces.

    ppp_peer.py [--map V] [--no-term-ack] [--lcp-first-accm-only]

First stdout line: "PTY <slave path>", or "ERROR <text>" (exit status 3) when no network
namespace or TUN device can be made. Then events and command answers, one per line:
    UP <address>                  the link is up (IPCP done both ways)
    TERMREQ <id> / TERMACK <id>   the endpoint's Terminate-Request / Terminate-Ack came
Commands on stdin (one per line; answers start with the command's word in upper case):
    ping ADDR SIZE                ICMP echo of SIZE bytes in all; PING ok <len> <ttl> <src>
                                  or PING none
    listen PORT                   a TCP listener on the terminal's address; LISTEN PORT
    accept PORT MS                ACCEPT PORT ok|none (the next connection of that listener)
    connect ID ADDR PORT MS       a TCP connection of the terminal; CONNECT ID ok|fail
    send ID HEX                   SEND ID ok|fail on connection ID (accepted ones: the port)
    recv ID N MS                  RECV ID <hex> [eof|reset] (up to N bytes within MS; reset:
                                  the connection was reset)
    pending ID                    PENDING ID <bytes received and not yet read>
    shut ID                       SHUT ID (half-close: FIN)
    close ID                      CLOSE ID
    run ARG...                    starts a program in the namespace; RUN <its first line>
    drop on|off|data              frames from the endpoint are dropped / passed on / dropped
                                  when they carry TCP data (the rest passed on); DROP
    raw HEX                       bytes written to the line as they are; RAW
    lcpterm                       a Terminate-Request from the terminal; LCPTERM
    stats                         STATS <frames in> <bad fcs> <frames out> <largest TCP
                                  payload sent to the terminal>
End of stdin ends the peer.
"""

import argparse
import ctypes
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import tty

TERMINAL_ADDR = "172.10.10.11"
ENDPOINT_ADDR = "172.10.10.1"
CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
TUN_NAME = "pppt0"

FLAG, ESC = 0x7E, 0x7D
LCP, IPCP, IPV4 = 0xC021, 0x8021, 0x0021


# ---------------------------------------------------------------------------- framing

def _fcs_table():
    table = []
    for i in range(256):
        v = i
        for _ in range(8):
            v = (v >> 1) ^ 0x8408 if v & 1 else v >> 1
        table.append(v)
    return table


FCS_TABLE = _fcs_table()


def fcs16(data, fcs=0xFFFF):
    for b in data:
        fcs = (fcs >> 8) ^ FCS_TABLE[(fcs ^ b) & 0xFF]
    return fcs


def frame(protocol, info):
    """The line bytes of one frame: flag, escaped address/control/protocol/info/FCS, flag."""
    body = bytes([0xFF, 0x03]) + struct.pack(">H", protocol) + info
    fcs = fcs16(body) ^ 0xFFFF
    body += bytes([fcs & 0xFF, fcs >> 8])
    out = bytearray([FLAG])
    for b in body:
        if b in (FLAG, ESC):
            out += bytes([ESC, b ^ 0x20])
        else:
            out.append(b)
    out.append(FLAG)
    return bytes(out)


class Deframer:
    """Splits line bytes into frames; yields (protocol, info) of those with a good FCS."""

    def __init__(self):
        self.buf = bytearray()
        self.bad = 0
        self.good = 0

    def feed(self, data):
        out = []
        for b in data:
            if b != FLAG:
                self.buf.append(b)
                continue
            raw, self.buf = self.buf, bytearray()
            if not raw:
                continue
            body = bytearray()
            esc = False
            for c in raw:
                if c == ESC:
                    esc = True
                    continue
                body.append(c ^ 0x20 if esc else c)
                esc = False
            if len(body) < 6 or fcs16(body) != 0xF0B8 or body[0] != 0xFF or body[1] != 0x03:
                self.bad += 1
                continue
            self.good += 1
            out.append((struct.unpack(">H", body[2:4])[0], bytes(body[4:-2])))
        return out


def control_packet(code, ident, options=b""):
    return bytes([code, ident]) + struct.pack(">H", 4 + len(options)) + options


# ---------------------------------------------------------------------------- IPv4

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s = (s >> 16) + (s & 0xFFFF)
    return ~s & 0xFFFF


def fix_checksums(pkt):
    """Recomputes the IPv4 header checksum and the TCP or ICMP checksum."""
    pkt = bytearray(pkt)
    ihl = (pkt[0] & 15) * 4
    total = struct.unpack(">H", pkt[2:4])[0]
    pkt[10:12] = b"\0\0"
    pkt[10:12] = struct.pack(">H", checksum(bytes(pkt[:ihl])))
    proto = pkt[9]
    seg = pkt[ihl:total]
    if proto == 6 and len(seg) >= 20:
        seg[16:18] = b"\0\0"
        pseudo = bytes(pkt[12:20]) + struct.pack(">BBH", 0, 6, len(seg))
        seg[16:18] = struct.pack(">H", checksum(pseudo + bytes(seg)))
    elif proto == 1 and len(seg) >= 4:
        seg[2:4] = b"\0\0"
        seg[2:4] = struct.pack(">H", checksum(bytes(seg)))
    pkt[ihl:total] = seg
    return bytes(pkt)


# ---------------------------------------------------------------------------- the namespace

def make_namespace():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError("cannot make a network namespace (unshare: %s)"
                      % os.strerror(ctypes.get_errno()))
    try:
        with open("/proc/sys/net/ipv6/conf/all/disable_ipv6", "w") as f:
            f.write("1")
    except OSError:
        pass
    run_ip("link", "set", "lo", "up")


def run_ip(*args):
    r = subprocess.run(["ip"] + list(args), capture_output=True, text=True)
    if r.returncode != 0:
        raise OSError("ip %s: %s" % (" ".join(args), r.stderr.strip()))


def make_tun():
    try:
        fd = os.open("/dev/net/tun", os.O_RDWR)
    except OSError as e:
        raise OSError("cannot open /dev/net/tun: %s" % e)
    try:
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", TUN_NAME.encode(), IFF_TUN | IFF_NO_PI))
    except OSError as e:
        os.close(fd)
        raise OSError("cannot make a TUN device: %s" % e)
    run_ip("addr", "add", TERMINAL_ADDR + "/32", "peer", ENDPOINT_ADDR, "dev", TUN_NAME)
    run_ip("link", "set", TUN_NAME, "mtu", "1500", "up")
    run_ip("route", "add", "default", "dev", TUN_NAME)
    return fd


# ---------------------------------------------------------------------------- the peer

class Peer:
    def __init__(self, opts, master, tun):
        self.opts = opts
        self.master = master
        self.tun = tun
        self.mapped = socket.inet_aton(opts.map) if opts.map else None
        self.loop = socket.inet_aton("127.0.0.1")
        self.out_lock = threading.Lock()
        self.print_lock = threading.Lock()
        self.deframer = Deframer()
        self.frames_out = 0
        self.max_payload = 0  # the largest TCP payload the endpoint sent the terminal
        self.dropping = False
        self.dropping_data = False
        self.up = threading.Event()
        self.stop = False
        # Negotiation state.
        self.text = bytearray()
        self.dialled = False
        self.lcp_ours = False      # our request acknowledged
        self.lcp_theirs = False    # we acknowledged theirs
        self.ipcp_ours = False
        self.ipcp_theirs = False
        self.addr = b"\0\0\0\0"
        self.lcp_id = 1
        self.ipcp_id = 1
        self.last_sent = 0.0
        self.tries = 0

    def say(self, line):
        with self.print_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def write_line(self, data):
        with self.out_lock:
            view = memoryview(data)
            while view:
                try:
                    n = os.write(self.master, view)
                    view = view[n:]
                except BlockingIOError:
                    select.select([], [self.master], [], 1.0)

    def send(self, protocol, info):
        self.frames_out += 1
        self.write_line(frame(protocol, info))

    # -- negotiation -----------------------------------------------------------------------

    def lcp_request(self):
        if self.lcp_id == 1 and not self.opts.lcp_first_accm_only:
            opts = bytes([1, 4, 0x05, 0xDC, 5, 6, 0x12, 0x34, 0x56, 0x78, 2, 6, 0, 0, 0, 0])
        else:
            opts = bytes([2, 6, 0, 0, 0, 0])
        self.send(LCP, control_packet(1, self.lcp_id, opts))

    def ipcp_request(self):
        self.send(IPCP, control_packet(1, self.ipcp_id, bytes([3, 6]) + self.addr))

    def tick(self):
        """Retransmits whatever the negotiation waits for (once a second, bounded)."""
        now = time.monotonic()
        if self.up.is_set() or now - self.last_sent < (0.2 if not self.dialled else 1.0):
            return
        self.last_sent = now
        self.tries += 1
        if self.tries > 100:
            return
        if not self.dialled:
            self.write_line(b"CLIENT")
        elif not self.lcp_ours:
            self.lcp_request()
        elif not self.ipcp_ours:
            self.ipcp_request()

    def check_up(self):
        if self.lcp_ours and self.lcp_theirs and self.ipcp_ours and self.ipcp_theirs:
            if not self.up.is_set():
                self.up.set()
                self.say("UP " + socket.inet_ntoa(self.addr))

    def on_lcp(self, info):
        if len(info) < 4:
            return
        code, ident = info[0], info[1]
        if code == 1:
            self.send(LCP, bytes([2]) + info[1:])
            self.lcp_theirs = True
            if self.lcp_ours and not self.ipcp_ours:
                self.ipcp_request()
        elif code == 2:
            self.lcp_ours = True
            self.last_sent = 0.0
        elif code in (3, 4):
            self.lcp_id += 1
            self.lcp_request()
        elif code == 5:
            self.say("TERMREQ %d" % ident)
            if not self.opts.no_term_ack:
                self.send(LCP, bytes([6]) + info[1:])
        elif code == 6:
            self.say("TERMACK %d" % ident)
        elif code == 9:
            self.send(LCP, bytes([10]) + info[1:])
        self.check_up()

    def on_ipcp(self, info):
        if len(info) < 4:
            return
        code = info[0]
        if code == 1:
            self.send(IPCP, bytes([2]) + info[1:])
            self.ipcp_theirs = True
        elif code == 2:
            self.ipcp_ours = True
        elif code == 3:
            if len(info) >= 10 and info[4] == 3:
                self.addr = info[6:10]
            self.ipcp_id += 1
            self.ipcp_request()
        self.check_up()

    # -- IPv4 ------------------------------------------------------------------------------

    def to_terminal(self, pkt):
        if self.dropping or len(pkt) < 20:
            return
        ihl = (pkt[0] & 15) * 4
        if pkt[9] == 6 and len(pkt) >= ihl + 20:
            payload = struct.unpack(">H", pkt[2:4])[0] - ihl - (pkt[ihl + 12] >> 4) * 4
            if payload > 0 and self.dropping_data:
                return
            self.max_payload = max(self.max_payload, payload)
        if self.mapped and pkt[12:16] == self.loop:
            pkt = fix_checksums(pkt[:12] + self.mapped + pkt[16:])
        try:
            os.write(self.tun, pkt)
        except OSError:
            pass

    def from_terminal(self, pkt):
        if len(pkt) < 20 or pkt[0] >> 4 != 4 or not self.up.is_set():
            return
        if self.mapped and pkt[16:20] == self.mapped:
            pkt = fix_checksums(pkt[:16] + self.loop + pkt[20:])
        self.send(IPV4, pkt)

    # -- the I/O thread --------------------------------------------------------------------

    def io_loop(self):
        while not self.stop:
            self.tick()
            try:
                ready, _, _ = select.select([self.master, self.tun], [], [], 0.05)
            except OSError:
                return
            if self.master in ready:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    data = b""
                if not data:
                    time.sleep(0.05)
                    continue
                self.on_line(data)
            if self.tun in ready:
                try:
                    pkt = os.read(self.tun, 65536)
                except OSError:
                    continue
                self.from_terminal(pkt)

    def on_line(self, data):
        if not self.dialled:
            self.text += data
            at = self.text.find(b"CLIENTSERVER")
            if at < 0:
                del self.text[:-16]
                return
            self.dialled = True
            data = bytes(self.text[at + 12:])
            self.text = bytearray()
            self.last_sent = 0.0
            self.tries = 0
            self.tick()
        for protocol, info in self.deframer.feed(data):
            if protocol == LCP:
                self.on_lcp(info)
            elif protocol == IPCP:
                self.on_ipcp(info)
            elif protocol == IPV4:
                self.to_terminal(info)


# ---------------------------------------------------------------------------- commands

class Commands:
    def __init__(self, peer):
        self.peer = peer
        self.listeners = {}
        self.conns = {}

    def ping(self, addr, size):
        size = int(size)
        ident = os.getpid() & 0xFFFF
        payload = bytes((i & 0xFF) for i in range(max(0, size - 28)))
        msg = struct.pack(">BBHHH", 8, 0, 0, ident, 1) + payload
        msg = msg[:2] + struct.pack(">H", checksum(msg)) + msg[4:]
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        try:
            s.sendto(msg, (addr, 0))
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                r, _, _ = select.select([s], [], [], deadline - time.monotonic())
                if not r:
                    break
                pkt, src = s.recvfrom(65536)
                ihl = (pkt[0] & 15) * 4
                if pkt[ihl] == 0 and struct.unpack(">H", pkt[ihl + 4:ihl + 6])[0] == ident:
                    if checksum(pkt[ihl:]) != 0 or pkt[ihl + 8:] != payload:
                        return "PING corrupt"
                    return "PING ok %d %d %s" % (len(pkt), pkt[8], src[0])
            return "PING none"
        finally:
            s.close()

    def listen(self, port):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((TERMINAL_ADDR, int(port)))
        s.listen(16)
        self.listeners[port] = s
        return "LISTEN %s" % port

    def accept(self, port, ms):
        s = self.listeners[port]
        s.settimeout(int(ms) / 1000.0)
        try:
            c, _ = s.accept()
        except OSError:
            return "ACCEPT %s none" % port
        self.conns[port] = c
        return "ACCEPT %s ok" % port

    def connect(self, ident, addr, port, ms):
        c = socket.socket()
        c.settimeout(int(ms) / 1000.0)
        try:
            c.connect((addr, int(port)))
        except OSError:
            c.close()
            return "CONNECT %s fail" % ident
        self.conns[ident] = c
        return "CONNECT %s ok" % ident

    def send(self, ident, hexdata):
        try:
            self.conns[ident].settimeout(10)
            self.conns[ident].sendall(bytes.fromhex(hexdata))
            return "SEND %s ok" % ident
        except (OSError, KeyError):
            return "SEND %s fail" % ident

    def recv(self, ident, n, ms):
        c = self.conns[ident]
        n = int(n)
        deadline = time.monotonic() + int(ms) / 1000.0
        got = bytearray()
        eof = False
        while len(got) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            c.settimeout(left)
            try:
                data = c.recv(n - len(got))
            except socket.timeout:
                break
            except ConnectionResetError:
                return "RECV %s %s reset" % (ident, got.hex() or "-")
            except OSError:
                eof = True
                break
            if not data:
                eof = True
                break
            got += data
        return "RECV %s %s%s" % (ident, got.hex() or "-", " eof" if eof else "")

    def pending(self, ident):
        n = fcntl.ioctl(self.conns[ident].fileno(), termios.FIONREAD, b"\0\0\0\0")
        return "PENDING %s %d" % (ident, struct.unpack("i", n)[0])

    def shut(self, ident):
        self.conns[ident].shutdown(socket.SHUT_WR)
        return "SHUT %s" % ident

    def close(self, ident):
        c = self.conns.pop(ident, None)
        if c:
            c.close()
        return "CLOSE %s" % ident

    def run(self, *argv):
        p = subprocess.Popen(list(argv), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = p.stdout.readline().decode().strip()
        self.children.append(p)
        return "RUN %s" % line

    children = []

    def drop(self, state):
        self.peer.dropping = state == "on"
        self.peer.dropping_data = state == "data"
        return "DROP"

    def raw(self, hexdata):
        self.peer.write_line(bytes.fromhex(hexdata))
        return "RAW"

    def lcpterm(self):
        self.peer.send(LCP, control_packet(5, 0x33))
        return "LCPTERM"

    def stats(self):
        d = self.peer.deframer
        return "STATS %d %d %d %d" % (d.good, d.bad, self.peer.frames_out, self.peer.max_payload)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--map", help="virtual host address carried to 127.0.0.1 and back")
    ap.add_argument("--no-term-ack", action="store_true",
                    help="leave the endpoint's Terminate-Request unanswered")
    ap.add_argument("--lcp-first-accm-only", action="store_true",
                    help="the first LCP request already carries ACCM 0 alone")
    opts = ap.parse_args()

    try:
        make_namespace()
        tun = make_tun()
    except OSError as e:
        sys.stdout.write("ERROR %s\n" % e)
        sys.stdout.flush()
        sys.exit(3)
    master, slave = os.openpty()
    # Raw from the start: no echo of the handshake, no line buffering.
    tty.setraw(slave)
    os.set_blocking(master, False)
    peer = Peer(opts, master, tun)
    sys.stdout.write("PTY %s\n" % os.ttyname(slave))
    sys.stdout.flush()
    io = threading.Thread(target=peer.io_loop, daemon=True)
    io.start()
    cmds = Commands(peer)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        fn = getattr(cmds, words[0], None)
        if fn is None or words[0].startswith("_"):
            peer.say("ERROR unknown command %s" % words[0])
            continue
        try:
            peer.say(fn(*words[1:]))
        except Exception as e:  # a command that fails says so; the peer goes on
            peer.say("%s error %s" % (words[0].upper(), e))
    peer.stop = True
    for p in Commands.children:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
    os.close(slave)


if __name__ == "__main__":
    main()
