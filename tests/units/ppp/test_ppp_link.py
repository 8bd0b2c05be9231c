"""The PPP endpoint against the PPP peer: the peer plays the terminal in a network namespace
of its own (the kernel's TCP and ICMP behind a TUN device), the endpoint runs in ppp_probe in
the test's namespace, and the two meet only on a pseudo-terminal.

Hosts the terminal reaches through the relay listen on 127.0.0.1 here; the peer carries the
virtual host address HOST to 127.0.0.1 and back.
"""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
from line_process import LineProcess  # noqa: E402

HOST = "10.77.0.7"
PEER = os.environ.get("KIV_PPP_PEER")
PROBE = os.environ.get("KIV_PPP_PROBE")


class LinkCase(unittest.TestCase):
    peer_args = ()
    probe_args = ()

    def start_peer(self, *args):
        if not PEER or not PROBE:
            self.fail("KIV_PPP_PEER and KIV_PPP_PROBE must be set (run through ctest)")
        peer = LineProcess([sys.executable, PEER] + list(args))
        self.addCleanup(peer.close)
        first = peer.expect("", 20)
        if first.startswith("ERROR"):
            self.fail("the PPP peer needs a network namespace and a TUN device (root, "
                      "unshare -n, /dev/net/tun): " + first)
        self.assertTrue(first.startswith("PTY "), first)
        peer.pty = first[4:]
        return peer

    def start_probe(self, peer, *args):
        probe = LineProcess([PROBE, "--addr", peer.pty] + list(args))
        self.addCleanup(probe.close)
        return probe

    def endpoint(self, *peer_args, **times):
        """A peer and an endpoint of the probe's own with short waits, the link up."""
        peer = self.start_peer(*peer_args)
        args = ["--mode", "endpoint", "--settle", "50", "--stopwait", "1500"]
        for k, v in times.items():
            args += ["--" + k, str(v)]
        probe = self.start_probe(peer, *args)
        self.assertEqual(probe.expect("STARTED"), "STARTED 1")
        self.assertEqual(peer.expect("UP", 20), "UP 172.10.10.11")
        return peer, probe

    def connected(self, peer, host, ident):
        """The host's side of the relayed connection ident, which the terminal opened."""
        self.assertEqual(peer.ask("connect %s %s %d 5000" % (ident, HOST, host.getsockname()[1])),
                         "CONNECT %s ok" % ident)
        host.settimeout(10)
        conn, _ = host.accept()
        self.addCleanup(conn.close)
        return conn


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def recv_exactly(sock, n, timeout=10.0):
    sock.settimeout(timeout)
    got = bytearray()
    while len(got) < n:
        data = sock.recv(n - len(got))
        if not data:
            break
        got += data
    return bytes(got)


class PingTest(LinkCase):
    def test_echo_request_answered_by_the_endpoint(self):
        peer, _ = self.endpoint()
        # Any address over the link is answered: the reply comes from the address pinged,
        # the same size, the TTL one lower than the 64 the terminal sent.
        for addr in ("172.10.10.1", "10.1.2.3"):
            self.assertEqual(peer.ask("ping %s 84" % addr), "PING ok 84 63 %s" % addr)
        self.assertEqual(peer.ask("ping 172.10.10.1 1400"), "PING ok 1400 63 172.10.10.1")


class ChannelTest(LinkCase):
    def test_factory_channel_reaches_the_terminal_port_and_carries_bytes_both_ways(self):
        peer = self.start_peer()
        peer.ask("listen 4001")
        probe = self.start_probe(peer, "--mode", "chan", "--to", "15000")
        self.assertEqual(peer.ask("accept 4001 15000", timeout=30), "ACCEPT 4001 ok")
        self.assertTrue(probe.expect("INIT", 30).startswith("INIT 1"), probe.seen)
        probe.ask("put " + b"hello terminal".hex())
        self.assertEqual(peer.ask("recv 4001 14 5000"), "RECV 4001 " + b"hello terminal".hex())
        peer.ask("send 4001 " + b"hello proxy".hex())
        self.assertEqual(probe.ask("get 11 5000", "GOT"), "GOT " + b"hello proxy".hex())
        # More than one segment's worth each way, in order.
        big = bytes((i * 7) & 0xFF for i in range(5000))
        probe.ask("put " + big.hex())
        self.assertEqual(peer.ask("recv 4001 5000 15000", timeout=30), "RECV 4001 " + big.hex())
        peer.ask("send 4001 " + big[::-1].hex())
        self.assertEqual(probe.ask("get 5000 15000", "GOT", timeout=30), "GOT " + big[::-1].hex())
        # The terminal closes: the channel hands out what came and then says it has ended.
        peer.ask("send 4001 " + b"bye".hex())
        peer.ask("close 4001")
        self.assertEqual(probe.ask("get 10 5000", "GOT"), "GOT " + b"bye".hex() + " gone")
        stopped = probe.ask("stop", "STOPPED", timeout=30)
        self.assertTrue(stopped.startswith("STOPPED 2 "), stopped)
        peer.expect("TERMREQ")

    def test_no_listener_on_the_port_fails_within_the_wait(self):
        peer = self.start_peer()
        probe = self.start_probe(peer, "--mode", "chan", "--to", "2500")
        init = probe.expect("INIT", 30)
        self.assertTrue(init.startswith("INIT 0"), init)
        self.assertGreaterEqual(int(init.split()[2]), 2400)


