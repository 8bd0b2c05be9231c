"""A cash-desk application in C runs operations through libkiv_vs, kiv_vm and a terminal.

KIV_PROXY_KIND=real: the real kiv_vm against the terminal simulator over TCP on loopback;
KIV_PROXY_KIND=standin: the proxy stand-in, which relays the same answers by itself.
"""

import fcntl
import json
import os
import re
import signal
import struct
import subprocess
import termios
import time
import unittest

from desk_harness import (Desk, Home, Result, Terminal, close_desks, fill_up,
                          free_port, lock_held, msg, private_tmpfs, proxy_kind, result_data,
                          running, standin_events, wait_until)

TID = "0001234567"
OTHER_TID = "0007654321"
XA_1251 = b"XA\xc7\xe0\xe2\xe5\xf0\xf8\xe5\xed\xee \xf1 \xee\xf8\xe8\xe1\xea\xee\xe9"
I1_1251 = (b"I1\xcd\xe5\xea\xee\xf0\xf0\xe5\xea\xf2\xed\xe0\xff \xf4\xee\xf0\xec\xe0\xf2 "
           b"\xe7\xe0\xef\xf0\xee\xf1\xe0 \xf1\xee \xf1\xf2\xee\xf0\xee\xed\xfb \xea\xe0\xf1\xf1\xfb")
I1_TEXT = "I1Incorrect an inquiry format from cash desk"
SALE = msg("10", TID, "000000000100")
OTHER_SALE = msg("10", OTHER_TID, "000000000100")
LOGIN = msg("30", TID)
XT_1251 = (b"XT\xd2\xe5\xf0\xec\xe8\xed\xe0\xeb \xe7\xe0\xed\xff\xf2 "
           b"\xe4\xf0\xf3\xe3\xee\xe9 \xee\xef\xe5\xf0\xe0\xf6\xe8\xe5\xe9")


class DeskCase(unittest.TestCase):
    def setUp(self):
        self.home = Home(proxy_kind())
        self.term = Terminal(self.home)
        self.desks = []

    def tearDown(self):
        try:
            close_desks(self.desks)
        finally:
            self.term.stop()
            self.home.remove()

    def desk(self, extra_env=None):
        desk = Desk(self.home, extra_env)
        self.desks.append(desk)
        self.assertEqual(desk.create(), "create ok")
        return desk

    def answer(self, desk, request=None):
        """The desk's step with request (sent once), then steps without one for as long as a
        shortened answer wait (KIV_TEST_WAITS answer=500, [TILL] CP=866) runs out ("XL"), as a
        cash desk goes on after it: what came, however slowly the proxy starts or the terminal
        answers. Each step has a cleared buffer, so that the operation's end, which writes
        nothing, is not taken for an XL."""
        lost = msg("5X", TID, "XLnot recv resp")
        deadline = time.monotonic() + 120
        while True:
            self.assertEqual(desk.command("clear"), "cleared")
            r = desk.do(request)
            request = None
            if (r.ret, r.out) != (9, lost) or time.monotonic() >= deadline:
                return r

    def sale_answers(self, wid="10"):
        self.term.answers(wid, [("50", ""), ("60", result_data()), ("32", "1THANK YOU")])

    def run_sale(self, desk, request=SALE, tid=TID):
        r = desk.do(request)
        self.assertEqual((r.ret, r.out), (0, msg("50", tid)))
        r = desk.do()
        self.assertEqual((r.ret, r.out[:2]), (0, b"60"))
        r = desk.do()
        self.assertEqual((r.ret, r.out), (0, msg("32", tid, "1THANK YOU")))
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, msg("32", tid, "1THANK YOU")))


