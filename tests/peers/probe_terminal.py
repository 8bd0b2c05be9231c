#!/usr/bin/env python3
"""A payment terminal as far as the serial port probe sees it, on a pseudo-terminal.

Opens a pseudo-terminal pair, optionally makes --link PATH a symbolic link to its terminal
side (so a numbered port can name it), and prints "PTY <path>" as its first line. Answers
every ENQ (0x05) with --answer: "ack" (0x06), "nak" (0x15) or "none" (silence). Reports each
byte it receives on standard output as "ENQ", "EOT" or "BYTE xx". Ends when its standard
input closes.
"""
import argparse
import os
import select
import sys
import tty

ANSWERS = {"ack": b"\x06", "nak": b"\x15", "none": b""}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--answer", choices=sorted(ANSWERS), default="ack")
    ap.add_argument("--link", help="symbolic link to create to the terminal side")
    args = ap.parse_args()

    master, slave = os.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    if args.link:
        os.symlink(path, args.link)
    print("PTY %s" % (args.link or path), flush=True)

    stdin = sys.stdin.buffer.raw
    while True:
        ready, _, _ = select.select([master, stdin], [], [], 60)
        if not ready:
            continue
        if stdin in ready and not stdin.read(1):
            break
        if master in ready:
            try:
                data = os.read(master, 1024)
            except OSError:
                continue
            for b in data:
                if b == 0x05:
                    print("ENQ", flush=True)
                    if ANSWERS[args.answer]:
                        os.write(master, ANSWERS[args.answer])
                elif b == 0x04:
                    print("EOT", flush=True)
                else:
                    print("BYTE %02x" % b, flush=True)
    if args.link:
        try:
            os.unlink(args.link)
        except OSError:
            pass


if __name__ == "__main__":
    main()
