#!/usr/bin/env python3
"""Turns the Markdown case files into fuzzing seeds.

In: the folder of case files (tests/cases) and a folder to fill. Out: one
seed per case holding its Markdown input, and one holding its expected HTML
(HTML is Markdown input too, and exercises the raw HTML rules), decoded
exactly as the case runner decodes them: the visible markers for a tab, a
blank, a carriage return and a NUL become those bytes, and a final end mark
drops the line feed of the section's last line. Seeds are written at build
or campaign time into a scratch folder, never into the repository.
"""
import pathlib
import sys

MARKERS = [("\u2192", "\t"), ("\u2420", " "), ("\u240d", "\r"), ("\u2400", "\0")]
END_MARK = "\u220e\n"


def decode(lines):
    text = "".join(line + "\n" for line in lines)
    if text.endswith(END_MARK):
        text = text[: -len(END_MARK)]
    for marker, byte in MARKERS:
        text = text.replace(marker, byte)
    return text.encode("utf-8", "surrogateescape")


def cases(path):
    state, name, line_no, input_lines, output_lines = "outside", "", 0, [], []
    raw = path.read_bytes().decode("utf-8", "surrogateescape")
    for number, line in enumerate(raw.split("\n"), 1):
        if state == "outside":
            if line.startswith("%%% case:"):
                state, line_no, input_lines, output_lines = "input", number, [], []
        elif state == "input":
            if line in ("%%% html", "%%% smart"):
                state = "output"
            else:
                input_lines.append(line)
        elif line == "%%% end":
            yield line_no, decode(input_lines), decode(output_lines)
            state = "outside"
        else:
            output_lines.append(line)


def main():
    source, target = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    target.mkdir(parents=True, exist_ok=True)
    count = 0
    for path in sorted(source.glob("*.cases")):
        for line_no, markdown, html in cases(path):
            stem = "case-%s-%05d" % (path.stem, line_no)
            (target / (stem + ".md")).write_bytes(markdown)
            (target / (stem + ".html")).write_bytes(html)
            count += 1
    print("%d cases from %s" % (count, source))


if __name__ == "__main__":
    main()
