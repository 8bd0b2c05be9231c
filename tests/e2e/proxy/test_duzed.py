"""The terminal's own service requests end to end: the real kiv_vm (test variant) with the
service on, the terminal simulator sending "70" messages with service requests while a sale
runs, and independent echo hosts over TCP and TLS that the proxy reaches for the terminal.

Each test runs one sale: the terminal answers "50", then works through its service steps
(requests out, answers awaited and collected), then sends the result and the last slip line.
The sale must come through as it would without the service; the service answers are read
back from the simulator's record.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import vm_harness as vh

TID = "0000000001"
SALE = ("10", "000000001500")
SALE_ANSWERS = ["50", "60", "32", "#0"]
HEADER_LEN = 14
# The biggest message the link carries, whole frame included, stays below this.
FRAME_LIMIT = 16384
UNFAMILIAR = "XEVNTN0007;Unfamiliar request - not processed"
NO_INIT = "XEVNTN0003;No init"
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers")


def send(wid, data="", **kw):
    step = {"send": wid, "data": data}
    step.update(kw)
    return step


def req(block):
    """A service request of the terminal."""
    return send("70", block)


def answer(prefix, name=None, timeout_ms=20000):
    """Waits for the service answer that begins with prefix; keeps the rest as ${name}."""
    step = {"expect": "70", "prefix": prefix, "timeout_ms": timeout_ms}
    if name:
        step["as"] = name
    return step


def collect(prefix, count, timeout_ms=60000):
    return {"collect": prefix, "bytes": count, "timeout_ms": timeout_ms}


def digits(n, seed=0):
    return "".join(chr(ord("0") + (i * 7 + seed) % 10) for i in range(n))


def comm_c(port, kind, extra="", timeout="20000"):
    block = "XCOMMC127.0.0.1:%d;%s;%s" % (port, timeout, kind)
    return block + (";" + extra if extra else "")


class Host:
    """tests/peers/tls_echo_server.py: an echo host (or one misbehaving on command)."""

    def __init__(self, args):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(PEERS, "tls_echo_server.py")] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("PORT "):
            self.stop()
            raise AssertionError("echo host did not start: %r" % line)
        self.port = int(line[5:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()


class StreamingHost:
    """A host that sends without pause once a connection comes, and notes when the proxy's
    side of it is gone (end of file or reset)."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.connected = threading.Event()
        self.gone = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.connected.set()
        conn.settimeout(0.05)
        chunk = digits(1000).encode()
        try:
            while True:
                conn.sendall(chunk)
                try:
                    if conn.recv(4096) == b"":
                        break
                except socket.timeout:
                    pass
        except OSError:
            pass
        finally:
            conn.close()
            self.gone.set()

    def stop(self):
        self.listener.close()


def make_own_pki(directory, password):
    """A CA of this test, a server certificate for 127.0.0.1 and a client certificate with
    its key encrypted under password; all PEM. Returns the paths by role."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)

    p = {name: os.path.join(directory, name) for name in
         ("ca.pem", "ca.key", "server.pem", "server.key", "client.pem", "client.plain.key",
          "client.key", "ext")}
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", p["ca.key"], "-out", p["ca.pem"], "-days", "2", "-subj", "/CN=duzed test CA")
    with open(p["ext"], "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n")
    for role, cn in (("server", "127.0.0.1"), ("client", "terminal")):
        key = p["server.key"] if role == "server" else p["client.plain.key"]
        csr = os.path.join(directory, role + ".csr")
        run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=" + cn)
        run("x509", "-req", "-in", csr, "-CA", p["ca.pem"], "-CAkey", p["ca.key"],
            "-set_serial", str(1 + (role == "client")), "-days", "2", "-extfile", p["ext"],
            "-out", p[role + ".pem"])
    run("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", p["client.plain.key"],
        "-out", p["client.key"], "-passout", "pass:" + password)
    return p


def make_trust_store(directory, extra=None):
    """A CA of this test in a trust store of the test's own making (the CAs of extra first,
    as a system's store holds many), and a host certificate for 127.0.0.1 that it issued.
    Returns (store, host certificate, host key)."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)

    p = {name: os.path.join(directory, name) for name in
         ("store-ca.pem", "store-ca.key", "host.pem", "host.key", "host.csr", "host.ext",
          "store.pem")}
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", p["store-ca.key"], "-out", p["store-ca.pem"], "-days", "2",
        "-subj", "/CN=duzed store CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(p["host.ext"], "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\n")
    run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", p["host.key"], "-out", p["host.csr"], "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", p["host.csr"], "-CA", p["store-ca.pem"], "-CAkey",
        p["store-ca.key"], "-set_serial", "7", "-days", "2", "-extfile", p["host.ext"],
        "-out", p["host.pem"])
    with open(p["store.pem"], "wb") as out:
        for name in list(extra or []) + [p["store-ca.pem"]]:
            with open(name, "rb") as f:
                out.write(f.read())
    return p["store.pem"], p["host.pem"], p["host.key"]


