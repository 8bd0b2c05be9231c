#!/usr/bin/env python3
"""Stand-in for the updater kiv_vu, the program the cash-desk library runs to install an update
package. The real updater is a platform program that is not on this machine.

Written independently of the C++ code, from what the library expects of the updater:

    kiv_vu <package> <work dir>   unpacks the package into the work directory; exit 2
    kiv_vu                        (no argument) the trial run of a new updater; exit 0
    kiv_vu <work dir> <home>      starts the installation; exit 3, with an installer process
                                  holding <home>updtlock.lck while it installs

The package format is this stand-in's own: a zip archive. An entry "BIN/kiv_vu" is a new
updater, which the library tries and then puts in place of the old one. Unpacking refuses an
archive with an entry that would land outside the work directory (an absolute name, "..", a
symbolic link) and anything that is not a zip archive: exit 1.

Installation: the process that exits 3 first starts an installer process and waits until that
one holds <home>updtlock.lck (flock, exclusive; the file holds "<pid>\\r\\n<descriptor>", the
system's lock-file format). The installer copies every file of the work directory except those
under BIN/ into <home> (directories made as needed, files replaced), empties and removes the
work directory, then releases the lock (the file is removed while still locked, then
unlocked) and ends; before that, it keeps the lock while <home>mainlock.lck is held (the
launcher that handed over holds it until it has seen the installer take updtlock.lck), so
that even a quick installation is seen, unless told to be brief. Its standard streams are
/dev/null: it keeps nothing of its caller open.

Which call is which: no argument is the trial run; two arguments whose first names a directory
are the installation; two arguments otherwise are the unpacking. Anything else: exit 64.

Home: the parent of the program's directory; for a new updater still in
<home>UPDATE_T/BIN/, the parent of UPDATE_T/.

Faults on command, from <home>/updater.json (absent: no fault):
    {"unpack": F, "check": F, "install": F, "hold_file": NAME}
where F, for every call of that kind, or a list [F0, F1, ...] for its first calls in order
(later calls and null entries behave normally), is one of
    {"exit": N}         exit with status N at once
    {"crash": true}     end by SIGKILL at once
    {"hang": true}      sleep (at most 600 s), doing nothing
    {"sleep_ms": N}     wait N ms, then behave normally
    {"no_lock": true}   (install) exit 3 without starting an installer
    {"exit_early": true, "lock_delay_ms": N}
                        (install) exit 3 at once; the installer takes the lock N ms later
    {"brief": true}     (install) the installer lets the lock go as soon as it has installed,
                        whether or not mainlock.lck is held (combines with the others)
    {"answer_after_release": true}
                        (install) brief, and the call exits 3 only once the installer has
                        installed and let the lock go: the lock is never held after the answer
and "hold_file" makes the installer keep the lock, after copying, until <home>/NAME exists
(at most 120 s). Calls are counted per kind across processes in <home>/updater.count.

Log <home>/updater.log, one JSON object per line, flushed at once:
    {"call": "unpack"|"check"|"install", "n": i, "pid": P, "argv": [...], "t": seconds}
    {"call": ..., "n": i, "pid": P, "exit": N}           just before a normal exit
    {"call": "installer", "pid": P, "event": "locked"|"installed"|"released",
     "files": [...] (installed)}

Tool for tests (no installation involved):
    updater_standin.py --make-package OUT [--file NAME=TEXT]... [--updater PATH]
                                          [--entry NAME=TEXT]
writes the zip archive OUT; --updater adds the file PATH as BIN/kiv_vu; --entry adds an entry
under exactly the given name (for hostile archives). Exit 0, or 2 on a bad command line.
"""

import fcntl
import json
import os
import select
import shutil
import signal
import stat
import sys
import time
import zipfile

LOCK_NAME = "updtlock.lck"
MAIN_LOCK_NAME = "mainlock.lck"
HOLD_LIMIT_S = 120
HANG_LIMIT_S = 600
LOCK_WAIT_S = 60


def home_of(argv0):
    own = os.path.dirname(os.path.abspath(argv0))
    parent = os.path.dirname(own)
    if os.path.basename(own) == "BIN" and os.path.basename(parent) == "UPDATE_T":
        return os.path.dirname(parent)
    return parent


