#!/usr/bin/env python3
"""Copies the borrowed Markdown inputs into the seed corpus of markdown_fuzz.

In: a folder holding examples.json (a list of {"file", "number", "markdown"})
and the document they come from. Out: fuzz/corpus/markdown/, one file per
example, and the document cut at blank lines into pieces of a few kilobytes, so that every seed stays
far below the fuzzer's input size limit and mutations stay cheap.
Run once by hand when the inputs change; the result is committed.
"""
import json
import pathlib
import sys

source = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "../shared/commonmark-inputs")
target = pathlib.Path(__file__).resolve().parent / "corpus" / "markdown"
target.mkdir(parents=True, exist_ok=True)

prefixes = {"spec.txt": "example", "regression.txt": "regression", "smart_punct.txt": "smart"}
for example in json.loads((source / "examples.json").read_text(encoding="utf-8")):
    name = "cm-%s-%04d.md" % (prefixes.get(example["file"], "other"), example["number"])
    (target / name).write_bytes(example["markdown"].encode("utf-8"))

document = (source / "spec.txt").read_bytes()
piece, number = b"", 0
for paragraph in document.split(b"\n\n"):
    piece += paragraph + b"\n\n"
    if len(piece) >= 4096:
        number += 1
        (target / ("cm-doc-part-%03d.md" % number)).write_bytes(piece)
        piece = b""
if piece:
    number += 1
    (target / ("cm-doc-part-%03d.md" % number)).write_bytes(piece)
