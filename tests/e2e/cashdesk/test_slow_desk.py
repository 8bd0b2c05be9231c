"""A cash desk that takes its time between two calls (it prints each line, or the cashier
answers a dialog) while the terminal goes on sending: large print lines must reach the pipe
while an earlier answer still waits there unread, so that the proxy keeps serving the
terminal. Through the library, the real kiv_vm and the terminal simulator, at the system's own
waits (no shortened ones).
"""

import time
import unittest

from desk_harness import Desk, RealDeskCase, Result, msg, result_data

TID = "0001234567"
SALE = msg("10", TID, "000000000100")
# What a slow printer or a cashier at a dialog costs between two calls: longer than the
# terminal's three tries of an ENQ (3 s each) together.
DESK_PAUSE_S = 12
# Print lines larger than a page of the pipe, the second one larger than two.
LINES = (6000, 12000)


def print_line(size):
    """The data of a print line "32" of size bytes that is not the slip's last: "0", then
    text."""
    return "0" + "".join(chr(0x41 + i % 26) for i in range(size - 1))


class SlowDeskTest(RealDeskCase):
    def test_large_print_lines_reach_the_desk_while_an_earlier_answer_waits_unread(self):
        answers = [("50", ""), ("60", result_data())]
        answers += [("32", print_line(size)) for size in LINES]
        answers += [("32", "1THANK YOU")]
        self.term.answers("10", answers)
        self.term.start()
        desk = self.new_desk()

        got = [Result(desk.command(Desk.do_line(SALE)))]
        while got[-1].ret == 0 and len(got) <= len(answers):
            time.sleep(DESK_PAUSE_S)
            got.append(Result(desk.command(Desk.do_line())))
        self.assertEqual([r.ret for r in got], [0] * len(answers) + [9])
        self.assertEqual([r.out for r in got[:-1]], [msg(w, TID, d) for w, d in answers],
                         "every answer whole and in order")
        self.assertEqual(got[-1].out, msg("32", TID, "1THANK YOU"))

        with open(self.term.sims[0][1]) as f:
            record = f.read().split("\n")
        self.assertEqual([line for line in record if line.startswith("enq_")], [],
                         "every ENQ of the terminal answered")
        self.assertEqual(len([line for line in record if line.startswith("sent ")]), len(answers))
        self.assertEqual(self.home.lock_files(), [])


class SlowReapingDeskTest(SlowDeskTest):
    """The same with a desk that reaps its children in a SIGCHLD handler of its own."""

    SIGCHLD = "waitreap"


if __name__ == "__main__":
    unittest.main()