class ServiceRun:
    """What one sale with service steps left behind."""

    def __init__(self, blocks, sim, home, wpath, proxy):
        self.blocks = blocks
        self.sim = sim
        self.home = home
        self.wpath = wpath
        self.proxy = proxy
        self.records = sim.records()

    def answers(self):
        """(data, arrival ms) of every "70" message the terminal received."""
        out = []
        for i, r in enumerate(self.records):
            if r.startswith("msg "):
                m = bytes.fromhex(r[4:])
                if m[:2] != b"70":
                    continue
                at = None
                if i + 1 < len(self.records) and self.records[i + 1].startswith("at "):
                    at = int(self.records[i + 1][3:])
                out.append((m[HEADER_LEN:].decode("latin-1"), at, len(m)))
        return out

    def texts(self):
        return [a[0] for a in self.answers()]

    def var(self, name):
        for r in self.records:
            if r.startswith("var %s " % name):
                return r.split(" ", 2)[2]
        raise AssertionError("no value %s in %r" % (name, self.records))

    def data_of(self, handle):
        prefix = "XDATAP%s;" % handle
        return "".join(t[len(prefix):] for t in self.texts() if t.startswith(prefix))


class DuzedCase(unittest.TestCase):
    # Pacing shortened so that a test is not paced by the field's 2 s, and the collision wait
    # so that it is not 20 s; both still far above the link's own turn-around.
    WAITS = {"pace": 150, "collision": 1500}

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kiv_duzed_")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def host(self, *args):
        h = Host(args)
        self.addCleanup(h.stop)
        return h.port

    def tls_host(self, *args):
        if not os.environ.get("KIV_TEST_CA_DIR"):
            self.skipTest("this build trusts real CAs only: no test CA to sign with")
        cert, key = vh.make_server_cert(self.tmp)
        return self.host("--cert", cert, "--key", key, *args)

    def sale(self, steps, waits=None, files=None, within_ms=None, check_steps=True,
             on_hello=None, env=None, subdirs=()):
        """Runs a sale whose terminal works through steps between "50" and the result."""
        scenario = {"scripts": {"10": [send("50")] + steps +
                                [send("60", vh.result_data()), send("32", "1THANK YOU")]}}
        sim = vh.Simulator(scenario, "tcp", workdir=tempfile.mkdtemp(dir=self.tmp),
                           args=["--times"])
        self.addCleanup(sim.stop)
        home = vh.Home({"PROXY": {"TYPE": "IP", "ADDR": "127.0.0.1:%s" % sim.address,
                                  "EEFT": "Yes"},
                        "EEFT": {"WPATH": os.path.join(self.tmp, "work") + "/"}})
        self.addCleanup(home.remove)
        wpath = os.path.join(self.tmp, "work")
        os.makedirs(wpath, exist_ok=True)
        for name in subdirs:
            os.makedirs(os.path.join(wpath, name), exist_ok=True)
        for name, path in (files or {}).items():
            shutil.copy(path, os.path.join(wpath, name))
        all_waits = dict(self.WAITS)
        all_waits.update(waits or {})
        proxy = vh.Proxy(home, TID, waits=all_waits, env=env)
        self.addCleanup(proxy.close)
        proxy.hello()
        if on_hello:
            on_hello(proxy)
        started = time.monotonic()
        proxy.write_block(vh.message(SALE[0], TID, SALE[1]))
        blocks = proxy.answers(timeout=60.0)
        took_ms = (time.monotonic() - started) * 1000.0
        closed = time.monotonic()
        self.assertEqual(proxy.wait(), 0)
        self.exit_ms = (time.monotonic() - closed) * 1000.0
        got = [b[:2].decode("latin-1") for b in blocks]
        # Holds may come while the terminal's service traffic runs; nothing else may. A sale
        # that ends otherwise shows which wait ran out: the proxy's log and the terminal's
        # record go with the failure, as the temporary home is gone after it.
        if [w for w in got if w != "55"] != SALE_ANSWERS:
            self.fail("answers %r\nterminal's record %r\nproxy's log (end):\n%s"
                      % (blocks, sim.records(), home.log_text()[-8000:]))
        self.assertNotIn("70", got)
        self.assertEqual(vh.parse(blocks[got.index("60")])[2],
                         vh.result_data().encode("latin-1"))
        if within_ms is not None:
            self.assertLess(took_ms, within_ms)
        run = ServiceRun(blocks, sim, home, wpath, proxy)
        if check_steps:
            for r in run.records:
                self.assertFalse(r.startswith(("expect_timeout", "collect_timeout")),
                                 (r, run.texts()))
        for _, _, length in run.answers():
            self.assertLess(length + 5, FRAME_LIMIT)
        return run

    def assertHandle(self, handle):
        self.assertRegex(handle, r"^[0-9A-F]{8}$")