class OperationsTest(DeskCase):
    def test_login_sale_break_and_end_of_day(self):
        self.home.set("TILL", "BREAK", "true")
        self.term.answers("30", [("31", "")])
        self.sale_answers()
        self.term.answers("21", [("22", ""), ("32", "0LINE ONE"), ("32", "1LAST LINE")])
        # A sale the cash desk breaks off while the terminal is busy.
        self.term.raw("1D", [{"send": "50"}, {"sleep_ms": 20000}],
                      [{"send": {"wid": "50"}}, {"read": True},
                       {"send": {"wid": "34", "data": "0"}}, {"close": "#2"}])
        self.term.raw("33", [{"send": "34", "data": "0"}])
        self.term.interrupts = ["33"]
        self.term.start()
        desk = self.desk()

        r = desk.do(LOGIN)
        self.assertEqual((r.ret, r.out), (0, msg("31", TID)))
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, msg("31", TID)), "the closing message is not shown")

        self.run_sale(desk)

        r = desk.do(msg("21", TID))
        self.assertEqual((r.ret, r.out), (0, msg("22", TID)))
        self.assertEqual(desk.do().out, msg("32", TID, "0LINE ONE"))
        self.assertEqual(desk.do().out, msg("32", TID, "1LAST LINE"))
        self.assertEqual(desk.do().ret, 9)

        r = desk.do(msg("1D", TID, "000000000100"))
        self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
        r = desk.do(idle=1)
        self.assertEqual((r.ret, r.out), (0, msg("34", TID, "0")))
        self.assertEqual(r.idle, 1)
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, msg("5X", TID, XA_1251)))

        self.assertIn(msg("33", TID), self.term.received())
        self.assertEqual(desk.destroy(), "destroyed")
        self.assertEqual(self.home.lock_files(), [])

    def test_results_in_both_modes_and_code_pages(self):
        # A request the proxy cannot parse: its I1 answer, then "#2".
        self.term.raw("99", [], [{"send": {"wid": "5X", "tid": "", "data": I1_TEXT}},
                                 {"close": "#2"}])
        self.term.start()
        cases = [("false", "1251", 9, msg("5X", TID, I1_1251), msg("5X", TID, XA_1251)),
                 ("false", "866", 9, msg("5X", TID, I1_TEXT), msg("5X", TID, "XAbad final")),
                 ("true", "1251", 10, msg("5X", TID, I1_1251), msg("5X", TID, I1_1251)),
                 ("true", "866", 10, msg("5X", TID, I1_TEXT), msg("5X", TID, I1_TEXT))]
        for oldret, cp, final, first, last in cases:
            with self.subTest(oldret=oldret, cp=cp):
                self.home.set("TILL", "OLDRET", oldret)
                self.home.set("TILL", "CP", cp)
                desk = self.desk()
                r = desk.do(msg("99", TID, "x"))
                self.assertEqual((r.ret, r.out), (0, first))
                r = desk.do()
                self.assertEqual((r.ret, r.out), (final, last))
                self.assertEqual(desk.do().ret, 4 if oldret == "true" else 9)
                desk.destroy()

    def test_handles_that_are_not_sessions(self):
        self.term.start()
        desk = self.desk()
        r = desk.bad("null")
        self.assertEqual((r.ret, r.out), (9, msg("5X", "", "X1pvSelf == 0")))
        self.home.set("TILL", "OLDRET", "true")
        r = desk.bad("junk")
        self.assertEqual((r.ret, r.out), (9, msg("5X", "", "XBwrong pointer")))

    def test_pause_refusal(self):
        self.home.pauses({"TimeoutAfter-30-Ok": 600})
        self.term.answers("30", [("31", "")])
        self.term.start()
        for oldret, ret, out in (("true", 10, msg("5X", TID, "I3Timeout violation between "
                                                            "inquiries from cash desk")),
                                 ("false", 9, msg("5X", TID, XA_1251))):
            with self.subTest(oldret=oldret):
                self.home.set("TILL", "OLDRET", oldret)
                desk = self.desk()
                self.assertEqual(desk.do(LOGIN).ret, 0)
                self.assertEqual(desk.do().ret, 9)
                r = desk.do(SALE)
                self.assertEqual((r.ret, r.out), (ret, out))
                desk.destroy()
        self.assertEqual([m[:2] for m in self.term.received()], [b"30", b"30"])

    def test_second_call_during_one_in_progress_gets_seven(self):
        self.home.set("TILL", "BREAK", "true")
        self.home.set("TILL", "OLDRET", "true")
        # The terminal takes its time, so the idle function runs while the answer is awaited.
        answers = [("50", ""), ("60", result_data()), ("32", "1THANK YOU")]
        self.term.raw("10", [{"sleep_ms": 300}] + [{"send": w, "data": d} for w, d in answers],
                      [{"sleep_ms": 300}] + [{"send": {"wid": w, "data": d}} for w, d in answers] +
                      [{"close": "#0"}])
        self.term.start()
        desk = self.desk()
        r = desk.do(SALE, reenter=True)
        self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
        self.assertGreaterEqual(r.idle, 1)
        self.assertEqual(r.inner, 7)
        while r.ret == 0:
            r = desk.do()
        self.assertEqual(r.ret, 9)

    def test_other_terminal_during_an_operation_gets_five(self):
        self.home.set("TILL", "OLDRET", "true")
        self.sale_answers()
        self.term.start()
        desk = self.desk()
        self.assertEqual(desk.do(SALE).out, msg("50", TID))
        r = desk.do(msg("52", OTHER_TID))
        self.assertEqual(r.ret, 5)
        r = desk.do()
        self.assertEqual((r.ret, r.out[:2]), (0, b"60"), "the operation goes on")
        self.assertEqual(desk.do().ret, 0)
        self.assertEqual(desk.do().ret, 9)
        self.assertEqual([m[:2] for m in self.term.received()], [b"10"])

    def test_eftack_login_rewrite_and_pos_ln(self):
        self.home.set("PROXY", "EFTACK", "true")
        self.term.answers("30", [("31", "41")])
        self.term.start()
        desk = self.desk()
        r = desk.do(LOGIN)
        self.assertEqual((r.ret, r.out), (0, msg("31", TID)))
        self.assertEqual(desk.do().ret, 9)
        self.assertEqual(self.term.received()[0], msg("30", TID, "4"))
        pos_ln = self.home.read("1234567/pos.ln")
        self.assertIn("[PROXY]", pos_ln)
        self.assertIn("EFTACK = true", pos_ln)

    def test_log_masks_card_data(self):
        self.sale_answers()
        self.term.answers("37", [("50", ""), ("38", "1MV01" + "5500000000000004=2512101")])
        self.term.start()
        desk = self.desk()
        self.run_sale(desk, msg("10", TID, "000000000100;4111111111111111=25121011234?"))
        r = desk.do(msg("37", TID, "1MV01"))
        self.assertEqual(r.ret, 0)
        r = desk.do()
        self.assertEqual(r.out, msg("38", TID, "1MV01" + "5500000000000004=2512101"))
        self.assertEqual(desk.do().ret, 9)
        log = self.home.log_text()
        self.assertIn("[VeltaS] WriteBlock:", log)
        self.assertIn("1111=", log)
        self.assertNotIn("4111111111111111", log)
        self.assertNotIn("5500000000000004", log)
        self.assertNotIn("=2512", log)

    def test_launcher_lines_show_the_command_line_as_given(self):
        self.term.answers("30", [("31", "")])
        self.term.start()
        desk = self.desk()
        self.assertEqual(desk.do(LOGIN).ret, 0)
        self.assertEqual(desk.do().ret, 9)
        log = self.home.log_text()
        cmd = re.search(r"\[VeltaS\] Cmd: \[MonoS\] (\d+#\d+) \"some\.cfg\" 0001234567\r?\n", log)
        self.assertIsNotNone(cmd, log)
        self.assertIn("[VeltaS] Started: %s/kiv_vm %s \"some.cfg\" 0001234567 <Handle: " %
                      (self.home.bin, cmd.group(1)), log)

    def test_exports_only_the_interface_and_the_logger(self):
        out = subprocess.run(["nm", "-D", "--defined-only",
                              os.path.join(self.home.bin, "libkiv_vs.so")],
                             capture_output=True, text=True, check=True).stdout
        names = sorted({line.split()[-1] for line in out.splitlines() if line.strip()})
        logger = ["_ZN7SLogger12AppendToFLogEPKcS1_z", "_ZN7SLogger15GetGlobLogLevelEv",
                  "_ZN7SLogger15PutGlobLogLevelEc", "_ZN7SLogger15SetGlobLogLevelEPS_",
                  "_ZN7SLogger4DataEiPKcS1_ib", "_ZN7SLogger4openEPKcb",
                  "_ZN7SLogger5WriteEiPKcz", "_ZN7SLogger5closeEv", "_ZN7SLogger6ItIsMeEPvi",
                  "_ZN7SLogger8SetLevelEi", "_ZN7SLoggerC1EPKcb", "_ZN7SLoggerC1Ev",
                  "_ZN7SLoggerC2EPKcb", "_ZN7SLoggerC2Ev", "_ZN7SLoggerD1Ev",
                  "_ZN7SLoggerD2Ev", "_ZNK7SLogger8GetLevelEv"]
        self.assertEqual(names, sorted(logger + ["eftp_create", "eftp_destroy", "eftp_do",
                                                 "main"]))


class PosLnTest(DeskCase):
    """EFTACK end to end: the library keeps the login answer's flag in pos.ln, and the proxy of
    the next operation reads it back from the same place (the terminal's own directory, where
    its store lies), for terminal ids of 7, 8 and 10 significant digits."""

    CASES = (("0001234567", "1234567"), ("0012345678", "12345678"), ("1234567890", "34567890"))

    def test_a_login_that_declines_confirmation_turns_61_off_for_the_sale(self):
        self.home.set("PROXY", "EFTACK", "true")
        self.term.answers("30", [("31", "40")])
        self.sale_answers()
        self.term.start(tids=[tid for tid, _ in self.CASES])
        for n, (tid, directory) in enumerate(self.CASES):
            with self.subTest(tid=tid):
                desk = self.desk()
                r = desk.do(msg("30", tid))
                self.assertEqual((r.ret, r.out), (0, msg("31", tid)))
                self.assertEqual(desk.do().ret, 9)
                pos_ln = self.home.read(os.path.join(directory, "pos.ln"))
                self.assertIn("EFTACK = false", pos_ln)
                self.run_sale(desk, msg("10", tid, "000000000100"), tid)
                desk.destroy()
                received = [m[:2] for m in self.term.received(n)]
                self.assertEqual(received[0], b"30")
                if proxy_kind() == "real":
                    self.assertEqual(received, [b"30", b"10"],
                                     "the terminal that declined gets no 61")