class Log:
    def __init__(self, home):
        self.path = os.path.join(home, "updater.log")

    def write(self, **fields):
        fields.setdefault("t", time.time())
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(fields) + "\n")


def next_call(home, kind):
    """The number of earlier calls of this kind (all processes), counting this one in."""
    path = os.path.join(home, "updater.count")
    with open(path, "a+", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        text = f.read().strip()
        counts = json.loads(text) if text else {}
        n = counts.get(kind, 0)
        counts[kind] = n + 1
        f.seek(0)
        f.truncate()
        f.write(json.dumps(counts))
    return n


def control(home):
    try:
        with open(os.path.join(home, "updater.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def fault_for(ctl, kind, n):
    f = ctl.get(kind)
    if isinstance(f, list):
        return f[n] if n < len(f) and f[n] else {}
    return f or {}


def crash():
    os.kill(os.getpid(), signal.SIGKILL)


def hang():
    time.sleep(HANG_LIMIT_S)


# ---------------------------------------------------------------------------- unpacking

def safe_member(name, info):
    """True when the entry may be written below the work directory."""
    if not name or name.startswith("/") or "\\" in name:
        return False
    parts = [p for p in name.split("/") if p not in ("", ".")]
    if not parts or ".." in parts:
        return False
    mode = (info.external_attr >> 16) & 0o170000
    return mode in (0, stat.S_IFREG, stat.S_IFDIR)


def unpack(package, work):
    """0 when every entry went below work; 1 when the package is refused."""
    try:
        with zipfile.ZipFile(package) as z:
            infos = z.infolist()
            if not all(safe_member(i.filename, i) for i in infos):
                return 1
            for info in infos:
                target = os.path.join(work, *[p for p in info.filename.split("/") if p])
                if info.is_dir():
                    os.makedirs(target, exist_ok=True)
                    continue
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with z.open(info) as src, open(target, "wb") as dst:
                    shutil.copyfileobj(src, dst)
    except (zipfile.BadZipFile, OSError, ValueError):
        return 1
    return 0


# ---------------------------------------------------------------------------- installation

def take_lock(path):
    """Holds the lock file at path as the system does; returns the descriptor."""
    while True:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o660)
        fcntl.flock(fd, fcntl.LOCK_EX)
        held = os.fstat(fd)
        try:
            named = os.lstat(path)
        except FileNotFoundError:
            named = None
        if named is not None and (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino):
            os.ftruncate(fd, 0)
            os.pwrite(fd, ("%d\r\n%d" % (os.getpid(), fd)).encode("ascii"), 0)
            return fd
        os.close(fd)


def lock_held(path):
    """True when someone holds an exclusive lock on the file at path."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def release_lock(path, fd):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    os.close(fd)


def install_files(work, home):
    done = []
    for top, dirs, files in os.walk(work):
        rel_top = os.path.relpath(top, work)
        if rel_top == "BIN" or rel_top.startswith("BIN" + os.sep):
            continue
        for name in sorted(files):
            rel = os.path.normpath(os.path.join(rel_top, name))
            target = os.path.join(home, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            tmp = target + ".vu-tmp"
            shutil.copyfile(os.path.join(top, name), tmp)
            os.replace(tmp, target)
            done.append(rel)
    return sorted(done)


def installer(work, home, ctl, log, ready_w, delay_ms, brief, after_release):
    """The installer process: never returns."""
    try:
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.close(null)
        keep = ready_w if ready_w is not None else 2
        os.closerange(3, keep)
        os.closerange(max(keep + 1, 3), os.sysconf("SC_OPEN_MAX"))
        lock_path = os.path.join(home, LOCK_NAME)
        time.sleep(delay_ms / 1000.0)
        fd = take_lock(lock_path)
        log.write(call="installer", pid=os.getpid(), event="locked")
        if ready_w is not None and not after_release:
            os.write(ready_w, b"L")
            os.close(ready_w)
            ready_w = None
        files = install_files(work, home)
        shutil.rmtree(work, ignore_errors=True)
        log.write(call="installer", pid=os.getpid(), event="installed", files=files)
        hold = ctl.get("hold_file")
        deadline = time.monotonic() + HOLD_LIMIT_S
        if hold:
            while not os.path.exists(os.path.join(home, hold)) and time.monotonic() < deadline:
                time.sleep(0.01)
        # The launcher that handed the installation over holds mainlock.lck until it has seen
        # this process hold updtlock.lck: a quick installation keeps the lock until then.
        main_path = os.path.join(home, MAIN_LOCK_NAME)
        while not brief and lock_held(main_path) and time.monotonic() < deadline:
            time.sleep(0.01)
        release_lock(lock_path, fd)
        log.write(call="installer", pid=os.getpid(), event="released")
        if ready_w is not None:
            # Told to answer only now: the lock has come and gone already.
            os.write(ready_w, b"L")
            os.close(ready_w)
    finally:
        os._exit(0)


def start_installer(work, home, ctl, log, wait_for_lock, delay_ms, brief=False,
                    after_release=False):
    """Starts the installer; with wait_for_lock returns once it holds the lock (after_release:
    once it has installed and let it go) (True), or False when that did not come within
    LOCK_WAIT_S."""
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready_r)
        # A process of its own: the caller's group may be ended once this call has answered.
        os.setsid()
        if os.fork() != 0:
            os._exit(0)
        installer(work, home, ctl, log, ready_w if wait_for_lock else None, delay_ms,
                  brief or after_release, after_release)
    os.close(ready_w)
    os.waitpid(pid, 0)
    ok = True
    if wait_for_lock:
        ready, _, _ = select.select([ready_r], [], [], LOCK_WAIT_S)
        ok = bool(ready) and os.read(ready_r, 1) == b"L"
    os.close(ready_r)
    return ok


# ---------------------------------------------------------------------------- main

def kind_of(args):
    if not args:
        return "check"
    if len(args) == 2:
        return "install" if os.path.isdir(args[0]) else "unpack"
    return None


def run(argv):
    home = home_of(argv[0])
    args = argv[1:]
    kind = kind_of(args)
    if kind is None:
        return 64
    log = Log(home)
    ctl = control(home)
    n = next_call(home, kind)
    log.write(call=kind, n=n, pid=os.getpid(), argv=argv)
    fault = fault_for(ctl, kind, n)

    def finish(code):
        log.write(call=kind, n=n, pid=os.getpid(), exit=code)
        return code

    if fault.get("crash"):
        crash()
    if fault.get("hang"):
        hang()
        return 1
    if "exit" in fault:
        return finish(int(fault["exit"]))
    if fault.get("sleep_ms"):
        time.sleep(int(fault["sleep_ms"]) / 1000.0)

    if kind == "check":
        return finish(0)
    if kind == "unpack":
        package, work = args
        if not os.path.isdir(work):
            return finish(1)
        return finish(2 if unpack(package, work) == 0 else 1)
    work, home_arg = args
    if not os.path.isdir(home_arg):
        return finish(1)
    if fault.get("no_lock"):
        return finish(3)
    after_release = bool(fault.get("answer_after_release"))
    if not start_installer(work, home_arg, ctl, log, not fault.get("exit_early"),
                           int(fault.get("lock_delay_ms", 0)), bool(fault.get("brief")),
                           after_release):
        return finish(1)
    return finish(3)


def make_package(args):
    if not args:
        return 2
    out = args[0]
    entries = []
    rest = args[1:]
    while rest:
        if len(rest) < 2 or rest[0] not in ("--file", "--updater", "--entry"):
            return 2
        opt, value = rest[0], rest[1]
        rest = rest[2:]
        if opt == "--updater":
            with open(value, "rb") as f:
                entries.append(("BIN/kiv_vu", f.read()))
        else:
            if "=" not in value:
                return 2
            name, text = value.split("=", 1)
            entries.append((name, text.encode("utf-8")))
    with zipfile.ZipFile(out, "w") as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name)
            info.external_attr = (stat.S_IFREG | 0o644) << 16
            z.writestr(info, data)
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--make-package":
        sys.exit(make_package(sys.argv[2:]))
    sys.exit(run(sys.argv))