class ChannelTest(DuzedCase):
    def relay(self, port, kind, extra="", files=None, env=None):
        text = "hello host; with a separator"
        run = self.sale([
            req(comm_c(port, kind, extra)), answer("XEVNTA", "h"),
            req("XDATAP${h};" + text), collect("XDATAP${h};", len(text)),
            req("XCOMMD${h}"), answer("XEVNTA${h}"),
        ], files=files, env=env)
        h = run.var("h")
        self.assertHandle(h)
        self.assertEqual(run.data_of(h), text)
        self.assertEqual(run.texts()[0], "XEVNTA" + h)
        self.assertEqual(run.texts()[-1], "XEVNTA" + h)
        return run

    def test_tcp_open_send_receive_close(self):
        self.relay(self.host("--plain"), "0")

    def test_tls_kind_1_verified_by_the_test_ca(self):
        self.relay(self.tls_host(), "1")

    def test_tls_kind_1_trusted_by_the_system_trust_store(self):
        # The test variant of kiv_vm looks for the system's trust store where
        # KIV_TEST_TRUST_STORE says: a store of the test's own making, with the system's CAs
        # (when there are any) before the one that issued the host's certificate.
        system = "/etc/ssl/certs/ca-certificates.crt"
        store, cert, key = make_trust_store(self.tmp, [system] if os.path.isfile(system) else [])
        port = self.host("--cert", cert, "--key", key)
        self.relay(port, "1", env={"KIV_TEST_TRUST_STORE": store})

    def test_tls_kind_1_refused_without_its_ca_in_the_trust_store(self):
        store, cert, key = make_trust_store(self.tmp)
        empty = os.path.join(self.tmp, "empty.pem")
        open(empty, "w").close()
        port = self.host("--cert", cert, "--key", key)
        run = self.sale([req(comm_c(port, "1")), answer("XEVNTN")],
                        env={"KIV_TEST_TRUST_STORE": empty})
        self.assertEqual(run.texts(), [NO_INIT])
        # The log says why: the library's reason, the issuer and the subject.
        log = run.home.log_text()
        self.assertRegex(log, r"server certificate refused: .*issuer .*duzed store CA.*"
                              r"subject .*127\.0\.0\.1")

    def test_tls_kind_2_with_files_of_the_work_directory(self):
        password = "s3cret:pw"
        pki = make_own_pki(self.tmp, password)
        port = self.host("--cert", pki["server.pem"], "--key", pki["server.key"],
                         "--client-ca", pki["ca.pem"])
        run = self.relay(port, "2", "ca.pem;client.pem;client.key:" + password,
                         files={n: pki[n] for n in ("ca.pem", "client.pem", "client.key")})
        self.assertNotIn(password, run.home.log_text())

    def test_tls_kind_2_with_a_file_missing(self):
        run = self.sale([req(comm_c(self.host("--plain"), "2", "ca.pem;client.pem;k.key:pw")),
                         answer("XEVNTN")])
        self.assertEqual(run.texts(), ["XEVNTN0008;SSL files is absent"])

    def test_refused_port(self):
        port = vh.free_port()
        run = self.sale([req(comm_c(port, "0")), answer("XEVNTN"),
                         req(comm_c(port, "1")), answer("XEVNTN")])
        self.assertEqual(run.texts(), [NO_INIT, NO_INIT])

    def test_host_close_is_not_answered_and_the_handle_goes_stale(self):
        # The host sends and closes: its data comes, then nothing that no request asked for;
        # the next request on the handle learns that the connection is gone.
        run = self.sale([
            req(comm_c(self.host("--plain", "--mode", "sendclose:100"), "0")),
            answer("XEVNTA", "h"),
            collect("XDATAP${h};", 100),
            req("XDATAP${h};too late"), answer("XEVNTN"),
        ])
        h = run.var("h")
        texts = run.texts()
        self.assertEqual(run.data_of(h), "0123456789" * 10)
        self.assertEqual(texts[0], "XEVNTA" + h)
        self.assertEqual(texts[-1], UNFAMILIAR)
        self.assertEqual([t for t in texts[1:-1] if not t.startswith("XDATAP" + h + ";")], [])

    def test_sixty_thousand_bytes_in_pieces_both_ways(self):
        data = digits(60000, 3)
        pieces = [data[i:i + 10000] for i in range(0, len(data), 10000)]
        steps = [req(comm_c(self.host("--plain"), "0")), answer("XEVNTA", "h"),
                 req("XDATAB${h};" + pieces[0])]
        steps += [req("XDATAC${h};" + p) for p in pieces[1:-1]]
        steps += [req("XDATAE${h};" + pieces[-1]), collect("XDATAP${h};", len(data)),
                  req("XCOMMD${h}"), answer("XEVNTA${h}")]
        run = self.sale(steps)
        h = run.var("h")
        self.assertEqual(run.data_of(h), data)
        # It came in several messages, each within the link's limit (checked by sale()).
        self.assertGreater(len([t for t in run.texts() if t.startswith("XDATAP")]), 3)


