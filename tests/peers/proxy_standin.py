#!/usr/bin/env python3
"""Stand-in for the proxy kiv_vm: the child end of the cash-desk library's pipes, scripted.

Written independently of the C++ code, from the pipe protocol: framed blocks (0x17, a 16-bit
length in host byte order, the data, 0x17); "HELLO" as a block of its own; EFTP messages (two
characters of work id, ten of terminal id, a length of two upper-case hex digits up to 254,
else two bytes high first, then the data); the closing messages "#0", "#1", "#2" with ten "?"
and no data.

The library starts it as <home>/bin/kiv_vm <write fd>#<read fd> <config> <terminal id> [...]
(a copy of, or a symbolic link to, this file); with a first argument beginning with "-" (the
proxy's command-line mode, no pipes) it only logs its start and end. It finds its home as the parent of the
directory of argv[0], as given (links are not resolved), and serves the faults the real proxy
cannot be made to produce: no "HELLO", a late "HELLO", an exit without a closing message, a
crash, garbage and cut blocks, answers shorter than a header.

Scenario <home>/standin.json, one of
    {"runs": [[step, ...], [step, ...], ...]}
        invocation n (counted across processes in <home>/standin.count) runs runs[n]; the
        last run repeats for later invocations;
    {"by_wid": {"30": [step, ...], "10": [...], "*": [...]}}
        every invocation writes "HELLO", reads the first request and runs the steps of its
        work id ("*" for any other; without either it ends with "#2").
Steps:
    {"hello": true}                     write the block "HELLO"
    {"read": true, "timeout_ms": N}     wait for one block (default 10000 ms); log it
    {"send": {"wid": "31", "tid": T, "data": D | "data_hex": H, "length": L}}
                                        write one EFTP message as a block; "tid" defaults to
                                        the terminal id of the last request read, else of the
                                        command line; "length" lies on purpose
    {"send_hex": H}                     write one block holding the bytes H
    {"raw_hex": H}                      write the bytes H as they are (no framing)
    {"flood_hex": H, "ms": N}           write the block H again and again, as fast as the pipe
                                        takes it, for N ms (default 30000)
    {"close": "#0" | "#1" | "#2"}       write the closing message
    {"sleep_ms": N}                     wait
    {"probe_locks": true}               log which of the lock files in home are held
    {"wait_file": NAME, "timeout_ms": N}
                                        wait until the file NAME exists in home (default
                                        60000 ms); log "released" or "wait_timeout"
    {"child_ms": N}                     start a child process (in this one's process group)
                                        that sleeps N ms and ends; log its pid
    {"mark": NAME}                      log that the steps before it are done (a write
                                        to the pipe has gone whole into it)
    {"exit": N}                         end now with exit status N
    {"crash": true}                     end now by SIGKILL
After the last step it exits with status 0.

Log <home>/standin.log, one JSON object per line, flushed at once:
    {"run": n, "pid": P, "event": "start", "argv": [...], "t": seconds}
    {"run": n, "pid": P, "event": "block", "hex": H, "t": ...}
    {"run": n, "pid": P, "event": "read_timeout", "t": ...}
    {"run": n, "pid": P, "event": "locks", "held": {"name": bool, ...}}
    {"run": n, "pid": P, "event": "released" | "wait_timeout", "name": NAME}
    {"run": n, "pid": P, "event": "desk_gone"}   a write found the cash desk gone; it ends
    {"run": n, "pid": P, "event": "child", "child": C}   a child C was started
    {"run": n, "pid": P, "event": "mark", "name": NAME}  a mark step was reached
    {"run": n, "pid": P, "event": "fds", "open": [descriptor numbers],
     "targets": {"descriptor number": what it names, ...} (above 2)}
    {"run": n, "pid": P, "event": "end", "t": ...}
"""

import fcntl
import json
import os
import select
import signal
import sys
import time

from eftp_wire import encode_length, message, pipe_block as frame, take_pipe_block  # noqa: F401


def home_of(argv0):
    return os.path.dirname(os.path.dirname(os.path.abspath(argv0)))