class NoAnswerTest(DeskCase):
    def test_no_answer_in_time_then_the_proxy_error(self):
        i5 = "I5The inquiry from cash desk isn't transferred to the terminal"
        if proxy_kind() == "real":
            self.term.faults = ["deaf"]
        else:
            self.term.raw("10", [], [{"sleep_ms": 1500}, {"send": {"wid": "5X", "data": i5}},
                                     {"close": "#1"}])
        self.home.set("TILL", "CP", "866")
        self.term.start()
        desk = self.desk({"KIV_TEST_WAITS": "answer=400"})
        r = desk.do(SALE)
        self.assertEqual((r.ret, r.out), (9, msg("5X", TID, "XLnot recv resp")))
        for _ in range(300):
            r = desk.do()
            if r.out != msg("5X", TID, "XLnot recv resp"):
                break
        self.assertEqual((r.ret, r.out), (0, msg("5X", TID, i5)))
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, msg("5X", TID, "XAbad final")))
        self.assertEqual(self.home.lock_files(), [])


def children_of(pid):
    """Process ids of the children of a process."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(n) for n in f.read().split()]
    except OSError:
        return []


def pipe_of(proxy_pid):
    """The pipe the proxy writes to (its descriptor 3), as /proc names it; None when gone."""
    try:
        return os.readlink("/proc/%d/fd/3" % proxy_pid)
    except OSError:
        return None


def unread_in_pipe(desk_pid, pipe):
    """Bytes written into the pipe (named as pipe_of names it) that the cash desk has not read
    yet, asked through the cash desk's read end: still there once the proxy has ended. None
    when the cash desk holds no end of it."""
    for fd in os.listdir("/proc/%d/fd" % desk_pid):
        path = "/proc/%d/fd/%s" % (desk_pid, fd)
        try:
            if os.readlink(path) != pipe:
                continue
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            count = fcntl.ioctl(reader, termios.FIONREAD, struct.pack("i", 0))
            return struct.unpack("i", count)[0]
        finally:
            os.close(reader)
    return None


class LateAnswerTest(DeskCase):
    """The cash desk gives a sale up ("XL") while the terminal has it; the terminal's result
    comes later. The next request of the terminal must not take the proxy's place: the late
    "60" reaches the cash desk, and the request is refused ("XP") until the sale has ended."""

    def test_late_result_reaches_the_desk_and_never_the_next_request(self):
        go = self.home.path("go")
        result = result_data()
        self.term.raw("10",
                      [{"send": "50"}, {"wait_file": go, "timeout_ms": 600000},
                       {"send": "60", "data": result}, {"send": "32", "data": "1THANK YOU"}],
                      [{"send": {"wid": "50"}}, {"wait_file": "go", "timeout_ms": 600000},
                       {"send": {"wid": "60", "data": result}},
                       {"send": {"wid": "32", "data": "1THANK YOU"}}, {"close": "#0"}])
        self.home.set("TILL", "CP", "866")
        self.term.start()
        desk = self.desk({"KIV_TEST_WAITS": "answer=500"})
        second = msg("10", TID, "000000000200")

        self.assertEqual(self.answer(desk, SALE).out, msg("50", TID))
        proxies = children_of(desk.proc.pid)
        self.assertEqual(len(proxies), 1, proxies)
        proxy = proxies[0]
        # Named now: the proxy may have written its last answers and ended by the time they
        # are looked for.
        pipe = pipe_of(proxy)
        self.assertIsNotNone(pipe)
        # Stopped after the terminal took the sale, resumed after the cash desk gave it up.
        os.kill(proxy, signal.SIGSTOP)
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, msg("5X", TID, "XLnot recv resp")))
        os.kill(proxy, signal.SIGCONT)
        with open(go, "w"):
            pass
        late = len(msg("60", TID, result)) + 4
        self.assertTrue(wait_until(lambda: (unread_in_pipe(desk.proc.pid, pipe) or 0) >= late),
                        "the late result waits in the pipe")

        r = desk.do(second)
        self.assertEqual((r.ret, r.out), (9, msg("5X", TID, "XPprevious operation's answers wait")))
        r = desk.do()
        self.assertEqual((r.ret, r.out), (0, msg("60", TID, result)))
        r = self.answer(desk)
        self.assertEqual((r.ret, r.out), (0, msg("32", TID, "1THANK YOU")))
        self.assertEqual(self.answer(desk).ret, 9)

        # Sent again after the sale's end, the request starts its own operation.
        r = self.answer(desk, second)
        self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
        self.assertEqual(self.answer(desk).out[:2], b"60")
        self.assertEqual(self.answer(desk).out, msg("32", TID, "1THANK YOU"))
        r = self.answer(desk)
        self.assertEqual((r.ret, r.out), (9, b""), "the operation's end")
        self.assertEqual(self.term.received(), [SALE, second])
        self.assertEqual(self.home.lock_files(), [])


class GiveUpTest(DeskCase):
    """A request of the terminal after the cash desk gave its operation up ("XL")."""

    LOST = msg("5X", TID, "XLnot recv resp")
    XP = msg("5X", TID, "XPprevious operation's answers wait")

    def held_sale(self, stages):
        """The terminal answers a sale with "50", then each further answer of stages ((file,
        wid, data)...) once the file exists in the home."""
        sim = [{"send": "50"}]
        standin = [{"send": {"wid": "50"}}]
        for name, wid, data in stages:
            sim += [{"wait_file": self.home.path(name), "timeout_ms": 600000},
                    {"send": wid, "data": data}]
            standin += [{"wait_file": name, "timeout_ms": 600000},
                        {"send": {"wid": wid, "data": data}}]
        self.term.raw("10", sim, standin + [{"close": "#0"}])

    def release(self, name):
        with open(self.home.path(name), "w"):
            pass

    def proxies(self):
        return running(os.path.join(self.home.bin, "kiv_vm"))

    def test_a_desk_reaping_in_its_sigchld_handler_gets_its_next_request_through(self):
        self.held_sale([("go", "60", result_data()), ("go", "32", "1THANK YOU")])
        self.home.set("TILL", "CP", "866")
        self.term.start()
        desk = self.desk({"KIV_TEST_WAITS": "answer=500"})
        self.assertEqual(desk.sigchld("waitreap"), "sigchld set")
        second = msg("10", TID, "000000000200")
        self.assertEqual(self.answer(desk, SALE).out, msg("50", TID))
        old = self.proxies()
        self.assertEqual(len(old), 1, old)
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, self.LOST))
        # The proxy has written nothing since: it is ended, and the request starts its own
        # operation, whatever the desk's handler does with the end.
        r = self.answer(desk, second)
        self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
        self.assertTrue(wait_until(lambda: old[0] not in self.proxies()), "the old proxy ended")
        self.release("go")
        r = self.answer(desk)
        self.assertEqual((r.ret, r.out[:2]), (0, b"60"))
        self.assertEqual(self.answer(desk).out, msg("32", TID, "1THANK YOU"))
        r = self.answer(desk)
        self.assertEqual((r.ret, r.out), (9, b""), "the operation's end")
        self.assertEqual(self.term.received()[-1], second)
        self.assertEqual(self.home.lock_files(), [])

    def test_XP_only_while_the_given_up_operations_answers_wait(self):
        result = result_data()
        self.held_sale([("go", "60", result), ("go2", "32", "1THANK YOU")])
        self.home.set("TILL", "CP", "866")
        self.term.start()
        desk = self.desk({"KIV_TEST_WAITS": "answer=500"})
        second = msg("10", TID, "000000000200")
        self.assertEqual(self.answer(desk, SALE).out, msg("50", TID))
        proxy = children_of(desk.proc.pid)
        self.assertEqual(len(proxy), 1, proxy)
        pipe = pipe_of(proxy[0])
        self.assertIsNotNone(pipe)
        # Stopped after the terminal took the sale, let go on after the cash desk gave it up.
        os.kill(proxy[0], signal.SIGSTOP)
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, self.LOST))
        os.kill(proxy[0], signal.SIGCONT)
        self.release("go")
        late = len(msg("60", TID, result)) + 4
        self.assertTrue(wait_until(lambda: (unread_in_pipe(desk.proc.pid, pipe) or 0) >= late),
                        "the late result waits in the pipe")
        r = desk.do(second)
        self.assertEqual((r.ret, r.out), (9, self.XP))
        r = desk.do()
        self.assertEqual((r.ret, r.out), (0, msg("60", TID, result)))
        # Collected, and nothing written since (the terminal holds its print line): the request
        # ends the old proxy and starts its own operation.
        r = self.answer(desk, second)
        self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
        self.assertTrue(wait_until(lambda: proxy[0] not in self.proxies()), "the old proxy ended")
        r = self.answer(desk)
        self.assertEqual((r.ret, r.out), (0, msg("60", TID, result)))
        self.release("go2")
        self.assertEqual(self.answer(desk).out, msg("32", TID, "1THANK YOU"))
        r = self.answer(desk)
        self.assertEqual((r.ret, r.out), (9, b""), "the operation's end")
        self.assertEqual(self.term.received(), [SALE, second])
        self.assertEqual(self.home.lock_files(), [])


    def test_a_request_after_a_collected_late_answer_goes_to_the_operation_given_up(self):
        # Once a late answer has been taken after "XL", the operation runs again as before:
        # a new request of the terminal goes down its pipe, and the desk gets that operation's
        # answers. A desk that wants its request made calls without one until the end (9).
        result = result_data()
        self.held_sale([("go", "55", ""), ("go2", "60", result), ("go2", "32", "1THANK YOU")])
        self.home.set("TILL", "CP", "866")
        self.term.start()
        desk = self.desk({"KIV_TEST_WAITS": "answer=500"})
        self.assertEqual(self.answer(desk, SALE).out, msg("50", TID))
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, self.LOST))
        self.release("go")
        r = self.answer(desk)
        self.assertEqual((r.ret, r.out), (0, msg("55", TID)), "the late answer")
        self.release("go2")
        r = self.answer(desk, msg("10", TID, "000000000200"))
        self.assertEqual((r.ret, r.out), (0, msg("60", TID, result)), "the 1.00 sale's result")
        self.assertEqual(self.answer(desk).out, msg("32", TID, "1THANK YOU"))
        r = self.answer(desk)
        self.assertEqual((r.ret, r.out), (9, b""), "the operation's end")
        self.assertEqual(self.term.received(), [SALE], "the sale of 2.00 was not made")
        self.assertEqual(self.home.lock_files(), [])


class TwoDesksTest(DeskCase):
    def test_two_terminals_run_at_once(self):
        self.sale_answers()
        self.term.start(tids=(TID, OTHER_TID))
        first, second = self.desk(), self.desk()
        self.assertEqual(first.do(SALE).out, msg("50", TID))
        # The first operation still runs (its proxy holds cid1234567.lck); the second starts.
        self.run_sale(second, msg("10", OTHER_TID, "000000000100"), OTHER_TID)
        for ret in (0, 0, 9):
            self.assertEqual(first.do().ret, ret)
        self.assertEqual(self.home.lock_files(), [])

    def test_same_terminal_waits_for_the_running_operation(self):
        self.sale_answers()
        self.term.start()
        first, second = self.desk(), self.desk()
        self.assertEqual(first.do(SALE).out, msg("50", TID))
        second.send(Desk.do_line(SALE))
        self.assertFalse(second.replied_within(1.5), "the second waits for cid1234567.lck")
        self.assertEqual(first.do().ret, 0)
        self.assertEqual(first.do().ret, 0)
        self.assertEqual(first.do().ret, 9)
        reply = second.reply()
        self.assertTrue(reply.startswith("ret=0 out=" + msg("50", TID).hex()), reply)
        for ret in (0, 0, 9):
            self.assertEqual(second.do().ret, ret)
        self.assertEqual(self.home.lock_files(), [])

    def waits_for_the_terminals_lock(self):
        return wait_until(lambda: "[VeltaS] Wait for the terminal's lock, held by another "
                                  "operation: " + self.home.path("cid1234567.lck")
                          in self.home.log_text())

    def test_a_desk_waiting_for_its_terminal_refuses_no_other_terminal(self):
        self.sale_answers()
        self.term.start(tids=(TID, OTHER_TID))
        # Short launch windows: a wait for updtlock.lck would end in "X8" at once.
        first = self.desk()
        second = self.desk({"KIV_TEST_WAITS": "launch=1500"})
        other = self.desk({"KIV_TEST_WAITS": "launch=1500"})
        self.assertEqual(first.do(SALE).out, msg("50", TID))
        second.send(Desk.do_line(SALE))
        self.assertTrue(self.waits_for_the_terminals_lock(), self.home.log_text())
        # The second desk's wait keeps no other terminal out.
        self.run_sale(other, OTHER_SALE, OTHER_TID)
        self.run_sale(other, OTHER_SALE, OTHER_TID)
        self.assertFalse(second.replied_within(0))
        for ret in (0, 0, 9):
            self.assertEqual(first.do().ret, ret)
        reply = second.reply()
        self.assertTrue(reply.startswith("ret=0 out=" + msg("50", TID).hex()), reply)
        for ret in (0, 0, 9):
            self.assertEqual(second.do().ret, ret)
        self.assertIn("[VeltaS] Terminal's lock free after ", self.home.log_text())
        self.assertEqual(self.home.lock_files(), [])

    def test_a_terminal_busy_past_the_answer_wait_is_refused_with_XT(self):
        self.sale_answers()
        self.term.start()
        first = self.desk()
        self.assertEqual(first.do(SALE).out, msg("50", TID))
        for oldret, final, out in (("false", 9, msg("5X", TID, XT_1251)), ("true", 13, b"")):
            with self.subTest(oldret=oldret):
                self.home.set("TILL", "OLDRET", oldret)
                second = self.desk({"KIV_TEST_WAITS": "cidlock=1500"})
                started = time.monotonic()
                r = second.do(SALE)
                self.assertGreaterEqual(time.monotonic() - started, 1.4)
                # With OLDRET the buffer keeps what it had: nothing, in a new desk.
                self.assertEqual((r.ret, r.out), (final, out))
                self.assertIn("[VeltaS] Terminal's lock still held after ", self.home.log_text())
                self.assertFalse(lock_held(self.home.path("updtlock.lck")))
        self.home.set("TILL", "OLDRET", "false")
        # Once the running operation has ended, the terminal is free again.
        for ret in (0, 0, 9):
            self.assertEqual(first.do().ret, ret)
        self.run_sale(self.desk())
        self.assertEqual(self.home.lock_files(), [])


class KilledDeskTest(DeskCase):
    def terminal_held_until_released(self):
        """The first operation's terminal holds on until the file returned exists, then hangs
        up (the stand-in ends by itself); the next connection gets the sale."""
        self.sale_answers()
        release = self.home.path("release")
        self.term.raw("1D", [{"send": "50"}, {"wait_file": release, "timeout_ms": 600000},
                             {"close": True}],
                      [{"send": {"wid": "50"}}, {"wait_file": "release", "timeout_ms": 600000},
                       {"close": "#1"}])
        return release

    def test_proxy_of_a_killed_desk_keeps_the_terminal_until_it_ends(self):
        release = self.terminal_held_until_released()
        self.term.start()
        lock = self.home.path("cid1234567.lck")
        # Both desks are ready before the first operation starts: what follows takes no time
        # the orphaned proxy's own waits could run out in.
        first, second = self.desk(), self.desk()
        self.assertEqual(first.do(msg("1D", TID, "000000000100")).out, msg("50", TID))
        first.kill()
        self.assertEqual(self.home.lock_files(), ["cid1234567.lck"],
                         "a killed desk removes nothing")
        self.assertTrue(lock_held(lock), "the orphaned proxy holds the terminal's lock")

        second.send(Desk.do_line(SALE))
        self.assertTrue(wait_until(lambda: "[VeltaS] Wait for the terminal's lock, held by "
                                           "another operation: " + lock in self.home.log_text()),
                        "the second waits for the orphaned proxy")
        self.assertFalse(second.replied_within(0))
        self.assertTrue(lock_held(lock))
        with open(release, "w"):
            pass

        reply = second.reply()
        self.assertTrue(reply.startswith("ret=0 out=" + msg("50", TID).hex()), reply)
        for ret in (0, 0, 9):
            self.assertEqual(second.do().ret, ret)
        self.assertEqual(self.home.lock_files(), [],
                         "the file the killed desk left behind was taken over and removed")
        if proxy_kind() == "standin":
            order = [(e["run"], e["event"]) for e in standin_events(self.home.dir)
                     if e["event"] in ("start", "end")]
            self.assertEqual(order, [(0, "start"), (0, "end"), (1, "start"), (1, "end")],
                             "the second proxy started after the first had ended")

    def test_orphaned_proxy_past_the_answer_wait_gives_XT_and_refuses_no_other_terminal(self):
        release = self.terminal_held_until_released()
        self.term.start(tids=(TID, OTHER_TID))
        lock = self.home.path("cid1234567.lck")
        first = self.desk()
        restarted = self.desk({"KIV_TEST_WAITS": "cidlock=3000,launch=1500"})
        other = self.desk({"KIV_TEST_WAITS": "launch=1500"})
        self.assertEqual(first.do(msg("1D", TID, "000000000100")).out, msg("50", TID))
        first.kill()
        self.assertTrue(lock_held(lock), "the orphaned proxy holds the terminal's lock")

        restarted.send(Desk.do_line(SALE))
        self.assertTrue(wait_until(lambda: "[VeltaS] Wait for the terminal's lock, held by "
                                           "another operation: " + lock in self.home.log_text()))
        # Meanwhile another terminal's sale runs: the wait holds nothing it needs.
        self.run_sale(other, OTHER_SALE, OTHER_TID)
        r = Result(restarted.reply())
        self.assertEqual((r.ret, r.out), (9, msg("5X", TID, XT_1251)))
        self.assertIn("[VeltaS] Terminal's lock still held after ", self.home.log_text())
        self.assertTrue(lock_held(lock), "the orphaned operation still runs")

        with open(release, "w"):
            pass
        self.assertTrue(wait_until(lambda: not lock_held(lock)))
        self.run_sale(restarted)
        self.assertEqual(self.home.lock_files(), [])


class MainEntryTest(DeskCase):
    """The exported main, reached through dlsym as if the launcher ran from a command line."""

    def elsewhere(self):
        """A second installed home: the program path given to main lies in its bin/."""
        other = Home(self.home.kind)
        self.addCleanup(other.remove)
        term = Terminal(other)
        term.answers("30", [("31", "")])
        term.start()
        self.addCleanup(term.stop)
        return other

    def plain_desk(self):
        desk = Desk(self.home)
        self.desks.append(desk)
        return desk

    def test_starts_the_proxy_of_the_programs_directory_holding_the_lock(self):
        other = self.elsewhere()
        desk = self.plain_desk()
        argv0 = os.path.join(other.bin, "kiv_dt")
        self.assertEqual(desk.command("main\t%s\t%s\t%s" % (argv0, "my cfg.cfg", TID)),
                         "main ret=0")
        lock = other.path("cid1234567.lck")
        self.assertTrue(lock_held(lock))
        self.assertEqual(desk.command("pread 30000"), "block " + b"HELLO".hex())
        self.assertEqual(self.home.lock_files(), [], "the program's home, not the library's")
        if proxy_kind() == "standin":
            fds = [e for e in standin_events(other.dir) if e["event"] == "fds"]
            self.assertEqual(fds[0]["targets"].get("5"), lock,
                             "the proxy keeps a descriptor of the terminal's lock file")
        self.assertEqual(desk.command("pwrite " + LOGIN.hex()), "written")
        self.assertEqual(desk.command("pread 30000"), "block " + msg("31", TID).hex())
        self.assertTrue(desk.command("pread 30000").startswith("block " + b"#0".hex()))
        self.assertEqual(desk.command("pclose"), "closed")
        desk.close()
        self.assertEqual(other.lock_files(), [], "released when the library went")

    def test_request_to_a_proxy_that_ended_first(self):
        """A proxy that cannot reach its terminal writes "M1" and "#1" and ends without reading
        a request: the cash desk's write then finds no reader. That ends neither the cash desk
        nor the blocks the proxy wrote, which it still reads."""
        other = Home(self.home.kind)
        self.addCleanup(other.remove)
        m1 = "M1Communication with the terminal is not"
        if other.kind == "real":
            other.set("PROXY", "ADDR", "127.0.0.1:%d" % free_port())
        else:
            with open(other.path("standin.json"), "w") as f:
                json.dump({"runs": [[{"hello": True}, {"send": {"wid": "5X", "data": m1}},
                                     {"close": "#1"}]]}, f)
        desk = self.plain_desk()
        argv0 = os.path.join(other.bin, "kiv_dt")
        self.assertEqual(desk.command("main\t%s\t%s\t%s" % (argv0, "my cfg.cfg", TID)),
                         "main ret=0")
        blocks = []
        for _ in range(4):
            reply = desk.command("pread 30000")
            if reply == "block none":
                break
            blocks.append(bytes.fromhex(reply[len("block "):]))
        self.assertEqual([b[:2] for b in blocks], [b"HE", b"5X", b"#1"], blocks)
        self.assertEqual(blocks[0], b"HELLO")
        self.assertEqual(blocks[1][14:], m1.encode())
        proxy = os.path.join(other.bin, "kiv_vm")
        self.assertTrue(wait_until(lambda: not running(proxy)), "the proxy has ended")
        self.assertEqual(desk.command("pwrite " + LOGIN.hex()), "ended")
        self.assertEqual(desk.command("pread 1000"), "block none")
        self.assertEqual(desk.command("pclose"), "closed")
        desk.close()
        self.assertEqual(other.lock_files(), [])

    def test_main_removes_the_quotes_a_session_keeps(self):
        if proxy_kind() != "standin":
            self.skipTest("the stand-in records its command line")
        self.term.answers("30", [("31", "")])
        self.term.start()
        other = self.elsewhere()
        argv0 = os.path.join(other.bin, "kiv_dt")
        cases = [("main", other, "my cfg.cfg", ["3#4", "my cfg.cfg", TID]),
                 ("main", other, "-", ["3#4", "-", TID]),
                 ("session", self.home, "my cfg.cfg", ["3#4", '"my cfg.cfg"', TID]),
                 ("session", self.home, "", ["3#4", "-", TID])]
        for way, home, path, argv in cases:
            with self.subTest(way=way, path=path):
                desk = self.plain_desk()
                if way == "main":
                    self.assertEqual(desk.command("main\t%s\t%s\t%s" % (argv0, path, TID)),
                                     "main ret=0")
                    self.assertEqual(desk.command("pread 30000"), "block " + b"HELLO".hex())
                    desk.command("pwrite " + LOGIN.hex())
                    self.assertEqual(desk.command("pread 30000"), "block " + msg("31", TID).hex())
                else:
                    self.assertEqual(desk.create(path), "create ok")
                    self.assertEqual(desk.do(LOGIN).ret, 0)
                    self.assertEqual(desk.do().ret, 9)
                desk.close()
                starts = [e for e in standin_events(home.dir) if e["event"] == "start"]
                self.assertEqual(starts[-1]["argv"], argv)
                self.assertEqual(home.lock_files(), [])

    def test_dash_handle_starts_the_proxy_without_pipes(self):
        """The handle text "-": kiv_vm runs its command-line mode, with the terminal's lock."""
        other = self.elsewhere()
        argv0 = os.path.join(other.bin, "kiv_dt")
        desk = self.plain_desk()
        self.assertEqual(desk.command("mainnp\t%s\t%s\t%s" % (argv0, "my cfg.cfg", TID)),
                         "main ret=0")
        desk.close()
        self.assertEqual(other.lock_files(), [], "released when the library went")
        if proxy_kind() == "standin":
            events = [e for e in standin_events(other.dir) if e["event"] in ("start", "end")]
            self.assertEqual([e["event"] for e in events], ["start", "end"])
            self.assertEqual(events[0]["argv"], ["-", "my cfg.cfg", TID])
        log = other.log_text() + self.home.log_text()
        self.assertIn("[VeltaS] Started: %skiv_vm - my cfg.cfg %s <Handle: " %
                      (other.bin + os.sep, TID), log)

    def test_the_next_call_and_the_unload_wait_for_the_proxy_before(self):
        """A proxy started by main goes on until it ends by itself (within 30 s), whether main
        is called again, for another terminal, or the library unloads."""
        if proxy_kind() != "standin":
            self.skipTest("the stand-in is told when to end")
        for way in ("next call", "unload"):
            with self.subTest(way=way):
                other = self.elsewhere()
                with open(other.path("standin.json"), "w") as f:
                    json.dump({"runs": [[{"hello": True},
                                         {"wait_file": "release", "timeout_ms": 600000},
                                         {"close": "#0"}],
                                        [{"hello": True}, {"close": "#0"}]]}, f)
                argv0 = os.path.join(other.bin, "kiv_dt")
                desk = self.plain_desk()
                self.assertEqual(desk.command("main\t%s\t-\t%s" % (argv0, TID)), "main ret=0")
                if way == "next call":
                    desk.send("main\t%s\t-\t%s" % (argv0, OTHER_TID))
                    self.assertFalse(desk.replied_within(1.5), "main waits for the proxy before")
                else:
                    desk.proc.stdin.close()
                    with self.assertRaises(subprocess.TimeoutExpired, msg="unloading waits"):
                        desk.proc.wait(timeout=1.5)
                with open(other.path("release"), "w"):
                    pass
                if way == "next call":
                    self.assertEqual(desk.reply(), "main ret=0")
                else:
                    desk.proc.wait(timeout=120)
                desk.close()
                events = [(e["run"], e["event"]) for e in standin_events(other.dir)
                          if e["event"] in ("start", "end")]
                expected = [(0, "start"), (0, "end")]
                if way == "next call":
                    expected += [(1, "start"), (1, "end")]
                self.assertEqual(events, expected, "the first proxy ran to its own end")
                self.assertEqual(other.lock_files(), [])

    def test_bad_terminal_ids_start_nothing(self):
        other = self.elsewhere()
        argv0 = os.path.join(other.bin, "kiv_dt")
        desk = self.plain_desk()
        for fields in (["x.cfg", ""], ["x.cfg", "00012345678"], ["x.cfg", "../x"],
                       ["x.cfg", "12 34"], ["x.cfg", "??????????"], ["x.cfg", "12;34"],
                       ["x.cfg"]):
            with self.subTest(fields=fields):
                line = "\t".join(["main", argv0] + fields)
                self.assertEqual(desk.command(line), "main ret=-1")
                self.assertEqual(other.lock_files(), [])
        self.assertEqual(standin_events(other.dir), [])


