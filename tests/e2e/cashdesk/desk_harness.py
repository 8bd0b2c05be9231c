"""Harness of the cash-desk end-to-end tests: an installed home, a cash-desk application in C
that loads libkiv_vs with dlopen, and the terminal behind the proxy.

The home is laid out as the system installs it: <home>/bin/ holds copies of libkiv_vs.so,
kiv_dt and kiv_vm (RPATH $ORIGIN), and <home>/ the configuration (veltamgl.cfg, eftpos.cfg).
kiv_vm is either the real proxy talking to tests/peers/terminal_sim.py over TCP on loopback
("real"), or tests/peers/proxy_standin.py answering by itself ("standin"). A Terminal object
hides the difference for the usual cases: it is told, per request work id, which answers the
terminal gives.

Environment (set by CMake): KIV_VS_LIB, KIV_DT, KIV_CASHDESK_APP, KIV_CASHDESK_LINKED (the
same desk linked against the library), KIV_STANDIN, and for the real proxy KIV_VM and
KIV_TERMINAL_SIM; KIV_PROXY_KIND is "standin" or "real"; for the updater stand-in KIV_UPDATER.
Written independently of the C++ code.
"""

import errno
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
from proxy_standin import lock_held  # noqa: E402  (flock, as the system takes its locks)
from eftp_wire import UNKNOWN_TID, encode_length, message  # noqa: E402,F401

ESC = "\x1b"


def env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("environment variable %s is not set" % name)
    return value


def proxy_kind():
    return os.environ.get("KIV_PROXY_KIND", "standin")