class Pipe:
    def __init__(self, write_fd, read_fd):
        self.wfd = write_fd
        self.rfd = read_fd
        self.buf = b""
        self.eof = False

    def write(self, data):
        while data:
            select.select([], [self.wfd], [], 5)
            try:
                n = os.write(self.wfd, data)
            except BlockingIOError:
                continue
            data = data[n:]

    def read_block(self, timeout_s):
        deadline = time.monotonic() + timeout_s
        while True:
            block = self._take()
            if block is not None:
                return block
            left = deadline - time.monotonic()
            if left <= 0 or self.eof:
                return None
            ready, _, _ = select.select([self.rfd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.rfd, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                self.eof = True
            self.buf += chunk

    def _take(self):
        block, self.buf = take_pipe_block(self.buf)
        return block


def next_run(home):
    path = os.path.join(home, "standin.count")
    with open(path, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        text = f.read().strip()
        n = int(text) if text else 0
        f.seek(0)
        f.truncate()
        f.write(str(n + 1))
    return n


def lock_held(path):
    try:
        fd = os.open(path, os.O_RDWR)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def main(argv):
    # As kiv_vm: the cash desk starts its proxy with every signal blocked.
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    home = home_of(argv[0])
    run = next_run(home)
    log_path = os.path.join(home, "standin.log")
    pid = os.getpid()

    def log(event, **fields):
        record = {"run": run, "pid": pid, "event": event, "t": time.time()}
        record.update(fields)
        with open(log_path, "a") as f:
            f.write(json.dumps(record) + "\n")

    log("start", argv=argv[1:])
    try:
        open_fds = sorted(int(n) for n in os.listdir("/proc/self/fd"))
    except OSError:
        open_fds = []
    targets = {}
    for fd in open_fds:
        if fd > 2:
            try:
                targets[str(fd)] = os.readlink("/proc/self/fd/%d" % fd)
            except OSError:
                pass
    log("fds", open=open_fds, targets=targets)

    if len(argv) < 2 or argv[1].startswith("-"):
        # The proxy's command-line mode: no pipes, nothing to say.
        log("end")
        return 0

    with open(os.path.join(home, "standin.json")) as f:
        scenario = json.load(f)

    write_fd, read_fd = (int(x) for x in argv[1].split("#"))
    pipe = Pipe(write_fd, read_fd)
    tid = argv[3] if len(argv) > 3 else ""

    if "runs" in scenario:
        steps = scenario["runs"][min(run, len(scenario["runs"]) - 1)]
    else:
        pipe.write(frame(b"HELLO"))
        block = pipe.read_block(10.0)
        if block is None:
            log("read_timeout")
            steps = [{"close": "#1"}]
        else:
            log("block", hex=block.hex())
            tid = block[2:12].decode("latin-1")
            wid = block[:2].decode("latin-1")
            scripts = scenario["by_wid"]
            steps = scripts.get(wid, scripts.get("*", [{"close": "#2"}]))

    try:
        run_steps(steps, pipe, tid, home, pid, log)
    except BrokenPipeError:
        # The cash desk has gone (killed, say): as the proxy does, stop at once.
        log("desk_gone")
    log("end")
    return 0


def run_steps(steps, pipe, tid, home, pid, log):
    for step in steps:
        if "hello" in step:
            pipe.write(frame(b"HELLO"))
        elif "read" in step:
            block = pipe.read_block(step.get("timeout_ms", 10000) / 1000.0)
            if block is None:
                log("read_timeout")
            else:
                log("block", hex=block.hex())
                if len(block) >= 12:
                    tid = block[2:12].decode("latin-1")
        elif "send" in step:
            send = step["send"]
            if "data_hex" in send:
                data = bytes.fromhex(send["data_hex"])
            else:
                data = send.get("data", "").encode("latin-1")
            pipe.write(frame(message(send["wid"], send.get("tid", tid), data,
                                     send.get("length"))))
        elif "send_hex" in step:
            pipe.write(frame(bytes.fromhex(step["send_hex"])))
        elif "raw_hex" in step:
            pipe.write(bytes.fromhex(step["raw_hex"]))
        elif "flood_hex" in step:
            block = frame(bytes.fromhex(step["flood_hex"]))
            chunk = block * max(1, 32768 // len(block))
            deadline = time.monotonic() + step.get("ms", 30000) / 1000.0
            while time.monotonic() < deadline:
                pipe.write(chunk)
        elif "close" in step:
            pipe.write(frame(message(step["close"], "", b"")))
        elif "sleep_ms" in step:
            time.sleep(step["sleep_ms"] / 1000.0)
        elif "probe_locks" in step:
            names = sorted(n for n in os.listdir(home) if n.endswith(".lck"))
            names += [n for n in ("mainlock.lck", "updtlock.lck") if n not in names]
            log("locks", held={n: lock_held(os.path.join(home, n)) for n in names})
        elif "wait_file" in step:
            name = step["wait_file"]
            deadline = time.monotonic() + step.get("timeout_ms", 60000) / 1000.0
            while not os.path.exists(os.path.join(home, name)) and time.monotonic() < deadline:
                time.sleep(0.01)
            log("released" if os.path.exists(os.path.join(home, name)) else "wait_timeout",
                name=name)
        elif "child_ms" in step:
            child = os.fork()
            if child == 0:
                time.sleep(step["child_ms"] / 1000.0)
                os._exit(0)
            log("child", child=child)
        elif "mark" in step:
            log("mark", name=step["mark"])
        elif "exit" in step:
            log("end")
            os._exit(step["exit"])
        elif "crash" in step:
            log("end")
            os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
