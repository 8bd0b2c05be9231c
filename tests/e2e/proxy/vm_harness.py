"""Pipe harness: starts the real kiv_vm exactly as the cash-desk library does and speaks the
pipe protocol with it.

The library's side, written here independently of the C++ code:
  - a home directory <home>/ with bin/kiv_vm and veltamgl.cfg;
  - two pipes, all four ends non-blocking; the child inherits its write end and its read end;
  - argv: <home>/bin/kiv_vm "<write fd>#<read fd>" "\"<config path>\"" <terminal id>;
  - framed blocks on the pipes: 0x17, the data length (16 bits, host order), data, 0x17;
  - "HELLO" first, then requests and answers, closed by "#0", "#1" or "#2".

Terminal simulator helpers start tests/peers/terminal_sim.py with a scenario.
"""

import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "peers"))
from eftp_wire import ESC, MARK, UNKNOWN_TID, encode_length, parse, pipe_block  # noqa: E402,F401
from eftp_wire import message as _message  # noqa: E402


def env_path(name, default=None):
    value = os.environ.get(name, default)
    if not value:
        raise RuntimeError("environment variable %s is not set" % name)
    return value


# ---------------------------------------------------------------------------- messages

def message(wid, tid="0000000001", data=b""):
    """An EFTP message: work id, terminal id (left-padded with "0"), length, data."""
    return _message(wid, tid, data)


def result_data(amount="000000001500", rrn="123456789012", code="00", text="APPROVED"):
    """The data of an authorisation result "60" (no additional response data)."""
    return ("0" + amount + "643" + "20261214093000" + "000000000000001" + rrn + code +
            "ABC123" + ESC + ESC + ESC + text + ESC)


# ---------------------------------------------------------------------------- the home

DEFAULT_CFG = {
    "TILL": {},
    "AUTH": {"TYPE": "IP", "ADDR": "127.0.0.1:9"},
    "FT": {"TYPE": "IP", "ADDR": "127.0.0.1:9"},
    "PROXY": {"TYPE": "IP", "ADDR": "127.0.0.1:9"},
}


class Home:
    """A home directory of the installed system: bin/kiv_vm and veltamgl.cfg."""

    def __init__(self, sections=None, binary=None):
        self.dir = tempfile.mkdtemp(prefix="kiv_vm_e2e_")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        self.program = os.path.join(self.bin, "kiv_vm")
        # A file of its own (not a symbolic link): the program finds its home, and its
        # logger the configuration, from where it lies.
        source = binary or env_path("KIV_VM")
        try:
            os.link(source, self.program)
        except OSError:
            shutil.copy2(source, self.program)
        self.cfg = os.path.join(self.dir, "veltamgl.cfg")
        if sections is not None:
            self.write_cfg(sections)

    def write_cfg(self, sections):
        merged = {k: dict(v) for k, v in DEFAULT_CFG.items()}
        for name, values in sections.items():
            if values is None:
                merged.pop(name, None)
            else:
                merged.setdefault(name, {}).update(values)
        merged.setdefault("ENV", {}).setdefault("LOGFILE", os.path.join(self.dir, "kiv_comm.log"))
        with open(self.cfg, "w", encoding="latin-1") as f:
            for name, values in merged.items():
                f.write("[%s]\n" % name)
                for key, value in values.items():
                    f.write("%s=%s\n" % (key, value))
                f.write("\n")

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def log_text(self):
        try:
            with open(self.path("kiv_comm.log"), encoding="latin-1") as f:
                return f.read()
        except OSError:
            return ""

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------------------- the proxy

