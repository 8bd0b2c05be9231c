"""What the benchmark scripts share: running a Google Benchmark program with its benchmarks
interleaved, medians, and the rows of the one table that scripts/bench.sh prints.

Every figure is a ratio to a baseline measured in the same run, interleaved with it: on a
shared machine the load moves both alike then, while figures taken one after the other can
differ by a factor of two or more."""

import json
import os
import statistics
import subprocess
import sys
import time

SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


class BenchError(RuntimeError):
    pass


# The most a bound stretches on a loaded machine: a part that hangs still ends.
MAX_SLOWDOWN = 8.0


def slowdown():
    """How many times slower than on an idle machine a process runs now, from the run queue:
    with L runnable besides it on N processors a process gets about N / (L + 1) of one. 1 on
    an idle machine, at most MAX_SLOWDOWN."""
    n = os.cpu_count() or 1
    return min(MAX_SLOWDOWN, max(1.0, (os.getloadavg()[0] + 1.0) / n))


class Budget:
    """A bound in seconds of an idle machine: each real second uses up 1 / slowdown() of it,
    so that a loaded machine gives slower figures instead of errors, while a part that hangs
    still ends (after at most MAX_SLOWDOWN times the bound)."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.left = float(seconds)
        self.last = time.monotonic()

    def spend(self):
        """Charges the time since the last call; False once the bound is used up."""
        now = time.monotonic()
        self.left -= (now - self.last) / slowdown()
        self.last = now
        return self.left > 0


def run_bounded(cmd, seconds, env=None):
    """Runs cmd to its end within a Budget of seconds; its stdout and stderr as text. Raises
    subprocess.TimeoutExpired (the program killed) when the budget runs out and
    subprocess.CalledProcessError when it fails."""
    budget = Budget(seconds)
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=env) as proc:
        try:
            while True:
                try:
                    out, err = proc.communicate(timeout=0.5)
                    break
                except subprocess.TimeoutExpired:
                    if not budget.spend():
                        raise subprocess.TimeoutExpired(cmd, seconds)
        except BaseException:
            # Also when the caller's own bound interrupts the wait: the program never
            # outlives it.
            proc.kill()
            proc.communicate()
            raise
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, cmd, out, err)
    return out, err


class Runs:
    """Per benchmark name, one value per repetition: real seconds per iteration (real), CPU
    seconds per iteration (cpu: the main thread's, or the whole process's where the benchmark
    says MeasureProcessCPUTime) and the counters; tail is what the program printed after its
    JSON report."""

    def __init__(self):
        self.real, self.cpu, self.counters, self.tail = {}, {}, {}, ""

    def add(self, other):
        for mine, theirs in ((self.real, other.real), (self.cpu, other.cpu)):
            for name, values in theirs.items():
                mine.setdefault(name, []).extend(values)
        for name, counters in other.counters.items():
            for k, values in counters.items():
                self.counters.setdefault(name, {}).setdefault(k, []).extend(values)
        self.tail += other.tail

    def median(self, name, kind="real"):
        return median(getattr(self, kind).get(name, []))


def run_gbench(binary, filter_=None, repetitions=7, min_time=0.1, env=None, timeout=120):
    """Runs the benchmarks of a Google Benchmark program, each `repetitions` times, all the
    repetitions in one random interleaved order, and returns their Runs. Raises BenchError
    when a benchmark reported an error, the program failed or ran out of time (timeout: a
    Budget in seconds of an idle machine)."""
    cmd = [binary, "--benchmark_format=json", "--benchmark_min_time=%g" % min_time,
           "--benchmark_repetitions=%d" % repetitions,
           "--benchmark_enable_random_interleaving=true"]
    if filter_:
        cmd.append("--benchmark_filter=" + filter_)
    try:
        out = run_bounded(cmd, timeout, env=env)[0]
    except subprocess.TimeoutExpired:
        raise BenchError("%s: no result within %d s of an idle machine" % (binary, timeout))
    except subprocess.CalledProcessError as e:
        raise BenchError("%s exited %d: %s" % (binary, e.returncode, e.stderr.strip()[-300:]))
    report, end = json.JSONDecoder().raw_decode(out)
    runs = Runs()
    runs.tail = out[end:]
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            raise BenchError("%s: %s" % (b["name"], b.get("error_message")))
        if b.get("run_type") != "iteration":
            continue
        # The benchmark's own name and arguments, without what its settings add to it.
        name = "/".join(part for part in b["run_name"].split("/")
                        if part not in ("real_time", "process_time")
                        and not part.startswith("iterations:"))
        scale = SCALE[b["time_unit"]]
        runs.real.setdefault(name, []).append(b["real_time"] * scale)
        runs.cpu.setdefault(name, []).append(b["cpu_time"] * scale)
        mine = runs.counters.setdefault(name, {})
        for k, v in b.items():
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                mine.setdefault(k, []).append(v)
    return runs


def key_values(text, prefix):
    """The "key=value" numbers of the line of text that starts with prefix."""
    for line in text.splitlines():
        if line.startswith(prefix):
            return {k: float(v) for k, v in
                    (w.split("=", 1) for w in line[len(prefix):].split() if "=" in w)}
    raise BenchError("no line %r in the output" % prefix)


def median(values):
    if not values:
        raise BenchError("no measurement")
    return statistics.median(values)


def interleave(rounds, *steps):
    """Runs the steps one after the other, `rounds` times over: A B A B ..."""
    for _ in range(rounds):
        for step in steps:
            step()


def fmt_time(seconds):
    if seconds >= 1e-3:
        return "%.2f ms" % (seconds * 1e3)
    return "%.1f us" % (seconds * 1e6)


def fmt_kib(kib):
    return "%.2f MiB" % (kib / 1024.0)


class Row:
    """One line of the table: a figure, its baseline, their ratio in real time, the ratio of
    their CPU times where both are known, the target (on the real-time ratio) and whether it
    is met (None when the row has no target)."""

    def __init__(self, figure, value, baseline, base_value, ratio, target="", met=None,
                 cpu_ratio=None):
        self.cells = [figure, value, baseline, base_value,
                      "" if ratio is None else "%.2fx" % ratio,
                      "" if cpu_ratio is None else "%.2fx" % cpu_ratio, target,
                      "" if met is None else ("met" if met else "MISSED")]
        self.met = met


def error_row(figure, error):
    row = Row(figure, "error", str(error)[:80], "", None, "", False)
    row.cells[-1] = "FAILED"
    return row


HEADER = ["figure", "value", "baseline (same run, interleaved)", "baseline", "ratio",
          "CPU ratio", "target", ""]


def print_table(rows, out=None):
    out = out or sys.stdout
    cells = [HEADER] + [r.cells for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(HEADER))]
    for i, c in enumerate(cells):
        out.write("  ".join(c[j].ljust(widths[j]) for j in range(len(c))).rstrip() + "\n")
        if i == 0:
            out.write("  ".join("-" * w for w in widths).rstrip() + "\n")
    out.flush()


def all_met(rows):
    return all(r.met is not False for r in rows)