class FileTest(DuzedCase):
    def test_file_stored_in_pieces_and_another_removed(self):
        with open(os.path.join(self.tmp, "old.bin"), "w") as f:
            f.write("to be removed")
        run = self.sale([
            req("XFILESa.bin;;;"), answer("XEVNTA", "f"),
            req("XDATAB${f};first "), req("XDATAC${f};second;"), req("XDATAE${f};third"),
            # Requests are worked in order: once this one is answered the store is done.
            req("XFILERold.bin;;;"), answer("XEVNTA", "r"),
            req("XFILERmissing.bin;;;"), answer("XEVNTN"),
            req("XFILES../escape.bin;;;"), answer("XEVNTN"),
        ], files={"old.bin": os.path.join(self.tmp, "old.bin")})
        self.assertHandle(run.var("f"))
        self.assertNotEqual(run.var("f"), run.var("r"))
        self.assertEqual(run.texts()[2:], [NO_INIT, "XEVNTN0006;Not parsed"])
        with open(os.path.join(run.wpath, "a.bin")) as f:
            self.assertEqual(f.read(), "first second;third")
        # Nothing else is left in the work directory: no temporary file, no removed one.
        self.assertEqual(sorted(os.listdir(run.wpath)), ["a.bin"])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "escape.bin")))


    def test_names_in_a_subdirectory_and_with_dots_inside_a_component(self):
        run = self.sale([
            req("XFILESkeys/a.bin;;;"), answer("XEVNTA", "k"), req("XDATAP${k};key data"),
            req("XFILESv1..2.bin;;;"), answer("XEVNTA", "v"), req("XDATAP${v};version"),
            req("XFILESnodir/b.bin;;;"), answer("XEVNTN"),
            req("XFILESkeys/../../escape.bin;;;"), answer("XEVNTN"),
        ], subdirs=("keys",))
        self.assertEqual(run.texts()[2:], [NO_INIT, "XEVNTN0006;Not parsed"])
        with open(os.path.join(run.wpath, "keys", "a.bin")) as f:
            self.assertEqual(f.read(), "key data")
        with open(os.path.join(run.wpath, "v1..2.bin")) as f:
            self.assertEqual(f.read(), "version")
        self.assertEqual(sorted(os.listdir(run.wpath)), ["keys", "v1..2.bin"])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "escape.bin")))


