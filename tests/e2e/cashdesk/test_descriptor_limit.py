"""A cash desk with a small soft limit of descriptors (64), as a supervisor may start a till.
Selling through threads that come and go must not use the limit up: each of 100 sales is
approved. A desk that has no free descriptor left when it sells gets its answer within a
bound (an error: the library cannot even make its pipes to the proxy), its log lines not
waiting on a lock file they cannot open either; once the desk has closed descriptors again its
next sale is approved. Through the library, the real kiv_vm and the terminal simulator, at the
system's own waits.
"""

import re
import time
import unittest

from desk_harness import Desk, Result
from test_thread_desk_log import LOGIN, SALE, FlatDescriptorsCase, desk_on_threads

LIMIT = 64
SALES = 100
# The sale with no free descriptor: its log lines wait the log's 3-s bound once at most, and
# the library gives up at once on the pipes it cannot make.
NO_DESCRIPTOR_SALE_S = 15
# How long the test waits for any of that sale's answers: far beyond the bound. A desk that
# has not answered by then is ended.
ANSWER_S = 90


class DescriptorLimitTest(FlatDescriptorsCase):
    def test_100_sales_on_threads_that_end_within_a_limit_of_64(self):
        desk = desk_on_threads(self, nofile=LIMIT)
        self.run_usual(desk, [LOGIN])
        approved, failure = 0, None
        while approved < SALES:
            try:
                self.run_usual(desk, [SALE])
            except AssertionError as e:
                failure = e
                break
            approved += 1
        self.assertEqual(approved, SALES, "sales approved of %d; the next one: %s; the desk "
                         "holds %d descriptors" % (SALES, failure, len(desk.descriptors())))
        self.end_desk(desk)

    def timed_sale(self, desk):
        """A sale to its end, each answer waited for ANSWER_S at most (else the desk is ended
        and the test fails): (its answers, seconds it took)."""
        started = time.monotonic()
        answers = []
        desk.send(Desk.do_line(SALE))
        while True:
            if not desk.replied_within(ANSWER_S):
                desk.kill()
                self.desks.remove(desk)
                self.fail("no answer %.0f s after the sale began (its bound: %d s); answers "
                          "before: %r" % (time.monotonic() - started, NO_DESCRIPTOR_SALE_S,
                                          answers))
            answers.append(Result(desk.reply("do")))
            if answers[-1].ret != 0 or len(answers) == 10:
                return answers, time.monotonic() - started
            desk.send(Desk.do_line())

    def test_sale_with_no_free_descriptor_is_answered_in_time_and_the_next_one_approved(self):
        desk = self.new_desk()
        self.assertEqual(desk.command("nofile %d" % LIMIT), "nofile set")
        self.run_usual(desk, [LOGIN])
        filled = desk.command("fillfds")
        self.assertRegex(filled, r"^filled [1-9]\d*$")
        answers, took = self.timed_sale(desk)
        self.assertLessEqual(took, NO_DESCRIPTOR_SALE_S,
                             "the sale with no free descriptor: %r" % answers)
        # The library's own failure: it cannot make the pipes to the proxy.
        self.assertEqual((answers[-1].ret, answers[-1].out[:2]), (9, b"5X"), answers)
        self.assertEqual(desk.command("freefds"), "freed " + filled.split()[1])
        self.run_usual(desk, [SALE])
        self.end_desk(desk)


if __name__ == "__main__":
    unittest.main()