class RelayTest(LinkCase):
    def test_terminal_connection_relayed_both_ways_and_host_close_is_a_fin(self):
        host = listener()
        self.addCleanup(host.close)
        port = host.getsockname()[1]
        peer, probe = self.endpoint("--map", HOST)
        self.assertEqual(peer.ask("connect 1 %s %d 5000" % (HOST, port)), "CONNECT 1 ok")
        host.settimeout(10)
        conn, _ = host.accept()
        self.addCleanup(conn.close)
        data = bytes((i * 13) & 0xFF for i in range(2000))
        conn.sendall(data)
        self.assertEqual(peer.ask("recv 1 2000 10000"), "RECV 1 " + data.hex())
        self.assertLessEqual(int(peer.ask("stats").split()[4]), 1400, peer.seen)
        peer.ask("send 1 " + data[::-1].hex())
        self.assertEqual(recv_exactly(conn, 2000), data[::-1])
        conn.close()
        self.assertEqual(peer.ask("recv 1 1 10000"), "RECV 1 - eof")
        self.assertEqual(probe.ask("status"), "STATUS 1 1 0")

    def test_eleventh_connection_to_an_eleventh_destination_gets_nothing(self):
        hosts = [listener() for _ in range(11)]
        for h in hosts:
            self.addCleanup(h.close)
        peer, _ = self.endpoint("--map", HOST)
        for i, h in enumerate(hosts[:10]):
            self.assertEqual(peer.ask("connect %d %s %d 5000" % (i, HOST, h.getsockname()[1])),
                             "CONNECT %d ok" % i)
        started = time.monotonic()
        self.assertEqual(peer.ask("connect 10 %s %d 1500" % (HOST, hosts[10].getsockname()[1])),
                         "CONNECT 10 fail")
        self.assertGreaterEqual(time.monotonic() - started, 1.4)
        # The ten still carry data.
        peer.ask("send 9 " + b"still here".hex())
        hosts[9].settimeout(10)
        conn, _ = hosts[9].accept()
        self.addCleanup(conn.close)
        self.assertEqual(recv_exactly(conn, 10), b"still here")

    def test_host_that_refuses_gets_no_syn_ack(self):
        closed = listener()
        port = closed.getsockname()[1]
        closed.close()
        peer, _ = self.endpoint("--map", HOST)
        self.assertEqual(peer.ask("connect 1 %s %d 1500" % (HOST, port)), "CONNECT 1 fail")

    def test_data_left_unacknowledged_resets_the_connection(self):
        host = listener()
        self.addCleanup(host.close)
        peer, _ = self.endpoint("--map", HOST, unacked=600)
        conn = self.connected(peer, host, 1)
        peer.ask("drop on")  # the terminal hears nothing more, so acknowledges nothing
        conn.sendall(b"x" * 100)
        conn.settimeout(10)
        try:
            rest = conn.recv(1)
        except ConnectionResetError:
            rest = b""
        self.assertEqual(rest, b"", "the host's connection ends")