class PacingTest(DuzedCase):
    def test_answers_are_paced(self):
        pace = 600
        run = self.sale([req("XFILES%d.bin;;;" % i) for i in range(4)] +
                        [answer("XEVNTA", timeout_ms=20000) for _ in range(4)],
                        waits={"pace": pace})
        times = [a[1] for a in run.answers()]
        self.assertEqual(len(times), 4, run.texts())
        gaps = [b - a for a, b in zip(times, times[1:])]
        for gap in gaps:
            self.assertGreaterEqual(gap, pace * 0.9, gaps)

    def test_collision_delays_the_block_and_keeps_it(self):
        collision = 2500
        run = self.sale([{"arm": "busy:1"}, req("XFILESc.bin;;;"),
                         answer("XEVNTA", "f", timeout_ms=30000)],
                        waits={"collision": collision})
        ignored = run.records.index("enq_ignored")
        ignored_at = int(run.records[ignored + 1][3:])
        (text, at, _), = run.answers()
        self.assertEqual(text, "XEVNTA" + run.var("f"))
        self.assertGreaterEqual(at - ignored_at, collision * 0.9)

    def test_terminal_enq_that_meets_a_service_enq_is_answered_at_once(self):
        # The terminal begins a request of its own while the proxy's ENQ for a service answer
        # is out, and keeps its turn: the proxy takes that ENQ as the terminal's input and
        # answers it within the link's ACK time, then sends its own block later.
        run = self.sale([req("XFILESa.bin;;;"), {"await_enq": True}, req("XFILESb.bin;;;"),
                         answer("XEVNTA", "a"), answer("XEVNTA", "b")])
        self.assertIn("peer_enq", run.records)
        self.assertNotIn("enq_unanswered", run.records)
        self.assertEqual([a[0][:6] for a in run.answers()], ["XEVNTA", "XEVNTA"])
        self.assertNotEqual(run.var("a"), run.var("b"))

    def test_answer_late_in_the_wait_sends_a_hold_to_the_cash_desk_first(self):
        # An answer wait of 6 s: a service block sent in its last 5 s keeps the cash desk
        # waiting with a hold, and the wait starts again.
        run = self.sale([{"sleep_ms": 1500}, req("XFILESh.bin;;;"), answer("XEVNTA"),
                         {"sleep_ms": 4500}],
                        waits={"t10": 6000, "t30": 6000})
        got = [b[:2].decode("latin-1") for b in run.blocks]
        self.assertEqual(got, ["50", "55", "60", "32", "#0"])

    def test_a_service_request_that_hangs_does_not_delay_the_sale(self):
        # A host that takes the connection and never speaks TLS: the service thread waits for
        # the handshake while the sale's result goes through at once.
        # The proxy's end waits for the set-up at most as long as the request's time-out.
        port = self.tls_host("--mode", "no-handshake")
        self.sale([req(comm_c(port, "1", timeout="4000"))], within_ms=6000, check_steps=False)
        self.assertLess(self.exit_ms, 4000 + 6000)


class StopTest(DuzedCase):
    def test_stop_in_the_middle_of_traffic(self):
        host = StreamingHost()
        self.addCleanup(host.stop)
        seen = {}

        def watch(proxy):
            # Samples what the running proxy holds while the host's data flows.
            def sample():
                pid = proxy.proc.pid
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and not host.connected.is_set():
                    time.sleep(0.01)
                # Descriptors come and go while it runs: sample until the steady ones show.
                while time.monotonic() < deadline:
                    try:
                        seen["threads"] = len(os.listdir("/proc/%d/task" % pid))
                        fds = os.listdir("/proc/%d/fd" % pid)
                    except OSError:
                        return
                    sockets = 0
                    for fd in fds:
                        try:
                            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                        except OSError:
                            continue
                        sockets += target.startswith("socket:")
                    seen["sockets"] = max(seen.get("sockets", 0), sockets)
                    if seen["sockets"] >= 2 and seen["threads"] >= 2:
                        return
                    time.sleep(0.01)
            t = threading.Thread(target=sample, daemon=True)
            t.start()
            self.addCleanup(t.join, 5)

        run = self.sale([req(comm_c(host.port, "0")), answer("XEVNTA", "h"),
                         collect("XDATAP${h};", 3000)], on_hello=watch, check_steps=True)
        # The proxy has exited (sale() waited for it with status 0): its connection to the host
        # was closed, and the host's side sees it gone.
        self.assertTrue(host.gone.wait(10))
        self.assertGreaterEqual(seen.get("threads", 0), 2, seen)
        self.assertGreaterEqual(seen.get("sockets", 0), 2, seen)
        self.assertIsNotNone(run.proxy.proc.returncode)
        self.assertFalse(os.path.exists("/proc/%d/task" % run.proxy.proc.pid))


if __name__ == "__main__":
    unittest.main()