class ForkedDeskTest(DeskCase):
    """A cash desk forks a child (for a printer, a helper) that ends with exit(0), which runs
    the library's destructors, and may destroy the session first (an atexit handler): the
    proxy, its answers and the terminal's lock stay with the process that started them."""

    def setUp(self):
        super().setUp()
        self.lock = self.home.path("cid1234567.lck")
        self.proxy_program = os.path.join(self.home.bin, "kiv_vm")
        self.holds = []

    def tearDown(self):
        # A test that failed half-way leaves no terminal holding on, and so no proxy waiting.
        for name in self.holds:
            self.let_go(name)
        super().tearDown()

    def sale(self, parts):
        """The terminal's script of a sale: lists of answers, and between them the names of
        files it waits for (let_go) before it goes on; the stand-in ends with "#0"."""
        sim, standin = [], []
        for part in parts:
            if isinstance(part, str):
                self.holds.append(part)
                sim.append({"wait_file": self.home.path(part), "timeout_ms": 600000})
                standin.append({"wait_file": part, "timeout_ms": 600000})
            else:
                sim += [{"send": w, "data": d} for w, d in part]
                standin += [{"send": {"wid": w, "data": d}} for w, d in part]
        self.term.raw("10", sim, standin + [{"close": "#0"}])
        self.term.start()

    def let_go(self, name):
        with open(self.home.path(name), "w"):
            pass

    def still_the_parents(self, proxies):
        self.assertEqual(self.home.lock_files(), ["cid1234567.lck"], "the lock file is there")
        self.assertTrue(lock_held(self.lock), "and held")
        self.assertEqual(running(self.proxy_program), proxies, "the proxy runs on")

    def test_child_of_the_desk_that_ran_main_leaves_the_proxy_and_its_terminal(self):
        self.sale([[("50", "")], "release", [("60", result_data()), ("32", "1THANK YOU")]])
        desk = Desk(self.home)
        self.desks.append(desk)
        second = self.desk()
        argv0 = os.path.join(self.home.bin, "kiv_dt")
        self.assertEqual(desk.command("main\t%s\t-\t%s" % (argv0, TID)), "main ret=0")
        self.assertEqual(desk.command("pread 30000"), "block " + b"HELLO".hex())
        self.assertEqual(desk.command("pwrite " + SALE.hex()), "written")
        self.assertEqual(desk.command("pread 30000"), "block " + msg("50", TID).hex())
        proxies = running(self.proxy_program)
        self.assertEqual(len(proxies), 1, proxies)

        self.assertEqual(desk.command("fork"), "child exited 0")
        self.still_the_parents(proxies)

        # Another desk's request for the terminal waits for its lock: no second proxy.
        second.send(Desk.do_line(SALE))
        self.assertTrue(wait_until(lambda: "[VeltaS] Wait for the terminal's lock, held by "
                                           "another operation: " + self.lock
                                   in self.home.log_text()), self.home.log_text())
        self.assertFalse(second.replied_within(0))
        self.still_the_parents(proxies)

        self.let_go("release")
        self.assertEqual(desk.command("pread 30000"),
                         "block " + msg("60", TID, result_data()).hex())
        self.assertEqual(desk.command("pread 30000"),
                         "block " + msg("32", TID, "1THANK YOU").hex())
        self.assertTrue(desk.command("pread 30000").startswith("block " + b"#0".hex()))
        self.assertEqual(desk.command("pclose"), "closed")
        # Unloading the library waits for the proxy and releases the terminal.
        desk.close()
        reply = second.reply()
        self.assertTrue(reply.startswith("ret=0 out=" + msg("50", TID).hex()), reply)
        for ret in (0, 0, 9):
            self.assertEqual(second.do().ret, ret)
        self.assertEqual(self.home.lock_files(), [])
        if proxy_kind() == "standin":
            order = [(e["run"], e["event"]) for e in standin_events(self.home.dir)
                     if e["event"] in ("start", "end")]
            self.assertEqual(order, [(0, "start"), (0, "end"), (1, "start"), (1, "end")],
                             "the second proxy started after the first had ended")

    def destroyed_in_a_child(self, result_in_the_pipe):
        """A sale runs: the desk has the "50", the terminal holds the rest until "release";
        with result_in_the_pipe its "60" waits unread in the pipe by then. The desk's child
        destroys the session and exits; the parent collects the rest of the sale whole."""
        result = msg("60", TID, result_data())
        if result_in_the_pipe:
            self.sale([[("50", "")], "go", [("60", result_data())], "release",
                       [("32", "1THANK YOU")]])
        else:
            self.sale([[("50", "")], "release", [("60", result_data()), ("32", "1THANK YOU")]])
        desk = self.desk()
        r = desk.do(SALE)
        self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
        proxies = running(self.proxy_program)
        self.assertEqual(len(proxies), 1, proxies)
        if result_in_the_pipe:
            pipe = pipe_of(proxies[0])
            self.assertIsNotNone(pipe)
            self.let_go("go")
            self.assertTrue(wait_until(
                lambda: (unread_in_pipe(desk.proc.pid, pipe) or 0) >= len(result) + 4))

        self.assertEqual(desk.command("fork destroy"), "child exited 0")
        self.still_the_parents(proxies)

        self.let_go("release")
        r = desk.do()
        self.assertEqual((r.ret, r.out), (0, result))
        r = desk.do()
        self.assertEqual((r.ret, r.out), (0, msg("32", TID, "1THANK YOU")))
        self.assertTrue(lock_held(self.lock), "released only at the operation's end")
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, msg("32", TID, "1THANK YOU")))
        self.assertEqual(self.home.lock_files(), [])
        self.assertEqual(desk.destroy(), "destroyed")

    def test_child_that_destroys_the_session_leaves_the_running_sale(self):
        self.destroyed_in_a_child(result_in_the_pipe=False)

    def test_child_that_destroys_the_session_reads_no_answer_waiting_in_the_pipe(self):
        self.destroyed_in_a_child(result_in_the_pipe=True)