def wait_until(condition, timeout=120.0):
    """Polls condition every 10 ms until it holds or timeout seconds passed; its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


def private_tmpfs(path, options):
    """Mounts a tmpfs with the given options ("size=1m") on the directory path, in a mount
    namespace of this process's own, which every process it starts afterwards shares; nothing
    outside sees it, and it goes with the process. False when that cannot be done (not root).
    """
    import ctypes
    clone_newns = 0x00020000
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(clone_newns) != 0:
            return False
    except (OSError, AttributeError):
        return False
    for args in (["mount", "--make-rprivate", "/"],
                 ["mount", "-t", "tmpfs", "-o", options, "tmpfs", path]):
        try:
            if subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
                return False
        except OSError:
            return False
    return True


def fill_up(path):
    """Fills the file system of the directory path with one file until no byte more fits."""
    block = b"\0" * 65536
    with open(os.path.join(path, "filler"), "wb", buffering=0) as f:
        for size in (65536, 4096, 1):
            try:
                while True:
                    f.write(block[:size])
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on (the OS picked it and let it go)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def running(program):
    """Process ids of the live processes whose command line starts program, run directly or
    by its interpreter (the stand-in): a proxy that has ended is not among them, even before
    its parent reaps it (a zombie's command line is empty and its descriptors are closed)."""
    want = os.fsencode(program)
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if want in args[:2]:
            pids.append(int(name))
    return pids


def flock_waiters(path):
    """Process ids waiting in flock(2) for the file at path (the kernel's /proc/locks)."""
    try:
        inode = os.stat(path).st_ino
        with open("/proc/locks") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    pids = []
    for line in lines:
        fields = line.split()
        # "<n>: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>"
        if len(fields) >= 7 and fields[1] == "->" and fields[2] == "FLOCK":
            if fields[6].rsplit(":", 1)[-1] == str(inode):
                pids.append(int(fields[5]))
    return pids


# ---------------------------------------------------------------------------- messages

def msg(wid, tid, data=b""):
    """An EFTP message: two characters of work id, ten of terminal id, length, data."""
    return message(wid, tid, data)


def result_data(pex="4111111111111111=2512", code="00", text="APPROVED"):
    """The data of an authorisation result "60" with a card number and expiry."""
    return ("0" + "000000000100" + "643" + "20261214093000" + "000000000000001" +
            "123456789012" + code + "ABC123" + ESC + pex + ESC + "VISA" + ESC + text + ESC)


def standin_events(home_dir):
    """The stand-in's log in a home directory, one dict per line."""
    try:
        with open(os.path.join(home_dir, "standin.log"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


# ---------------------------------------------------------------------------- the home

class Home:
    def __init__(self, kind):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="kiv_desk_e2e_")
        self.bin = os.path.join(self.dir, "bin")
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.bin)
        os.mkdir(self.work)
        shutil.copy2(env("KIV_VS_LIB"), os.path.join(self.bin, "libkiv_vs.so"))
        shutil.copy2(env("KIV_DT"), os.path.join(self.bin, "kiv_dt"))
        proxy = os.path.join(self.bin, "kiv_vm")
        if kind == "real":
            shutil.copy2(env("KIV_VM"), proxy)
        else:
            # The stand-in, run by this interpreter directly (no launcher shim on the path).
            with open(env("KIV_STANDIN"), encoding="utf-8") as f:
                lines = f.read().split("\n", 1)
            with open(proxy, "w", encoding="utf-8") as f:
                f.write("#!" + sys.executable + "\n" + lines[1])
            os.chmod(proxy, 0o755)
            # The peers' wire module, which the stand-in imports from its own directory.
            shutil.copy2(os.path.join(os.path.dirname(env("KIV_STANDIN")), "eftp_wire.py"), self.bin)
        self.sections = {
            "ENV": {"LOGFILE": self.path("kiv_comm.log"), "LOGLEVEL": "H"},
            "TILL": {},
            "AUTH": {"TYPE": "IP", "ADDR": "127.0.0.1:9"},
            "FT": {"TYPE": "IP", "ADDR": "127.0.0.1:9"},
            "PROXY": {"TYPE": "IP", "ADDR": "127.0.0.1:9"},
        }
        self.pauses({})
        self.write_cfg()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def set(self, section, key, value):
        self.sections.setdefault(section, {})[key] = value
        self.write_cfg()

    def write_cfg(self):
        with open(self.path("veltamgl.cfg"), "w", encoding="latin-1") as f:
            for name, values in self.sections.items():
                f.write("[%s]\n" % name)
                for key, value in values.items():
                    f.write("%s=%s\n" % (key, value))

    def pauses(self, values):
        """eftpos.cfg: no pause unless a test sets one."""
        common = {"DefaultOkTimeout": 0, "DefaultNOkTimeout": 0,
                  "TimeoutAfter-30-Ok": 0, "TimeoutAfter-30-NOk": 0}
        common.update(values)
        with open(self.path("eftpos.cfg"), "w") as f:
            f.write("[COMMON]\n")
            for key, value in common.items():
                f.write("%s=%s\n" % (key, value))

    def read(self, name, default=""):
        try:
            with open(self.path(name), encoding="latin-1") as f:
                return f.read()
        except OSError:
            return default

    def log_text(self):
        return self.read("kiv_comm.log")

    def lock_files(self):
        """The launcher's and the terminals' lock files in the home. The log's own lock file,
        taken for a moment by every line any process writes, is not one of them."""
        log_lock = os.path.basename(self.sections["ENV"]["LOGFILE"]) + ".lck"
        return sorted(n for n in os.listdir(self.dir) if n.endswith(".lck") and n != log_lock)

    def give_to(self, uid, gid):
        """Makes the home and all it holds the user's, as an installation for a till that runs
        under a user of its own."""
        for root, dirs, files in os.walk(self.dir):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, uid, gid)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------------------- updater

def update_list(directory):
    """The update list verslist.upd of a download directory: {section: {key: value}}, names
    in upper case as the system compares them without regard to case."""
    sections, current = {}, None
    try:
        with open(os.path.join(directory, "verslist.upd"), encoding="latin-1") as f:
            lines = f.read().splitlines()
    except OSError:
        return sections
    for line in lines:
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1].strip().upper(), {})
        elif current is not None and "=" in line and not line.startswith(";"):
            key, _, value = line.partition("=")
            current[key.strip().upper()] = value.strip()
    return sections