class Proxy:
    """One kiv_vm process with the library's ends of its pipe pair."""

    def __init__(self, home, tid="0000000001", argv=None, env=None, waits=None):
        # Pipe A: library -> proxy; pipe B: proxy -> library.
        a_read, a_write = os.pipe()
        b_read, b_write = os.pipe()
        for fd in (a_read, a_write, b_read, b_write):
            os.set_blocking(fd, False)
        self.rfd, self.wfd = b_read, a_write
        child_write, child_read = b_write, a_read
        handles = "%d#%d" % (child_write, child_read)
        if argv is None:
            argv = [home.program, handles, '"%s"' % home.cfg, tid]
        else:
            argv = [a.replace("{handles}", handles).replace("{program}", home.program)
                    for a in argv]
        run_env = dict(os.environ)
        run_env.pop("KIV_TEST_WAITS", None)
        if waits:
            run_env["KIV_TEST_WAITS"] = ",".join("%s=%d" % kv for kv in waits.items())
        if env:
            run_env.update(env)
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, pass_fds=(child_write, child_read), env=run_env,
                                     cwd=home.dir, stdin=subprocess.DEVNULL)
        os.close(child_write)
        os.close(child_read)
        self.buf = bytearray()
        self.eof = False
        self.unread = bytearray()  # written after the proxy had closed its end of the pipe

    # -- blocks ------------------------------------------------------------------------

    def _fill(self, deadline):
        timeout = max(0.0, deadline - time.monotonic())
        ready, _, _ = select.select([self.rfd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.rfd, 65536)
        except BlockingIOError:
            return True
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def read_block(self, timeout=20.0):
        """The data of the next block; None at end of file or when none came in time."""
        deadline = time.monotonic() + timeout
        while True:
            if self.buf and self.buf[0] != MARK:
                raise AssertionError("garbage on the pipe: %r" % bytes(self.buf[:32]))
            if len(self.buf) >= 3:
                n = struct.unpack("=H", bytes(self.buf[1:3]))[0]
                if len(self.buf) >= 4 + n:
                    if self.buf[3 + n] != MARK:
                        raise AssertionError("block without its end byte: %r" % bytes(self.buf))
                    data = bytes(self.buf[3:3 + n])
                    del self.buf[:4 + n]
                    return data
            if self.eof or time.monotonic() >= deadline:
                return None
            if not self._fill(deadline) and not self.eof and time.monotonic() >= deadline:
                return None

    def write_block(self, data):
        """One framed block; as write_raw."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        return self.write_raw(pipe_block(data))

    def write_raw(self, data):
        """Bytes as they are, not framed: what a misbehaving cash desk might write.

        True when the pipe took them all. False when the proxy had closed its end first (it
        ended, say after refusing its channel, before it read the request): that is an
        outcome, as for the library, and not a fault of the test. The bytes it did not take
        are kept in unread; what it wrote before it ended is still there for read_block,
        and the test checks that as it would otherwise."""
        view = memoryview(bytes(data))
        deadline = time.monotonic() + 10
        while view:
            try:
                n = os.write(self.wfd, view)
                view = view[n:]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise AssertionError("the proxy does not read its pipe")
                select.select([], [self.wfd], [], 0.1)
            except BrokenPipeError:
                self.unread += view
                return False
        return True

    # -- the session -------------------------------------------------------------------

    def hello(self, timeout=20.0):
        block = self.read_block(timeout)
        if block != b"HELLO":
            raise AssertionError("expected HELLO, got %r (exit %r)" % (block, self.proc.poll()))
        return block

    def answers(self, timeout=20.0, on_answer=None):
        """Every block up to and including the closing message."""
        out = []
        while True:
            block = self.read_block(timeout)
            if block is None:
                raise AssertionError("session did not close; got %r" % out)
            out.append(block)
            if on_answer is not None:
                on_answer(block)
            if block[:2] in (b"#0", b"#1", b"#2"):
                return out

    def wait(self, timeout=30.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("kiv_vm did not exit")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.rfd, self.wfd):
            try:
                os.close(fd)
            except OSError:
                pass


# ---------------------------------------------------------------------------- simulator

class Simulator:
    """tests/peers/terminal_sim.py with a scenario, a record file and its address."""

    def __init__(self, scenario, transport="tcp", workdir=None, args=(), cert=None, key=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="kiv_sim_")
        self.scenario_path = os.path.join(self.dir, "scenario.json")
        with open(self.scenario_path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        self.record_path = os.path.join(self.dir, "record.txt")
        cmd = [sys.executable, env_path("KIV_TERMINAL_SIM"), "--transport", transport,
               "--scenario", self.scenario_path, "--record", self.record_path,
               "--wire", os.path.join(self.dir, "wire.txt")]
        if cert:
            cmd += ["--cert", cert, "--key", key]
        cmd += list(args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        line = self.proc.stdout.readline().decode().strip()
        if not line:
            raise AssertionError("terminal simulator did not start")
        self.address = line  # a port, or the pty's path

    def records(self):
        try:
            with open(self.record_path, encoding="ascii") as f:
                return [line.rstrip("\n") for line in f]
        except OSError:
            return []

    def received(self):
        """Messages the terminal received and acknowledged."""
        return [bytes.fromhex(r[4:]) for r in self.records() if r.startswith("msg ")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on (the OS picked it and let it go)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_server_cert(directory):
    """A server certificate for 127.0.0.1 signed by the test CA of the built-in CA set."""
    ca_dir = env_path("KIV_TEST_CA_DIR")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr,
                    "-CA", os.path.join(ca_dir, "kiv_test_ca.pem"),
                    "-CAkey", os.path.join(ca_dir, "kiv_test_ca.key"),
                    "-set_serial", str(int(time.time() * 1000) % 2000000000),
                    "-days", "2", "-extfile", ext, "-out", cert],
                   check=True, capture_output=True)
    return cert, key