class FullDiskTest(DeskCase):
    """The file system of the log fills up in the middle of a sale. Logging must not hold up
    the payment: the cash desk gets the terminal's answers, and the emergency log (in the
    working directory, elsewhere) says why the log is missing lines."""

    def setUp(self):
        super().setUp()
        self.logfs = self.home.path("logfs")
        os.mkdir(self.logfs)
        self.mounted = private_tmpfs(self.logfs, "size=1m")
        if not self.mounted:
            self.skipTest("no private tmpfs (not root?)")
        self.home.set("ENV", "LOGFILE", os.path.join(self.logfs, "kiv_comm.log"))

    def tearDown(self):
        try:
            close_desks(self.desks)
        finally:
            self.desks = []
            self.term.stop()
            if self.mounted:
                subprocess.run(["umount", self.logfs], check=False)
            self.home.remove()

    def test_sale_goes_on_when_the_log_fills_up(self):
        release = self.home.path("release")
        answers = [("60", result_data()), ("32", "1THANK YOU")]
        self.term.raw("10",
                      [{"send": "50"}, {"wait_file": release, "timeout_ms": 600000}] +
                      [{"send": w, "data": d} for w, d in answers],
                      [{"send": {"wid": "50"}}, {"wait_file": "release", "timeout_ms": 600000}] +
                      [{"send": {"wid": w, "data": d}} for w, d in answers] + [{"close": "#0"}])
        self.term.start()
        desk = self.desk()
        r = desk.do(SALE)
        self.assertEqual((r.ret, r.out), (0, msg("50", TID)))
        self.assertIn("[VeltaS] WriteBlock: ", self.read_log())
        fill_up(self.logfs)
        with open(release, "w"):
            pass

        r = desk.do()
        self.assertEqual((r.ret, r.out[:2]), (0, b"60"), "the terminal's answer")
        r = desk.do()
        self.assertEqual((r.ret, r.out), (0, msg("32", TID, "1THANK YOU")))
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, msg("32", TID, "1THANK YOU")))
        self.assertEqual(self.home.lock_files(), [])

        # Each process says once what the log lacks, naming the full disk.
        notes = [line for line in self.home.read("work/kiv_expt.log").splitlines() if line]
        self.assertTrue(notes)
        writers = {}
        for line in notes:
            self.assertIn("No space left on device", line)
            self.assertNotIn("skip block log", line)
            pid, text = line.split(" : ", 1)[0][-10:], line.split(" : ", 1)[1].split(":")[0]
            writers.setdefault(pid, []).append(text)
        for pid, texts in writers.items():
            self.assertEqual(len(texts), len(set(texts)), "once per process: %r" % notes)
        if proxy_kind() == "real":
            self.assertEqual(len(writers), 2, "the library's and the proxy's: %r" % notes)

    def read_log(self):
        try:
            with open(os.path.join(self.logfs, "kiv_comm.log"), encoding="latin-1") as f:
                return f.read()
        except OSError:
            return ""