class Updater:
    """The updater stand-in (KIV_UPDATER) of a home: put in the library's directory as
    bin/kiv_vu, run by this interpreter directly. Its faults go to <home>/updater.json, its
    log is <home>/updater.log."""

    def __init__(self, home):
        self.home = home
        self.path = os.path.join(home.bin, "kiv_vu")
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(self.program())
        os.chmod(self.path, 0o755)

    @staticmethod
    def program(marker=""):
        """The stand-in's text with this interpreter in its first line; a marker (a comment
        line) tells a new updater from the one it replaces."""
        with open(env("KIV_UPDATER"), encoding="utf-8") as f:
            lines = f.read().split("\n", 1)
        head = "#!" + sys.executable + "\n"
        if marker:
            head += "# " + marker + "\n"
        return head + lines[1]

    def make_package(self, out, files, new_updater=None):
        """Writes the stand-in's package out: files {name: text} to install, and with
        new_updater (a program text) a new updater as BIN/kiv_vu."""
        args = [sys.executable, env("KIV_UPDATER"), "--make-package", out]
        for name, text in files.items():
            args += ["--file", "%s=%s" % (name, text)]
        with tempfile.TemporaryDirectory() as tmp:
            if new_updater is not None:
                program = os.path.join(tmp, "kiv_vu")
                with open(program, "w", encoding="utf-8") as f:
                    f.write(new_updater)
                args += ["--updater", program]
            subprocess.run(args, check=True)

    def faults(self, faults):
        with open(self.home.path("updater.json"), "w") as f:
            json.dump(faults, f)

    def events(self):
        try:
            with open(self.home.path("updater.log"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def recorded_calls(self, since=0):
        """The kinds of the calls the stand-in recorded itself, in order, from its event
        number since (a count of events() taken earlier) on."""
        return [e["call"] for e in self.events()[since:] if "argv" in e]

    def calls(self):
        """The kinds of the calls made so far, in order: "unpack", "check", "install".

        A call the library ends at its time limit may be ended before the stand-in has run
        its first line (its interpreter still starting on a loaded machine): it leaves no
        record of its own, only the library's log lines "Ended after its time limit ...:
        <command>" and "System: <command> <Er: ...>" (or "New updater: ..."). Such a call
        counts all the same, in its place: the library runs one call at a time and logs each
        after it, so its lines and the stand-in's records come in the same order."""
        recorded = [e for e in self.events() if "argv" in e]
        kinds, i = [], 0
        for args, ended in self._library_calls():
            if i < len(recorded) and recorded[i]["argv"][1:] == args:
                kinds.append(recorded[i]["call"])
                i += 1
            elif ended:
                kinds.append(self._kind(args))
        return kinds + [e["call"] for e in recorded[i:]]

    def _library_calls(self):
        """(arguments, ended at the limit) of every updater call the library's log names."""
        calls, ended = [], None
        for line in self.home.log_text().splitlines():
            _, found, rest = line.partition("[VeltaS] ")
            if not found:
                continue
            match = re.match(r"Ended after its time limit of \d+ ms: (.*)$", rest)
            if match:
                ended = match.group(1)
                continue
            match = re.match(r"(?:System|New updater): (.*) <Er: -?\d+>$", rest)
            if match:
                command = match.group(1)
                calls.append((self._arguments(command), command == ended))
                ended = None
        return calls

    @staticmethod
    def _arguments(command):
        """The arguments of a command as the library logs it: the program, then each
        argument in double quotes."""
        return re.findall(r' "([^"]*)"', command)

    def _kind(self, args):
        # As the stand-in tells its calls: the installation is given the home last.
        if not args:
            return "check"
        home = os.path.join(self.home.dir, "")
        return "install" if os.path.join(args[-1], "") == home else "unpack"

    def installed(self):
        """The files the installer process put into the home, once it has released the lock
        (None until then)."""
        done = [e for e in self.events() if e.get("event") == "installed"]
        released = [e for e in self.events() if e.get("event") == "released"]
        return done[-1]["files"] if done and released else None


# ---------------------------------------------------------------------------- terminal

class Terminal:
    """What stands behind the proxy: the simulator (real proxy) or the stand-in's script."""

    def __init__(self, home):
        self.home = home
        self.scripts = {}
        self.faults = []
        self.interrupts = []
        self.sims = []

    def answers(self, wid, answers, closing="#0"):
        """Answers the terminal gives to a request with work id wid: (wid, data) pairs. The
        stand-in then ends with closing, as the real proxy does by its state table."""
        self.scripts[wid] = {"answers": list(answers), "closing": closing}

    def raw(self, wid, sim_steps, standin_steps=None):
        """Steps of either peer, for behaviour that differs between them; the stand-in's
        steps follow its "HELLO" and the first request (None: no script of its own)."""
        self.scripts[wid] = {"sim": sim_steps, "standin": standin_steps}

    def start(self, tids=("0001234567",)):
        if self.home.kind == "real":
            self._start_simulators(tids)
        else:
            by_wid = {}
            for wid, s in self.scripts.items():
                if "sim" in s:
                    if s["standin"] is not None:
                        by_wid[wid] = s["standin"]
                else:
                    steps = [{"send": {"wid": w, "data": d}} for w, d in s["answers"]]
                    by_wid[wid] = steps + [{"close": s["closing"]}]
            with open(self.home.path("standin.json"), "w") as f:
                json.dump({"by_wid": by_wid}, f)

    def _start_simulators(self, tids):
        scripts = {}
        for wid, s in self.scripts.items():
            if "sim" in s:
                scripts[wid] = s["sim"]
            else:
                scripts[wid] = [{"send": w, "data": d} for w, d in s["answers"]]
        scenario = self.home.path("sim.json")
        with open(scenario, "w") as f:
            json.dump({"scripts": scripts, "interrupt": self.interrupts}, f)
        for n, tid in enumerate(tids):
            record = self.home.path("sim%d.record" % n)
            args = [sys.executable, env("KIV_TERMINAL_SIM"), "--scenario", scenario,
                    "--record", record, "--turnaround-ms", "20"]
            for fault in self.faults:
                args += ["--fault", fault]
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                    text=True)
            port = int(proc.stdout.readline().strip())
            self.sims.append((proc, record))
            # Each terminal id reaches its own simulator through the till's own file.
            cid = tid.lstrip("0") or "0"
            with open(self.home.path(cid + ".cfg"), "w") as f:
                f.write("[PROXY]\nTYPE=IP\nADDR=127.0.0.1:%d\n" % port)

    def received(self, n=0):
        """Messages the terminal received (simulator record, or stand-in log)."""
        out = []
        if self.home.kind == "real":
            with open(self.sims[n][1]) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2 and parts[0] == "msg":
                        out.append(bytes.fromhex(parts[1]))
        else:
            for line in self.home.read("standin.log").splitlines():
                event = json.loads(line)
                if event["event"] == "block":
                    out.append(bytes.fromhex(event["hex"]))
        return out

    def stop(self):
        for proc, _ in self.sims:
            os.kill(proc.pid, signal.SIGTERM)
            proc.wait(timeout=30)
            proc.stdout.close()
        self.sims = []


# ---------------------------------------------------------------------------- cash desk

class Result:
    def __init__(self, line):
        fields = dict(part.split("=", 1) for part in line.split())
        self.ret = int(fields["ret"])
        self.out = b"" if fields["out"] == "-" else bytes.fromhex(fields["out"])
        self.idle = int(fields.get("idle", "0"))
        self.inner = int(fields["inner"]) if "inner" in fields else None

    def __repr__(self):
        return "Result(ret=%d, out=%r, inner=%r)" % (self.ret, self.out, self.inner)


# The exit status a sanitizer build of the cash desk gives when its checks at exit (the leak
# check) find something: apart from the application's own statuses.
SANITIZER_FOUND = 23


# A cash desk's standard output that is closed when it starts (and so when it loads the
# library).
CLOSED = "closed"


class Desk:
    """One cash-desk process: the C application, driven line by line.

    stdout: the desk's own standard output, as a till has one (a journal): a descriptor, or
    CLOSED. The replies then come through a pipe of their own, and the desk prints each
    result to its standard output with stdio, fully buffered and never flushed. None: its
    standard output is the pipe of the replies.
    user: (uid, gid) the desk runs as, as a supervisor starts a till under a user of its own;
    the home must be that user's (Home.give_to).
    linked: the desk linked against the library (run from the home's bin/, beside the copy it
    loads before its main) instead of the one that loads it with dlopen.
    replies_on_stderr: with a standard output of its own, the replies come through the desk's
    standard error, which it never closes, for a desk that closes its descriptors from 3 up
    (command "closefrom"); kiv_vm inherits it, as any desk's, and writes nothing there.
    close_fds: the desk closes descriptors 3 to 1023 first thing in its main; hold_fds: then it
    opens that many (3 up) and keeps them, before it loads the library unless linked. Either
    one has the replies come through standard error."""

    # True: each do() makes its eftp_do call on a thread of the desk's own that then ends
    # (command "thread"), as a desk that hands its work to threads that come and go.
    calls_on_threads = False

    def __init__(self, home, extra_env=None, stdout=None, user=None, linked=False,
                 replies_on_stderr=False, close_fds=False, hold_fds=0):
        run_env = dict(os.environ)
        if extra_env:
            run_env.update(extra_env)
        run_env["ASAN_OPTIONS"] = ":".join(
            filter(None, [run_env.get("ASAN_OPTIONS"), "exitcode=%d" % SANITIZER_FOUND]))
        program = env("KIV_CASHDESK_APP")
        options = {}
        if user is not None:
            # Run from the home, which that user can reach whatever the build tree's rights.
            program = os.path.join(home.bin, "cashdesk_app")
            shutil.copy2(env("KIV_CASHDESK_APP"), program)
            options.update(user=user[0], group=user[1], extra_groups=[])
        if linked:
            # RPATH $ORIGIN: beside the home's copy of the library.
            program = os.path.join(home.bin, "cashdesk_linked")
            if not os.path.exists(program):
                shutil.copy2(env("KIV_CASHDESK_LINKED"), program)
        args = [program, os.path.join(home.bin, "libkiv_vs.so")]
        if close_fds:
            args.append("--close-fds")
        if hold_fds:
            args += ["--hold-fds", str(hold_fds)]
        replies_on_stderr = replies_on_stderr or close_fds or hold_fds > 0
        replies_w = None
        if stdout is None:
            options["stdout"] = subprocess.PIPE
        else:
            replies_r, replies_w = os.pipe()
            if replies_on_stderr:
                args += ["--replies-fd", "2"]
                options["stderr"] = replies_w
            else:
                args += ["--replies-fd", str(replies_w)]
                options["pass_fds"] = (replies_w,)
            if stdout == CLOSED:
                options["stdout"] = subprocess.DEVNULL
                options["preexec_fn"] = lambda: os.close(1)
            else:
                options["stdout"] = stdout
        try:
            self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, text=True, cwd=home.work,
                                         env=run_env, **options)
        finally:
            if replies_w is not None:
                os.close(replies_w)
        self.out = self.proc.stdout if stdout is None else os.fdopen(replies_r, "r")

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def replied_within(self, seconds):
        ready, _, _ = select.select([self.out], [], [], seconds)
        return bool(ready)

    def command(self, line, timeout=120):
        self.send(line)
        return self.reply(line, timeout)

    def reply(self, line="", timeout=120):
        ready, _, _ = select.select([self.out], [], [], timeout)
        if not ready:
            raise AssertionError("no answer to %r within %d s" % (line, timeout))
        reply = self.out.readline().strip()
        if not reply:
            # Its replies ended with it: the status tells how (a signal as a negative number).
            try:
                status = self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                status = None
            raise AssertionError("cash desk ended on %r (status %r)" % (line, status))
        return reply

    def create(self, path="some.cfg"):
        return self.command("create " + path if path else "create")

    @staticmethod
    def do_line(request=None, buf=True, idle=None, reenter=False):
        line = "do %s %s" % (request.hex() if request is not None else "-",
                             "buf" if buf else "nobuf")
        if idle is not None:
            line += " idle=%d" % idle
        if reenter:
            line += " reenter"
        return line

    def do(self, request=None, buf=True, idle=None, reenter=False):
        line = self.do_line(request, buf, idle, reenter)
        return Result(self.command("thread " + line if self.calls_on_threads else line))

    def descriptors(self):
        """The desk's open descriptors now: {number: what it names}."""
        names = {}
        fd_dir = "/proc/%d/fd" % self.proc.pid
        for name in os.listdir(fd_dir):
            try:
                names[int(name)] = os.readlink(os.path.join(fd_dir, name))
            except FileNotFoundError:  # closed meanwhile
                pass
        return names

    def bad(self, kind):
        return Result(self.command("bad " + kind))

    def destroy(self):
        return self.command("destroy")

    def sigchld(self, disposition):
        """Sets the desk's SIGCHLD disposition as daemons do: "ignore" (SIG_IGN), "nocldwait"
        (SA_NOCLDWAIT), "waitreap" (a handler that reaps with a blocking wait()) or
        "default"."""
        return self.command("sigchld " + disposition)

    def kill(self):
        """Ends the cash desk at once (SIGKILL): it releases nothing itself."""
        self.proc.kill()
        self.proc.wait(timeout=120)

    def close(self):
        """Ends the cash desk as it ends itself: it unloads the library and exits. A sanitizer
        build's leak check runs then, and memory that unloading the library lost fails the
        test."""
        orderly = self.proc.poll() is None
        if orderly:
            self.proc.stdin.close()
            self.proc.wait(timeout=120)
        else:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        self.out.close()
        if orderly and self.proc.returncode == SANITIZER_FOUND:
            raise AssertionError("the cash desk lost memory (see LeakSanitizer's report above)")


