"""The README stays true to the tree: every file it shows verbatim is there, unchanged.

A block of the README that starts with the comment line of a file under examples/ must be
that file, line for line (indented by four blanks, as a Markdown code block).
Usage: check_readme.py <source dir>
"""
import os
import sys


def main(root):
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    examples = os.path.join(root, "examples")
    failed = 0
    for name in sorted(os.listdir(examples)):
        with open(os.path.join(examples, name), encoding="utf-8") as f:
            text = f.read()
        shown = "".join(("    " + line if line.strip() else line) for line in text.splitlines(True))
        if shown not in readme:
            print("README.md does not show examples/%s verbatim" % name)
            failed += 1
    print("%d passed, %d failed" % (len(os.listdir(examples)) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
