#!/usr/bin/env python3
"""Writes a Markdown input file (a fuzz finding, once minimised) as a case of
the case files, ready to paste into tests/cases/*.cases.

In: the input file and a name for the case. Out, on standard output: the
case, its input written with the case files' visible markers (a tab as →, a
carriage return as ␍, a NUL byte as ␀, a blank at the end of a line as ␠,
and ∎ after the last line when the input does not end with a line feed), and
as its expected HTML what the built tessel makes of it now, taken through a
page with a Markdown directive the way a user runs it. That output is a
starting point, not the truth: read it, and correct it to what the dialect
says before the fix.

Refused: an input that holds one of the marker characters itself or a line
beginning with "%%%", which the case format cannot hold; such a finding
becomes a test in C++ instead (tests/README.md).

Usage: python3 fuzz/finding-to-case.py FILE "what the case shows" [--tessel build/default/tessel]
"""
import argparse
import os
import subprocess
import sys
import tempfile

MARKERS = ["\u2192", "\u2420", "\u240d", "\u2400", "\u220e"]
ENCODE = [("\t", "\u2192"), ("\r", "\u240d"), ("\0", "\u2400")]


def encode(data):
    """The section lines that the case runner decodes back to data."""
    text = data.decode("utf-8", "surrogateescape")
    finished = text.endswith("\n")
    lines = (text[:-1] if finished else text).split("\n")
    out = []
    for line in lines:
        for byte, marker in ENCODE:
            line = line.replace(byte, marker)
        stripped = line.rstrip(" ")
        out.append(stripped + "\u2420" * (len(line) - len(stripped)))
    if not finished:
        out[-1] += "\u220e"
    return out


def convert(tessel, data):
    with tempfile.TemporaryDirectory() as tree:
        with open(os.path.join(tree, "in.md"), "wb") as f:
            f.write(data)
        with open(os.path.join(tree, "page.html"), "wb") as f:
            f.write(b"{{tessel --md-to-html @in.md}}")
        r = subprocess.run([tessel, "-C", tree], capture_output=True)
        if r.returncode != 0:
            return None, r
        with open(os.path.join(tree, "pageOUT.html"), "rb") as f:
            copy = f.read()
    # The page is the directive alone, so its copy is the fragment and the
    # one line feed that follows every inserted text.
    return copy[:-1], r


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("file")
    ap.add_argument("name")
    ap.add_argument("--tessel", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                     "default", "tessel"))
    args = ap.parse_args()
    with open(args.file, "rb") as f:
        data = f.read()
    text = data.decode("utf-8", "surrogateescape")
    if any(m in text for m in MARKERS) or any(line.startswith("%%%") for line in text.split("\n")):
        sys.exit("%s holds a marker character or a line beginning with %%%%%%: write it as a C++ test" % args.file)
    html, run = convert(args.tessel, data)
    if html is None:
        sys.exit("tessel failed on it (status %d): %s" % (run.returncode, run.stderr.decode(errors="replace")))
    lines = ["%%% case: " + args.name] + encode(data) + ["%%% html"] + encode(html) + ["%%% end"]
    # Bytes that are not UTF-8 go out as they came in.
    sys.stdout.buffer.write(("\n".join(lines) + "\n").encode("utf-8", "surrogateescape"))


if __name__ == "__main__":
    main()