def close_desks(desks):
    """Closes every desk, then raises the first failure: one desk's failure leaves the others
    (and the caller's own cleaning up, in a finally) to be done all the same."""
    failure = None
    for desk in desks:
        try:
            desk.close()
        except AssertionError as e:
            failure = failure or e
    if failure is not None:
        raise failure


class OutputReader:
    """Reads what a desk writes to a descriptor (a pipe's read end, a pty's master side) in a
    thread of its own and keeps it, as a journal's collector or a terminal's screen does, until
    end of file (for a pty: no process holds its other side any more) or close(). pause()
    stops reading until resume(); the descriptor is the reader's, closed by close()."""

    def __init__(self, fd):
        self.fd = fd
        self._data = bytearray()
        self._paused = False
        self._stop = False
        # Held for each read, so that none follows a pause().
        self._turn = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            if self._paused or not select.select([self.fd], [], [], 0.05)[0]:
                if self._paused:
                    time.sleep(0.05)
                continue
            with self._turn:
                if self._paused:
                    continue
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:  # EIO: a pty whose other side every process has closed
                    chunk = b""
                if not chunk:
                    return
                self._data.extend(chunk)

    def data(self):
        with self._turn:
            return bytes(self._data)

    def pause(self):
        with self._turn:
            self._paused = True

    def resume(self):
        with self._turn:
            self._paused = False

    def ended(self):
        return not self._thread.is_alive()

    def close(self):
        self._stop = True
        self._thread.join(timeout=60)
        os.close(self.fd)


