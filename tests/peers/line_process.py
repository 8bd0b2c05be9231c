"""Drives a test peer (or any program) that takes commands as lines on stdin and answers with
lines on stdout, such as ppp_peer.py: the answer to a command is the next line that starts
with the command's word in upper case; lines read meanwhile are kept for later waits."""

import queue
import subprocess
import threading
import time


class LineProcess:
    """A process driven by lines on stdin, answering by lines on stdout."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     bufsize=0)
        self.lines = queue.Queue()
        self.seen = []
        self.backlog = []  # lines read while waiting for others, not matched yet
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("latin-1").rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefix, timeout=20.0):
        """The next line that starts with prefix (other lines are kept in seen)."""
        for i, line in enumerate(self.backlog):
            if line.startswith(prefix):
                del self.backlog[i]
                return line
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %.1f s; saw %r" % (prefix, timeout, self.seen))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("process ended waiting for %r; saw %r (exit %r)"
                                     % (prefix, self.seen, self.proc.wait()))
            self.seen.append(line)
            if line.startswith(prefix):
                return line
            self.backlog.append(line)

    def ask(self, command, prefix=None, timeout=20.0):
        self.proc.stdin.write((command + "\n").encode())
        return self.expect(prefix or command.split()[0].upper(), timeout)

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