class ResetTest(LinkCase):
    """Resets between the terminal's kernel TCP and the relay."""

    def pending(self, peer, ident, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if int(peer.ask("pending %s" % ident).split()[2]) >= n:
                return True
            time.sleep(0.02)
        return False

    def test_terminal_reset_frees_the_slot_and_resets_the_host(self):
        host = listener()
        self.addCleanup(host.close)
        peer, _ = self.endpoint("--map", HOST)
        conn = self.connected(peer, host, 1)
        conn.sendall(b"h" * 100)
        self.assertTrue(self.pending(peer, 1, 100), "the 100 bytes reach the terminal")
        # Closed with the bytes unread, the terminal's kernel resets the connection.
        peer.ask("close 1")
        conn.settimeout(10)
        with self.assertRaises(ConnectionResetError, msg="the host is told it broke"):
            conn.recv(1)
        # The same host and port again: a new slot, a new connection.
        again = self.connected(peer, host, 2)
        peer.ask("send 2 " + b"again".hex())
        self.assertEqual(recv_exactly(again, 5), b"again")
        again.sendall(b"back")
        self.assertEqual(peer.ask("recv 2 4 10000"), "RECV 2 " + b"back".hex())

    def test_unacknowledged_data_resets_both_sides(self):
        host = listener()
        self.addCleanup(host.close)
        peer, _ = self.endpoint("--map", HOST, unacked=600)
        conn = self.connected(peer, host, 1)
        peer.ask("drop data")  # the data never reaches the terminal; everything else does
        conn.sendall(b"x" * 100)
        # The reset carries the sequence number the terminal expects, so it takes it.
        self.assertEqual(peer.ask("recv 1 1 10000"), "RECV 1 - reset")
        conn.settimeout(10)
        with self.assertRaises(ConnectionResetError, msg="the host sees a reset, not an end"):
            conn.recv(1)


class WindowTest(LinkCase):
    def test_a_terminal_that_stops_reading_loses_nothing(self):
        host = listener()
        self.addCleanup(host.close)
        peer, _ = self.endpoint("--map", HOST, unacked=600)
        conn = self.connected(peer, host, 1)
        data = bytes((i * 31 + (i >> 8)) & 0xFF for i in range(400000))
        sent = []

        def send_all():
            conn.settimeout(60)
            try:
                conn.sendall(data)
                sent.append("ok")
            except OSError as e:
                sent.append(repr(e))
        writer = threading.Thread(target=send_all)
        writer.start()
        self.addCleanup(writer.join, 60)
        # The terminal reads nothing until its window has been closed for a while: what it
        # holds stops growing (longer than the relay's reset wait of 600 ms).
        last, since = -1, time.monotonic()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            n = int(peer.ask("pending 1").split()[2])
            if n != last:
                last, since = n, time.monotonic()
            elif n > 0 and time.monotonic() - since > 1.5:
                break
            time.sleep(0.05)
        self.assertGreater(last, 0)
        self.assertLess(last, len(data), "the window closed before everything came")
        got = peer.ask("recv 1 %d 60000" % len(data), timeout=120)
        self.assertEqual(got, "RECV 1 " + data.hex(), "everything, in order, not reset")
        writer.join(60)
        self.assertEqual(sent, ["ok"])
        conn.close()
        self.assertEqual(peer.ask("recv 1 1 10000"), "RECV 1 - eof")


class StopTest(LinkCase):
    def test_stop_closes_connections_then_ends_with_the_terminate_ack(self):
        host = listener()
        self.addCleanup(host.close)
        peer, probe = self.endpoint("--map", HOST)
        self.assertEqual(peer.ask("connect 1 %s %d 5000" % (HOST, host.getsockname()[1])),
                         "CONNECT 1 ok")
        stopped = probe.ask("stop", "STOPPED", timeout=30)
        self.assertTrue(stopped.startswith("STOPPED 2 "), stopped)
        self.assertLess(int(stopped.split()[2]), 1500, "ended by the answer, not the wait")
        self.assertEqual(peer.ask("recv 1 1 5000"), "RECV 1 - eof", "a FIN before the end")
        peer.expect("TERMREQ")

    def test_stop_without_terminate_ack_kills_after_the_wait(self):
        peer, probe = self.endpoint("--no-term-ack")
        stopped = probe.ask("stop", "STOPPED", timeout=30)
        self.assertGreaterEqual(int(stopped.split()[2]), 1400, stopped)
        # One Terminate-Request from the thread, a second one from the kill.
        first = peer.expect("TERMREQ")
        second = peer.expect("TERMREQ")
        self.assertEqual(int(second.split()[1]), int(first.split()[1]) + 1)
        self.assertEqual(probe.ask("status").split()[2], "2", "the thread has ended")


if __name__ == "__main__":
    unittest.main()