class RealDeskCase(unittest.TestCase):
    """A test case with a home whose kiv_vm is the real proxy, its terminal (self.term) and
    the desks it starts (self.desks); cleaned up in that order's reverse after each test."""

    # The SIGCHLD disposition of the desks new_desk starts (see Desk.sigchld); None: as a
    # plain C program has it.
    SIGCHLD = None

    def setUp(self):
        self.home = Home("real")
        self.addCleanup(self.home.remove)
        self.term = Terminal(self.home)
        self.addCleanup(self.term.stop)
        self.desks = []
        self.addCleanup(close_desks, self.desks)

    def usual_answers(self):
        """The terminal answers a login with "31", a sale with "50", the approved "60" and
        the slip's last line."""
        self.term.answers("30", [("31", "")])
        self.term.answers("10", [("50", ""), ("60", result_data()), ("32", "1THANK YOU")])

    def run_usual(self, desk, requests):
        """Runs each request (a login or a sale, answered as usual_answers says) to its end (9)
        and checks its answers; (the longest call, the longest operation) in seconds."""
        longest_call = longest_operation = 0.0
        for request in requests:
            tid = request[2:12].decode()
            answers = []
            operation_started = time.monotonic()
            while True:
                started = time.monotonic()
                r = desk.do(request if not answers else None)
                longest_call = max(longest_call, time.monotonic() - started)
                if r.ret != 0:
                    break
                answers.append(r.out)
            longest_operation = max(longest_operation, time.monotonic() - operation_started)
            self.assertEqual(r.ret, 9, answers)
            # A failure's "5X" is left in the buffer: it says why.
            last = "the operation's last answer: %r" % r.out
            if request[:2] == b"30":
                self.assertEqual(answers, [msg("31", tid)], last)
            else:
                self.assertEqual(answers, [msg("50", tid), msg("60", tid, result_data()),
                                           msg("32", tid, "1THANK YOU")], last)
        return longest_call, longest_operation

    def held_sale(self, holds=0):
        """The terminal answers a sale with "50" (and that many holds "55"), then with the
        approved "60" and the slip's last line once the file self.go is in the home
        (let_held_sale_end)."""
        self.go = self.home.path("go")
        self.term.raw("10", [{"send": "50"}] + [{"send": "55"}] * holds +
                            [{"wait_file": self.go, "timeout_ms": 600000},
                             {"send": "60", "data": result_data()},
                             {"send": "32", "data": "1THANK YOU"}])

    def let_held_sale_end(self, desk, tid="0001234567"):
        """Lets the held sale go on; the desk takes its answers to the end (9), destroys its
        session and ends by itself, leaving no lock file."""
        with open(self.go, "w"):
            pass
        r = desk.do()
        self.assertEqual((r.ret, r.out), (0, msg("60", tid, result_data())), "the approved result")
        r = desk.do()
        self.assertEqual((r.ret, r.out), (0, msg("32", tid, "1THANK YOU")))
        self.assertEqual(desk.do().ret, 9)
        self.end_desk(desk)
        self.assertEqual(self.home.lock_files(), [])

    def end_desk(self, desk):
        """Destroys the desk's session; the desk then ends by itself (unloading the library)."""
        self.assertEqual(desk.destroy(), "destroyed")
        self.desks.remove(desk)
        desk.close()
        self.assertEqual(desk.proc.returncode, 0, "the cash desk ended by itself")

    def new_desk(self, **options):
        """A desk (Desk's options) with its session created, and with the case's SIGCHLD
        disposition."""
        desk = Desk(self.home, **options)
        self.desks.append(desk)
        self.assertEqual(desk.create(), "create ok")
        if self.SIGCHLD is not None:
            self.assertEqual(desk.sigchld(self.SIGCHLD), "sigchld set")
        return desk
