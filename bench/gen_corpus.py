#!/usr/bin/env python3
"""Benchmark corpus generator: a seed in, a folder of Markdown inputs out.

Three sets, all a pure function of the seed (the same seed gives the same
bytes on every machine and Python version, since only random.Random seeded
with a string and its integer methods are used):

  realistic/   documents of about 10 KB, 1 MB and 16 MB that mix every
               construct of tessel's dialect in the proportions of ordinary
               prose documentation;
  patho/       inputs known to make naive parsers quadratic, each at two
               sizes ten times apart (NAME-small.md, NAME-big.md);
  site/        a site of nested folders: pages that include a shared header,
               a shared footer and a small Markdown file of their own, among
               files the walk must skip.

A manifest.json beside them lists every input, and site-manifest.tsv lists
for each page its output and input files (used by the physical baseline;
an output of "-" marks a file that is read and not expanded).
The one idea: documents are built from weighted random choices of whole
blocks and of inline constructs inside sentences, so proportions stay the
same at every size; generation stops at the first block boundary past the
target size.

Usage: gen_corpus.py OUTDIR [--seed N] [--sets realistic,patho,site]
                            [--sizes 10k,1m,16m] [--pages N]
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import sys

KIB = 1024
MIB = 1024 * 1024

REALISTIC_SIZES = {"10k": 10 * KIB, "1m": MIB, "16m": 16 * MIB}

# ---------------------------------------------------------------------------
# Vocabulary: pseudo-words from syllables, so the prose is nobody's text.

SYLLABLES = ("ba be bi bo bu ca ce co cu da de di do fa fe fi fo ga ge go "
             "ha he hi ho ja jo ka ke ki ko la le li lo lu ma me mi mo mu "
             "na ne ni no nu pa pe pi po ra re ri ro ru sa se si so su ta "
             "te ti to tu va ve vi vo wa we wi ya yo za ze zo ar er in on "
             "an en el al or ur is us as os st th ch sh tr pr gr").split()

LANGUAGES = ["c", "cpp", "python", "sh", "ini", "js", "json", "html", "make",
             "go", "rust", "x++", "{.ini .conf}", ""]


def makeWords(rng, count):
    words = set()
    while len(words) < count:
        n = rng.choice((1, 2, 2, 2, 3, 3, 4))
        words.add("".join(rng.choice(SYLLABLES) for _ in range(n)))
    return sorted(words)


class Writer:
    """Random choices for one document; refs collects the reference ids a
    section uses, so that the section can define them at its end."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.words = makeWords(random.Random("words"), 3000)
        self.refs = {}
        self.headingIds = 0

    # -- small pieces -------------------------------------------------------

    def word(self):
        return self.rng.choice(self.words)

    def phrase(self, lo=1, hi=3):
        return " ".join(self.word() for _ in range(self.rng.randint(lo, hi)))

    def url(self):
        r = self.rng
        host = r.choice(("example.org", "www.example.com", "docs.example.net",
                         "example.com"))
        path = "/".join(self.word() for _ in range(r.randint(1, 3)))
        tail = r.choice(("", ".html", "/", "?id=%d" % r.randint(1, 999),
                         "#%s" % self.word(), "?q=%s&amp;page=2" % self.word()))
        return "%s://%s/%s%s" % (r.choice(("https", "http", "https")), host,
                                 path, tail)

    def refId(self):
        r = self.rng
        key = "%s-%d" % (self.word(), r.randint(1, 40))
        if key not in self.refs:
            self.refs[key] = r.choice(("Title", None))
        return key

    # -- inline constructs ----------------------------------------------------

    def inline(self):
        r = self.rng
        k = r.randrange(100)
        w = self.word
        if k < 10: return "*%s*" % self.phrase()
        if k < 15: return "_%s_" % w()
        if k < 23: return "**%s**" % self.phrase()
        if k < 25: return "__%s__" % w()
        if k < 26: return "***%s***" % w()
        if k < 28: return "~~%s~~" % self.phrase()
        if k < 37: return "`%s`" % r.choice((
            "%s()" % w(), "%s_%s" % (w(), w()), "a < b && c > d", "--%s" % w(),
            "x = \"%s\"" % w(), "%s[i]" % w(), "*p++"))
        if k < 38: return "`` a `%s` b ``" % w()
        if k < 45: return "[%s](%s)" % (self.phrase(), self.url())
        if k < 47: return "[%s](%s \"%s\")" % (self.phrase(), self.url(), self.phrase())
        if k < 48: return "[%s](</%s/%s page.html>)" % (w(), w(), w())
        if k < 52: return "[%s][%s]" % (self.phrase(), self.refId())
        if k < 54: return "[%s][]" % self.refId()
        if k < 56: return "[%s]" % self.refId()
        if k < 58: return "![%s](images/%s.png)" % (self.phrase(), w())
        if k < 59: return "![%s](/img/%s.jpg \"%s\")" % (w(), w(), w())
        if k < 60: return "![%s][%s]" % (w(), self.refId())
        if k < 62: return "<%s>" % self.url()
        if k < 63: return "<%s@example.org>" % w()
        if k < 64: return "<mailto:%s@example.net>" % w()
        if k < 68: return self.url()
        if k < 69: return "(see http://example.net/%s_(%s))" % (w(), w())
        if k < 70: return "http://example.org/%s." % w()
        if k < 72: return "<span class=\"%s\">%s</span>" % (w(), self.phrase())
        if k < 73: return "<kbd>Ctrl</kbd>+<kbd>%s</kbd>" % w()[:1].upper()
        if k < 74: return "<!-- %s -->" % self.phrase()
        if k < 76: return r.choice(("&copy;", "&#8212;", "&amp;", "AT&T",
                                    "&hellip;", "&#x2192;", "&nbsp;"))
        if k < 78: return r.choice(("\\*%s\\*" % w(), "\\_%s\\_" % w(),
                                    "\\[%s\\]" % w(), "\\`", "\\#"))
        if k < 84: return "\"%s\"" % self.phrase()
        if k < 86: return "'%s'" % self.phrase()
        if k < 89: return r.choice(("it's", "don't", "we're", "'90s", "rock 'n' roll"))
        if k < 92: return r.choice(("--", "---", "...", ". . ."))
        if k < 94: return r.choice(("(c)", "(r)", "(tm)", "(C) 2026"))
        if k < 96: return r.choice(("1/2", "3/4", "1/4", "5/8", "2/3"))
        if k < 98: return "%d--%d" % (r.randint(1, 50), r.randint(51, 99))
        return "``%s''" % self.phrase()

    def sentence(self):
        r = self.rng
        parts = []
        for i in range(r.randint(6, 18)):
            if r.randrange(7) == 0:
                parts.append(self.inline())
            else:
                parts.append(self.word())
        parts[0] = parts[0][:1].upper() + parts[0][1:]
        return " ".join(parts) + r.choice((".", ".", ".", "?", "!", ":", "..."))

    def wrapped(self, sentences, width=76, indent=""):
        """Sentences joined and broken into lines near width; a rare line
        ends in a hard break (two blanks or a backslash)."""
        r = self.rng
        lines, line = [], ""
        for word in " ".join(sentences).split(" "):
            if line and len(line) + 1 + len(word) > width:
                if r.randrange(60) == 0:
                    line += r.choice(("  ", "\\"))
                lines.append(line)
                line = word
            else:
                line = word if not line else line + " " + word
        if line:
            lines.append(line)
        return "".join(indent + l + "\n" for l in lines)

    def sentences(self, lo, hi):
        return [self.sentence() for _ in range(self.rng.randint(lo, hi))]

    # -- blocks -----------------------------------------------------------------

    def heading(self, level=None):
        r = self.rng
        level = level or r.choice((1, 2, 2, 2, 3, 3, 3, 4, 5, 6))
        text = self.phrase(2, 6)
        text = text[:1].upper() + text[1:]
        if r.randrange(4) == 0:
            text += " " + self.inline()
        if level <= 2 and r.randrange(5) == 0:
            return "%s\n%s\n\n" % (text, ("=" if level == 1 else "-") * r.randint(3, len(text)))
        line = "#" * level + " " + text
        k = r.randrange(10)
        if k < 5:
            self.headingIds += 1
            # A small set of ids, so that some repeat and need numbering.
            line += " {#%s-%d}" % (self.word(), self.headingIds % 50)
        elif k == 5:
            line += " " + "#" * level
        return line + "\n\n"

    def paragraph(self):
        return self.wrapped(self.sentences(2, 6)) + "\n"

    def itemText(self):
        r = self.rng
        return r.choice((self.phrase(2, 6), self.sentence(), self.sentence() + " " + self.sentence()))

    def bulletList(self, nested):
        r = self.rng
        marker = r.choice("-*+")
        out = []
        for _ in range(r.randint(3, 7)):
            out.append("%s %s\n" % (marker, self.itemText()))
            if nested and r.randrange(3) == 0:
                sub = r.choice("-*+")
                for _ in range(r.randint(2, 4)):
                    out.append("    %s %s\n" % (sub, self.itemText()))
                    if r.randrange(4) == 0:
                        for _ in range(r.randint(1, 3)):
                            out.append("        1. %s\n" % self.phrase(2, 5))
        return "".join(out) + "\n"

    def numberedList(self):
        r = self.rng
        return "".join("%d. %s\n" % (i + 1, self.itemText())
                       for i in range(r.randint(3, 8))) + "\n"

    def looseList(self):
        r = self.rng
        out = []
        for i in range(r.randint(2, 4)):
            marker = "%d." % (i + 1) if r.randrange(2) else "-"
            out.append("%s %s\n" % (marker, self.sentence()))
            if r.randrange(2) == 0:
                out.append("\n" + self.wrapped(self.sentences(1, 3), indent="    "))
            out.append("\n")
        return "".join(out)

    def definitionList(self):
        r = self.rng
        out = []
        for _ in range(r.randint(2, 4)):
            out.append(self.phrase(1, 3).capitalize() + "\n")
            for _ in range(r.randint(1, 2)):
                out.append(": %s\n" % self.sentence())
        return "".join(out) + "\n"

    def blockQuote(self):
        r = self.rng
        text = self.wrapped(self.sentences(1, 4))
        lines = ["> " + l if l else ">" for l in text.rstrip("\n").split("\n")]
        if len(lines) > 2 and r.randrange(3) == 0:
            lines[-1] = lines[-1][2:]  # a lazy continuation line
        out = "\n".join(lines) + "\n"
        if r.randrange(3) == 0:
            out += ">\n> > " + self.sentence() + "\n"
        if r.randrange(4) == 0:
            out += ">\n> - %s\n> - %s\n" % (self.phrase(), self.phrase())
        return out + "\n"

    def codeLines(self):
        r = self.rng
        out = []
        for _ in range(r.randint(3, 14)):
            k = r.randrange(6)
            w = self.word
            if k == 0: out.append("if (%s < %s && %s > 0) {" % (w(), w(), w()))
            elif k == 1: out.append("    %s = \"%s\";  // %s" % (w(), self.phrase(), w()))
            elif k == 2: out.append("%s(%s, %s);" % (w(), w(), r.randint(0, 999)))
            elif k == 3: out.append("}")
            elif k == 4: out.append("")
            else: out.append("# %s *not emphasis* [not a link](x) %s" % (w(), w()))
        return "".join(l + "\n" for l in out)

    def fencedCode(self):
        r = self.rng
        fence = r.choice(("```", "```", "~~~", "````"))
        lang = r.choice(LANGUAGES)
        return "%s%s\n%s%s\n\n" % (fence, lang, self.codeLines(), fence)

    def indentedCode(self):
        return "".join(("    " + l if l else "") + "\n"
                       for l in self.codeLines().split("\n")[:-1]) + "\n"

    def table(self):
        r = self.rng
        cols = r.randint(2, 6)
        aligns = [r.choice((":---", "---:", ":---:", "---", "------")) for _ in range(cols)]
        def cell():
            k = r.randrange(8)
            if k == 0: return self.inline()
            if k == 1: return "`a \\| b`"
            if k == 2: return str(r.randint(0, 99999))
            return self.phrase(1, 3)
        rows = ["| " + " | ".join(self.phrase(1, 2) for _ in range(cols)) + " |",
                "|" + "|".join(aligns) + "|"]
        for _ in range(r.randint(2, 10)):
            rows.append("| " + " | ".join(cell() for _ in range(cols)) + " |")
        return "\n".join(rows) + "\n\n"

    def rule(self):
        return self.rng.choice(("---", "***", "* * *", "___", "- - -")) + "\n\n"

    def htmlBlock(self):
        r = self.rng
        if r.randrange(3) == 0:
            return "<!-- %s -->\n\n" % self.phrase()
        tag = r.choice(("div", "aside", "section", "figure"))
        return ("<%s class=\"%s\">\n<p>%s <b>%s</b></p>\n</%s>\n\n"
                % (tag, self.word(), self.phrase(3, 8), self.word(), tag))

    def definitions(self):
        r = self.rng
        out = []
        for key, title in sorted(self.refs.items()):
            dest = self.url()
            k = r.randrange(6)
            if k == 0: dest = "<%s>" % dest
            line = "[%s]: %s" % (key, dest)
            if title:
                q = r.choice(("\"%s\"", "'%s'", "(%s)"))
                sep = "\n    " if r.randrange(5) == 0 else " "
                line += sep + q % self.phrase()
            out.append(line + "\n")
        self.refs = {}
        return "".join(out) + "\n" if out else ""

    BLOCKS = (("paragraph", 45), ("bullet", 7), ("nested", 4), ("numbered", 4),
              ("loose", 3), ("definition", 3), ("quote", 5), ("fenced", 7),
              ("indented", 2), ("table", 4), ("rule", 1), ("html", 2),
              ("heading", 6))

    def block(self):
        r = self.rng
        k = r.randrange(sum(w for _, w in self.BLOCKS))
        for name, weight in self.BLOCKS:
            if k < weight:
                break
            k -= weight
        return {
            "paragraph": self.paragraph,
            "bullet": lambda: self.bulletList(False),
            "nested": lambda: self.bulletList(True),
            "numbered": self.numberedList,
            "loose": self.looseList,
            "definition": self.definitionList,
            "quote": self.blockQuote,
            "fenced": self.fencedCode,
            "indented": self.indentedCode,
            "table": self.table,
            "rule": self.rule,
            "html": self.htmlBlock,
            "heading": self.heading,
        }[name]()

    def section(self, blocks):
        parts = [self.heading(self.rng.choice((1, 2, 2)))]
        parts += [self.block() for _ in range(blocks)]
        parts.append(self.definitions())
        return "".join(parts)