class MissingConfigurationTest(DeskCase):
    """veltamgl.cfg names the log: when it cannot be read, the library and the proxy say so,
    with the path and the reason, in the emergency log of the cash desk's working directory."""

    def test_reason_and_path_reach_the_emergency_log(self):
        path = self.home.path("veltamgl.cfg")
        for case, reason in (("missing", "No such file or directory"),
                             ("directory", "Is a directory")):
            with self.subTest(case=case):
                if os.path.isdir(path):
                    os.rmdir(path)
                elif os.path.exists(path):
                    os.remove(path)
                if case == "directory":
                    os.mkdir(path)
                emergency = self.home.path("work", "kiv_expt.log")
                if os.path.exists(emergency):
                    os.remove(emergency)
                desk = self.desk()
                r = desk.do(LOGIN)
                # The defaults hold: code page 1251, and the proxy cannot start its session.
                self.assertEqual(r.ret, 9)
                if proxy_kind() == "real":
                    self.assertEqual(r.out, msg("5X", TID, XA_1251))
                lines = self.home.read("work/kiv_expt.log").splitlines()
                library = [l for l in lines if " : [VeltaS] " in l]
                self.assertEqual(len(library), 1, lines)
                self.assertTrue(library[0].endswith(
                    " : [VeltaS] %s cannot be read (%s): nothing is logged and the defaults "
                    "hold" % (path, reason)), library[0])
                if proxy_kind() == "real":
                    proxy = [l for l in lines if " : [VeltaM] " in l]
                    self.assertEqual(len(proxy), 1, lines)
                    self.assertTrue(proxy[0].endswith(
                        " : [VeltaM] %s cannot be read (%s): nothing is logged and kiv_vm ends"
                        % (path, reason)), proxy[0])
                self.assertEqual(desk.destroy(), "destroyed")


