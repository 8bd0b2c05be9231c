"""The README's demo judges the authorisation result "60" it shows: a "60" that does not fit
the message layout, or does not approve the sale, fails the demo, with the terminal
simulator and with the authorisation host alike.

Environment (set by CMake): KIV_BUILD_DIR, the build tree the demo runs from.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
ESC = "\x1b"
TAIL = "A1B2C3" + ESC + "4111111111111111=2612" + ESC + "VISA" + ESC + "APPROVED" + ESC
HEAD = "0" + "000000000100" + "643" + "20261214093000"


class DemoResultTest(unittest.TestCase):
    def run_demo(self, result, host):
        home = tempfile.mkdtemp(prefix="kiv_demo_")
        self.addCleanup(shutil.rmtree, home, True)
        args = ["bash", os.path.join(ROOT, "scripts", "demo.sh"), "--no-deps", "--no-build",
                "--build-dir", os.environ["KIV_BUILD_DIR"], "--home", home, "--result", result]
        if host:
            args.append("--host")
        return subprocess.run(args, capture_output=True, text=True, errors="replace",
                              timeout=300)

    def test_a_malformed_or_declining_result_fails_the_demo(self):
        cases = [
            # The demo's own "60" as it was: a merchant id of 16 digits where the layout has
            # 15, so that the response code read "0A" and the reference number was shifted.
            ("merchant id of 16 digits",
             HEAD + "0000000000001123456789012000A1B2C3" + TAIL[6:],
             "response code 0A, reference number 345678901200",
             "the response code is not 00 (approved)"),
            ("declined", HEAD + "000000000000001" + "123456789012" + "05" + TAIL,
             "response code 05, reference number 123456789012",
             "the response code is not 00 (approved)"),
            ("another reference number", HEAD + "000000000000001" + "999999999999" + "00" + TAIL,
             "response code 00, reference number 999999999999",
             "the reference number is not 123456789012, the one the peer gave"),
        ]
        for host in (False, True):
            for name, result, shown, problem in cases:
                with self.subTest(case=name, host=host):
                    run = self.run_demo(result, host)
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    self.assertIn("demo: " + shown, run.stdout)
                    self.assertIn('demo: the "60" is malformed: ' + problem, run.stderr)
                    self.assertNotIn("sale completed", run.stdout)

    def test_the_demo_result_passes(self):
        result = HEAD + "000000000000001" + "123456789012" + "00" + TAIL
        for host in (False, True):
            with self.subTest(host=host):
                run = self.run_demo(result, host)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn("demo: response code 00, reference number 123456789012",
                              run.stdout)
                self.assertIn("demo: sale completed", run.stdout)


if __name__ == "__main__":
    unittest.main()