def realisticDocument(seed, name, size):
    w = Writer("%s:realistic:%s" % (seed, name))
    parts, total = [], 0
    while total < size:
        s = w.section(w.rng.randint(6, 14))
        parts.append(s)
        total += len(s)
    return "".join(parts)


def smallPage(w):
    """The Markdown of one site page: about 1 to 2 KB."""
    parts = [w.heading(1), w.paragraph()]
    for _ in range(w.rng.randint(1, 4)):
        parts.append(w.block())
    parts.append(w.definitions())
    return "".join(parts)

# ---------------------------------------------------------------------------
# Pathological inputs: name -> function(n) giving the text at size n, where
# n counts units (markers, brackets, definitions) or bytes. "big" uses the
# listed n, "small" a tenth of it.


def repeatToBytes(fragment, nbytes):
    return (fragment * (nbytes // len(fragment) + 1))[:nbytes]


def backtickRuns(n):
    rng = random.Random("backticks")
    return "".join("`" * rng.randint(1, 16) + rng.choice(("a ", "b", " c ", "d\n"))
                   for _ in range(n)) + "\n"


# Numbers in these two are of fixed width, so that ten times the units is
# exactly ten times the bytes.

def refDefinitions(n):
    uses = []
    for i in range(n):
        uses.append("[r%06d]" % i)
        uses.append("\n" if i % 10 == 9 else " ")
    defs = "".join("[r%06d]: /u/%06d\n" % (i, i) for i in range(n))
    return "".join(uses) + "\n\n" + defs


def wideTable(cols):
    header = "|" + "|".join("c%05d" % j for j in range(cols)) + "|\n"
    delim = "|" + "|".join("---" for _ in range(cols)) + "|\n"
    rows = "".join("|" + "|".join("%02d" % ((i * j) % 97) for j in range(cols)) + "|\n"
                   for i in range(10))
    return header + delim + rows


# A construct-dense line: emphasis and strike markers, a bare URL with
# parentheses, brackets, an image, character references, code spans, a
# comment, raw HTML, hard-break backslashes and tabs.
DENSE_LINE = ("~~~*5'10\thttp://example.com/a_(b) [ : >  *   %     * ~. . .&copy;\t </div>\\  "
              "![i](/p.png) ''``<!-- c --> `` __\t ")

PUNCTUATION = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ "


def randomLine(name, alphabet, n):
    """n bytes drawn from alphabet (a bytes object) on one line."""
    rng = random.Random(name)
    return bytes(alphabet[rng.randrange(len(alphabet))] for _ in range(n)) + b"\n"


ANY_BYTE_BUT_LINE_ENDS = bytes(b for b in range(256) if b not in (10, 13))


def nestedLists(n):
    """Items nested up to 16 deep and back, about n bytes."""
    out, total, i = [], 0, 0
    while total < n:
        line = "  " * (i % 16) + "- item %07d *em* [l](/u)\n" % i
        out.append(line)
        total += len(line)
        i += 1
    return "".join(out)


def paddedTable(cols):
    """A head row of cols cells over 1,000 rows of one cell each: the
    missing cells are written empty, so the output is cols times the rows."""
    return ("|" + "|".join("c" for _ in range(cols)) + "|\n"
            + "|" + "|".join("---" for _ in range(cols)) + "|\n"
            + "|x|\n" * 1000)


PATHOLOGICAL = [
    # name, big n, unit, function
    ("unclosed-star", 100000, "markers", lambda n: "*a " * n + "\n"),
    ("unclosed-underscore", 100000, "markers", lambda n: "_a " * n + "\n"),
    ("unclosed-strong", 100000, "markers", lambda n: "**a " * n + "\n"),
    ("unclosed-strike", 100000, "markers", lambda n: "~~a " * n + "\n"),
    ("open-brackets", 100000, "brackets", lambda n: "[a " * n + "\n"),
    ("open-image-brackets", 100000, "brackets", lambda n: "![a " * n + "\n"),
    ("nested-brackets", 100000, "levels", lambda n: "[" * n + "a" + "]" * n + "\n"),
    ("alternating-star-underscore", 100000, "pairs", lambda n: "*_" * n + "a\n"),
    ("backtick-runs", 100000, "runs", backtickRuns),
    ("lt-fragments", MIB, "bytes", lambda n: repeatToBytes("<a ", n) + "\n"),
    ("amp-fragments", MIB, "bytes", lambda n: repeatToBytes("&amp&#1&x&copy &", n) + "\n"),
    ("url-fragments", MIB, "bytes", lambda n: repeatToBytes("http://x.", n) + "\n"),
    ("nested-quotes", 100000, "levels", lambda n: "> " * n + "a\n"),
    ("nested-list-markers", 100000, "levels", lambda n: "- " * n + "a\n"),
    ("ref-definitions", 100000, "definitions", refDefinitions),
    ("pipe-line", MIB, "bytes", lambda n: "|" * n + "\n"),
    ("wide-table", 10000, "columns", wideTable),
    ("dash-line", MIB, "bytes", lambda n: "-" * n + "\n"),
    ("urls-closing-paren", 100000, "urls",
     lambda n: "http://x.org/a) " * n + "\n"),
    # Long lines and shapes that made memory grow with the input.
    ("dense-line", 2 * MIB, "bytes", lambda n: repeatToBytes(DENSE_LINE, n) + "\n"),
    ("dense-paragraph", 2 * MIB, "bytes",
     lambda n: repeatToBytes(DENSE_LINE + "\n", n)),
    ("random-bytes-line", 2 * MIB, "bytes",
     lambda n: randomLine("random-bytes", ANY_BYTE_BUT_LINE_ENDS, n)),
    ("random-punctuation-line", 2 * MIB, "bytes",
     lambda n: randomLine("random-punctuation", PUNCTUATION.encode(), n)),
    ("nested-lists-16", 2 * MIB, "bytes", nestedLists),
    ("padded-table", 10000, "columns", paddedTable),
]

# ---------------------------------------------------------------------------
# The site: SECTIONS x PARTS folders of pages.

HEADER = """<header class="site">
<nav><a href="/">Home</a> | <a href="/docs/">Docs</a> | <a href="/blog/">Blog</a></nav>
</header>"""

FOOTER = """<footer class="site">
<p>Generated for the benchmark. No rights reserved.</p>
</footer>"""


def writeFile(path, text):
    with open(path, "wb") as f:
        f.write(text.encode("utf-8") if isinstance(text, str) else text)


def generateSite(root, seed, pages):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(os.path.join(root, "shared"))
    writeFile(os.path.join(root, "shared", "header.inc"), HEADER + "\n")
    writeFile(os.path.join(root, "shared", "footer.inc"), FOOTER + "\n")
    writeFile(os.path.join(root, "shared", "style.css"), "body { margin: 0 }\n")
    writeFile(os.path.join(root, "README"), "Not a page: no dot in the name.\n")
    w = Writer("%s:site" % seed)
    perFolder = 100
    folders = (pages + perFolder - 1) // perFolder
    manifest = []
    inputBytes = 0
    page = 0
    for f in range(folders):
        folder = "sec%d/part%d" % (f // 10, f % 10)
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        # Files the walk must skip: wrong second component, or no marker.
        writeFile(os.path.join(root, folder, "logo.png"),
                  bytes(w.rng.randrange(256) for _ in range(512)))
        writeFile(os.path.join(root, folder, "notes.bak.html"), "{{tessel @nowhere}}\n")
        writeFile(os.path.join(root, folder, "plain.txt"), "No directive here.\n")
        manifest.append(["-", "%s/plain.txt" % folder])  # read, nothing written
        for _ in range(min(perFolder, pages - page)):
            name = "page%05d" % page
            md = "%s/%s.md" % (folder, name)
            html = ("<!DOCTYPE html>\n<html><head><title>Page %d</title></head>\n<body>\n"
                    "{{tessel @shared/header.inc}}\n<main>\n"
                    "{{tessel --md-to-html @%s}}\n</main>\n"
                    "{{tessel @shared/footer.inc}}\n</body></html>\n" % (page, md))
            writeFile(os.path.join(root, folder, name + ".html"), html)
            text = smallPage(w)
            writeFile(os.path.join(root, md), text)
            inputs = ["%s/%s.html" % (folder, name), "shared/header.inc", md, "shared/footer.inc"]
            manifest.append(["%s/%sOUT.html" % (folder, name)] + inputs)
            inputBytes += sum(os.path.getsize(os.path.join(root, p)) for p in inputs)
            page += 1
    with open(os.path.join(root, "..", "site-manifest.tsv"), "w") as f:
        for row in manifest:
            f.write("\t".join(row) + "\n")
    return {"pages": page, "folders": folders, "inputBytes": inputBytes,
            "manifest": os.path.abspath(os.path.join(root, "..", "site-manifest.tsv"))}

# ---------------------------------------------------------------------------


def stamp(seed, sets, sizes, pages):
    me = open(os.path.abspath(__file__), "rb").read()
    return hashlib.sha256(me + repr((seed, sets, sizes, pages)).encode()).hexdigest()


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("outdir")
    ap.add_argument("--seed", default="tessel-bench-1")
    ap.add_argument("--sets", default="realistic,patho,site")
    ap.add_argument("--sizes", default=",".join(REALISTIC_SIZES))
    ap.add_argument("--pages", type=int, default=10000)
    ap.add_argument("--force", action="store_true", help="regenerate even when up to date")
    args = ap.parse_args(argv)
    sets = args.sets.split(",")
    sizes = args.sizes.split(",")
    out = os.path.abspath(args.outdir)
    os.makedirs(out, exist_ok=True)
    key = stamp(args.seed, sets, sizes, args.pages)
    manifestPath = os.path.join(out, "manifest.json")
    if not args.force and os.path.exists(manifestPath):
        old = json.load(open(manifestPath))
        if old.get("stamp") == key:
            print("corpus up to date in %s" % out)
            return 0
    manifest = {"stamp": key, "seed": args.seed, "realistic": [], "patho": [], "site": None}
    if "realistic" in sets:
        os.makedirs(os.path.join(out, "realistic"), exist_ok=True)
        for name in sizes:
            text = realisticDocument(args.seed, name, REALISTIC_SIZES[name])
            path = os.path.join(out, "realistic", name + ".md")
            writeFile(path, text)
            manifest["realistic"].append({"name": name, "path": path,
                                          "bytes": os.path.getsize(path)})
            print("realistic %-4s %10d bytes" % (name, os.path.getsize(path)))
    if "patho" in sets:
        os.makedirs(os.path.join(out, "patho"), exist_ok=True)
        for name, big, unit, make in PATHOLOGICAL:
            entry = {"name": name, "unit": unit}
            for label, n in (("small", big // 10), ("big", big)):
                path = os.path.join(out, "patho", "%s-%s.md" % (name, label))
                writeFile(path, make(n))
                entry[label] = {"n": n, "path": path, "bytes": os.path.getsize(path)}
            manifest["patho"].append(entry)
        print("pathological: %d inputs at two sizes" % len(PATHOLOGICAL))
    if "site" in sets:
        manifest["site"] = generateSite(os.path.join(out, "site"), args.seed, args.pages)
        manifest["site"]["root"] = os.path.join(out, "site")
        print("site: %(pages)d pages in %(folders)d folders, %(inputBytes)d input bytes"
              % manifest["site"])
    with open(manifestPath, "w") as f:
        json.dump(manifest, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