class FifoConfigurationTest(DeskCase):
    """A FIFO where a configuration file belongs, with no writer ever: it is refused at once and
    a line names it; nothing waits for a writer."""

    NOT_REGULAR = "not a regular file"

    def setUp(self):
        super().setUp()
        self.fifos = []

    def tearDown(self):
        # A process still waiting in its open of a FIFO (a failing run) is let go first, and
        # the FIFO goes, so that closing the desks does not wait for it.
        for path in self.fifos:
            try:
                fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
            except OSError:
                continue
            os.remove(path)
            os.close(fd)
        super().tearDown()

    def make_fifo(self, path):
        if os.path.exists(path):
            os.remove(path)
        os.mkfifo(path)
        self.fifos.append(path)

    def naming(self, lines, path, tag):
        return [l for l in lines if (" : %s " % tag) in l and path in l and self.NOT_REGULAR in l]

    def test_terminal_file(self):
        self.term.answers("30", [("31", "")])
        self.term.start()
        own = self.home.path("1234567.cfg")
        if proxy_kind() == "real":
            # The simulator's address goes where the proxy finds it without the till's own file.
            with open(own) as f:
                addr = re.search(r"^ADDR=(.*)$", f.read(), re.M).group(1)
            self.home.set("PROXY", "ADDR", addr)
        self.make_fifo(own)
        desk = self.desk()
        r = desk.do(LOGIN)
        self.assertEqual((r.ret, r.out), (0, msg("31", TID)))
        r = desk.do()
        self.assertEqual((r.ret, r.out), (9, msg("31", TID)))
        self.assertEqual(desk.destroy(), "destroyed")
        lines = self.home.log_text().splitlines()
        self.assertEqual(len(self.naming(lines, own, "[VeltaS]")), 1, lines)
        if proxy_kind() == "real":
            self.assertEqual(len(self.naming(lines, own, "[VeltaM]")), 1, lines)

    def test_global_file(self):
        path = self.home.path("veltamgl.cfg")
        self.make_fifo(path)
        desk = self.desk()  # the library's load and eftp_create
        lines = self.home.read("work/kiv_expt.log").splitlines()
        self.assertEqual(len(self.naming(lines, path, "[GSLog]")), 1, lines)
        self.assertEqual(len(self.naming(lines, path, "[VeltaS]")), 1, lines)
        # The defaults hold, as without the file: the proxy cannot start its session.
        r = desk.do(LOGIN)
        self.assertEqual(r.ret, 9)
        if proxy_kind() == "real":
            self.assertEqual(r.out, msg("5X", TID, XA_1251))
            lines = self.home.read("work/kiv_expt.log").splitlines()
            self.assertEqual(len(self.naming(lines, path, "[VeltaM]")), 1, lines)
        self.assertEqual(desk.destroy(), "destroyed")


class TestDriverTest(DeskCase):
    def test_login_and_sale(self):
        self.term.answers("30", [("31", "")])
        self.sale_answers()
        self.term.start()
        done = subprocess.run([os.path.join(self.home.bin, "kiv_dt"), "1234567", "0", "100"],
                              cwd=self.home.work, capture_output=True, timeout=300)
        out = self.home.read("work/stdout.txt")
        self.assertEqual(done.returncode, 0, out)
        self.assertIn("KIV_DT: Recevd (31000123456700)", out)
        self.assertIn("KIV_DT: Recevd (60", out)
        self.assertIn("************1111=****", out)
        self.assertNotIn("4111111111111111", out)
        self.assertIn("KIV_DT: Finished (3200012345670A1THANK YOU,9)", out)


if __name__ == "__main__":
    unittest.main()
