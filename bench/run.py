#!/usr/bin/env python3
"""tessel's end-to-end benchmark against the Markdown converters a user would
pick instead, in one command:

    python3 bench/run.py            # full run, 7 to 11 minutes
    python3 bench/run.py --quick    # fewer runs, shorter timeout
    python3 bench/run.py --smoke    # 10 KB input and a 200-page site, tessel only, seconds (CI)

It installs missing peers from Debian's archive (or reports one that cannot
be had and goes on), builds tessel in Release, the md4c driver and the
physical baseline, generates the seeded corpus into BUILD/corpus (never into
the repository), then times every tool on the same inputs: rounds in which
the tools take turns in a rotating order, several rounds each, medians
reported. tessel runs as users run it: in a folder that holds the document
and an index.html whose only line is a Markdown directive. Every run has
standard output sent to /dev/null; its wall time and peak memory (max RSS
from wait4) are taken per process by a small C helper that forks it. A run that passes the timeout is killed
and reported as ">T s"; a tool whose runs on one input have used up the time
budget gets no more runs on it (one slow sample is enough to see a blow-up).

Outputs in BUILD/results (BUILD/results-smoke for --smoke): report.txt (plain text), report.md (the tables
for docs/performance.md), results.json (every sample), pathological.dat and
the plot docs/pathological.png (full and quick runs only).
"""

import argparse
import json
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Peers: name, Debian package(s), command before the input file's path.
PEERS = [
    ("cmark", ["cmark"], ["cmark", "--smart", "--unsafe"]),
    ("cmark-gfm", ["cmark-gfm"],
     ["cmark-gfm", "--smart", "--unsafe", "-e", "table", "-e", "strikethrough", "-e", "autolink"]),
    ("md4c", ["libmd4c-html0", "libmd4c-dev"], None),  # the driver built below
    ("lowdown", ["lowdown"], ["lowdown"]),
    ("discount", ["discount"], ["markdown"]),
]
PEER_BINARY = {"cmark": "cmark", "cmark-gfm": "cmark-gfm", "lowdown": "lowdown",
               "discount": "markdown"}
MD4C_HEADER = "/usr/include/md4c-html.h"


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ---- installing and building ------------------------------------------------

class Installer:
    def __init__(self, allowed):
        self.allowed = allowed and os.geteuid() == 0 and shutil.which("apt-get")
        self.updated = False

    def install(self, packages):
        """True when every package is installed afterwards."""
        if all(installed(p) for p in packages):
            return True
        if not self.allowed:
            return False
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if not self.updated:
            log("apt-get update")
            subprocess.run(["apt-get", "update"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self.updated = True
        for p in packages:
            if installed(p):
                continue
            log("apt-get install", p)
            subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", p], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return all(installed(p) for p in packages)


def installed(package):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", package],
                       capture_output=True, text=True)
    return r.returncode == 0 and "install ok installed" in r.stdout


def packageVersion(package):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                       capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else "?"


def compileC(source, output, libs):
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        return "no C compiler"
    r = subprocess.run([cc, "-O2", "-Wall", "-Wextra", "-o", output, source] + libs,
                       capture_output=True, text=True)
    return None if r.returncode == 0 else r.stderr.strip().splitlines()[-1:]


def buildTessel(build, withMicro):
    """The tessel binary, the converter command and, withMicro, the
    micro-benchmarks (which need Google Benchmark)."""
    cfg = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
           "-DTESSEL_BENCH=ON"]
    r = subprocess.run(cfg, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("cmake configure failed:\n" + r.stdout[-2000:] + r.stderr[-2000:])
    targets = ["tessel", "tessel_convert"] + (["tessel_micro"] if withMicro else [])
    r = subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2),
                        "--target"] + targets, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("build failed:\n" + r.stdout[-3000:] + r.stderr[-2000:])
    return os.path.join(build, "tessel")


# ---- one timed process --------------------------------------------------------

MEASURE = [None]  # the path of the measure helper, built at start


def measure(argv, cwd, timeout):
    """(seconds, maxrss in KiB, exit status) of one run of argv in cwd;
    seconds is None after a timeout. The small C helper forks the command,
    so that its peak memory does not include this interpreter's."""
    r = subprocess.run([MEASURE[0], "%g" % timeout, cwd] + argv, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("measure failed on %s: %s" % (argv, r.stderr.strip()))
    sec, rss, status = r.stdout.split()
    return (None if sec == "timeout" else float(sec)), int(rss), int(status)


# ---- tools and inputs ---------------------------------------------------------

class Tool:
    """How to run one converter on one Markdown file."""

    def __init__(self, name, argv=None, tessel=None):
        self.name, self.argv, self.tessel = name, argv, tessel

    def prepare(self, path, scratch):
        """(argv, cwd, cleanup) for this tool on the file at path."""
        if self.tessel is None:
            return self.argv + [path], scratch, None
        # tessel: a folder with the document and a one-line index.html.
        key = os.path.relpath(path, scratch).replace(os.sep, "__")
        folder = os.path.join(scratch, "tessel-in", key)
        os.makedirs(folder, exist_ok=True)
        doc = os.path.join(folder, "doc.md")
        if os.path.lexists(doc):
            os.unlink(doc)
        try:
            os.link(path, doc)
        except OSError:
            shutil.copyfile(path, doc)
        with open(os.path.join(folder, "index.html"), "w") as f:
            f.write("{{tessel --md-to-html @doc.md}}")
        out = os.path.join(folder, "indexOUT.html")

        def cleanup():
            # A copy left by the previous run would be read as a candidate.
            if os.path.exists(out):
                os.unlink(out)
        return [self.tessel], folder, cleanup


class Timer:
    def __init__(self, runs, timeout, budget):
        self.runs, self.timeout, self.budget = runs, timeout, budget

    def compare(self, tools, items, scratch):
        """items: [(key, path)]. Returns {key: {tool: samples}} where samples
        is a dict of times (None for a timeout), rss and statuses."""
        results = {}
        for index, (key, path) in enumerate(items):
            results[key] = {}
            prepared = {t.name: t.prepare(path, scratch) for t in tools}
            state = {t.name: {"times": [], "rss": [], "status": [], "spent": 0.0, "done": False}
                     for t in tools}
            for r in range(self.runs):
                shift = (r + index) % len(tools)
                for t in tools[shift:] + tools[:shift]:
                    s = state[t.name]
                    if s["done"]:
                        continue
                    argv, cwd, cleanup = prepared[t.name]
                    if cleanup:
                        cleanup()
                    sec, rss, status = measure(argv, cwd, self.timeout)
                    s["times"].append(sec)
                    s["rss"].append(rss)
                    s["status"].append(status)
                    s["spent"] += sec if sec is not None else self.timeout
                    if sec is None or s["spent"] >= self.budget:
                        s["done"] = True
            for t in tools:
                s = state[t.name]
                results[key][t.name] = {k: s[k] for k in ("times", "rss", "status")}
            log("  %-34s %s" % (key, "  ".join(
                "%s %s" % (t.name, fmtTime(summary(results[key][t.name])))
                for t in tools)))
        return results


def summary(samples):
    """Median seconds (None: timed out), max RSS KiB, worst exit status."""
    times = samples["times"]
    if not times:
        return {"median": None, "rss": None, "status": None, "runs": 0, "timeout": False}
    timedOut = any(t is None for t in times)
    done = [t for t in times if t is not None]
    bad = [s for s in samples["status"] if s != 0]
    return {"median": None if timedOut else statistics.median(done),
            "fastest": None if timedOut else min(done),
            "rss": max(samples["rss"]), "status": bad[0] if bad else 0,
            "runs": len(times), "timeout": timedOut}


# ---- formatting -----------------------------------------------------------------

TIMEOUT = [60.0]  # set from the arguments; used when a time is shown


def fmtTime(s):
    if s["runs"] == 0:
        return "-"
    if s["timeout"]:
        return ">%g s" % TIMEOUT[0]
    t = s["median"]
    text = "%.1f ms" % (t * 1e3) if t < 1 else "%.2f s" % t
    if s["status"] != 0:
        text += " (crash)" if s["status"] < 0 else " (exit %d)" % s["status"]
    return text


def fmtRatio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return "%.2f" % (a / b)


def table(header, rows):
    """A Markdown table; also readable as plain text."""
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    return "\n".join([line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
                     + [line(r) for r in rows])


def machine():
    model = "?"
    try:
        for l in open("/proc/cpuinfo"):
            if l.startswith("model name"):
                model = l.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = "?"
    try:
        for l in open("/proc/meminfo"):
            if l.startswith("MemTotal"):
                mem = "%.0f GiB" % (int(l.split()[1]) / 1048576)
    except OSError:
        pass
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return "%s, %d CPUs (nproc), %s RAM, Linux %s" % (model, cpus, mem, platform.release())


def revision():
    r = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    d = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                       capture_output=True, text=True)
    rev = r.stdout.strip() or "?"
    return rev + (" with uncommitted changes" if d.stdout.strip() else "")


# ---- the parts of a run -----------------------------------------------------------

def realisticPart(timer, tools, corpus, scratch, report):
    manifest = json.load(open(os.path.join(corpus, "manifest.json")))
    empty = os.path.join(corpus, "empty.md")
    open(empty, "w").close()
    items = [("empty", empty)] + [(d["name"], d["path"]) for d in manifest["realistic"]]
    sizes = {"empty": 0}
    sizes.update({d["name"]: d["bytes"] for d in manifest["realistic"]})
    log("realistic documents")
    res = timer.compare(tools, items, scratch)
    names = [t.name for t in tools]
    rows = []
    for key, _ in items:
        s = {n: summary(res[key][n]) for n in names}
        rows.append([key, sizes[key]] + [fmtTime(s[n]) for n in names])
    report.section("Realistic documents: median wall time (process start to exit)",
                   table(["input", "bytes"] + names, rows))
    peers = names[1:]

    def ratios(s, which):
        """tessel/peer for each peer and against the fastest, by one statistic."""
        t = s["tessel"][which]
        fastest = min((s[p][which] for p in peers if s[p][which] is not None), default=None)
        return [fmtRatio(t, s[p][which]) for p in peers] + [fmtRatio(t, fastest)]

    timed = [key for key, _ in items if key != "empty"]
    stats = {key: {n: summary(res[key][n]) for n in names} for key in timed}
    if peers:
        rows = []
        for key in timed:
            t = stats[key]["tessel"]["median"]
            rows.append([key, "%.0f" % (sizes[key] / t / 1e6) if t else "-"] + ratios(stats[key], "median"))
        report.section("Realistic documents: tessel MB/s and time ratio tessel/peer (below 1: tessel faster)",
                       table(["input", "tessel MB/s"] + peers + ["vs fastest"], rows))
        # On a shared machine whole stretches of runs can be slower for every
        # tool alike; the fastest run of each tool is the least disturbed.
        rows = [[key] + ratios(stats[key], "fastest") for key in timed]
        report.section("Realistic documents: the same ratios between each tool's fastest runs",
                       table(["input"] + peers + ["vs fastest"], rows))
    rows = []
    for key, _ in items:
        s = {n: summary(res[key][n]) for n in names}
        rows.append([key, sizes[key]] + ["%.1f" % (s[n]["rss"] / 1024) if s[n]["rss"] else "-"
                                         for n in names])
    report.section("Realistic documents: peak memory (max RSS, MiB)",
                   table(["input", "bytes"] + names, rows))
    report.data["realistic"] = {"sizes": sizes, "samples": res}
    return res, sizes


def pathologicalPart(timer, tools, corpus, scratch, report, plotPath, results, startup):
    manifest = json.load(open(os.path.join(corpus, "manifest.json")))
    log("pathological inputs")
    names = [t.name for t in tools]
    data = {}
    rows, memRows = [], []
    for entry in manifest["patho"]:
        items = [(entry["name"] + "-small", entry["small"]["path"]),
                 (entry["name"] + "-big", entry["big"]["path"])]
        res = timer.compare(tools, items, scratch)
        data[entry["name"]] = res
        small = {n: summary(res[items[0][0]][n]) for n in names}
        big = {n: summary(res[items[1][0]][n]) for n in names}

        def growth(n):
            if big[n]["timeout"]:
                return ">%.0f" % (TIMEOUT[0] / small[n]["median"]) if small[n]["median"] else "timeout"
            if big[n]["median"] is None or small[n]["median"] is None:
                return "-"
            g = "%.1f" % (big[n]["median"] / small[n]["median"])
            if big[n]["status"] != 0 or small[n]["status"] != 0:
                g += " (crash)" if min(big[n]["status"], small[n]["status"]) < 0 else " (exit)"
            return g
        net = "-"
        if startup is not None and small["tessel"]["median"] and big["tessel"]["median"]:
            a = small["tessel"]["median"] - startup
            b = big["tessel"]["median"] - startup
            net = "%.1f" % (b / a) if a > 0 and b > 0 else "-"
        rows.append([entry["name"], entry["small"]["bytes"], entry["big"]["bytes"],
                     fmtTime(small["tessel"]), fmtTime(big["tessel"]), net] + [growth(n) for n in names])
        memRows.append([entry["name"], entry["big"]["bytes"],
                        "%.1f" % (big["tessel"]["rss"] / 1024) if big["tessel"]["rss"] else "-",
                        "%.1f" % ((4 * entry["big"]["bytes"]) / 1048576 + 16)])
    report.section("Pathological inputs: tessel's median times, and growth (time at 10x size / time at 1x) "
                   "for every tool; linear is about 10 or less (process start-up is part of every time), "
                   "the target at most 12; 'net' is tessel's growth after subtracting its time on the "
                   "empty document",
                   table(["input", "small bytes", "big bytes", "tessel small", "tessel big", "tessel net"]
                         + ["growth " + n for n in names], rows))
    report.section("Pathological inputs, big size: tessel's peak memory (MiB) and the bound 4x input + 16 MiB",
                   table(["input", "bytes", "tessel max RSS", "bound"], memRows))
    report.data["patho"] = {e["name"]: {"small": e["small"], "big": e["big"], "samples": data[e["name"]]}
                            for e in manifest["patho"]}
    writePlotData(manifest, data, names, results, plotPath)


def writePlotData(manifest, data, names, results, plotPath):
    """pathological.dat: one block per input (two rows: small, big), the
    median seconds of each tool or "?" when it has none; a timed-out run is
    drawn at the timeout, so it shows as a point on the top edge."""
    dat = os.path.join(results, "pathological.dat")
    with open(dat, "w") as f:
        for e in manifest["patho"]:
            f.write("# %s\n" % e["name"])
            f.write("bytes " + " ".join(names) + "\n")
            for label in ("small", "big"):
                cells = [str(e[label]["bytes"])]
                for n in names:
                    s = summary(data[e["name"]]["%s-%s" % (e["name"], label)][n])
                    cells.append("%.6f" % TIMEOUT[0] if s["timeout"] else
                                 "?" if s["median"] is None else "%.6f" % s["median"])
                f.write(" ".join(cells) + "\n")
            f.write("\n\n")
    if plotPath is None:
        return
    if not shutil.which("gnuplot"):
        log("gnuplot missing: no plot")
        return
    cols = 4
    rowsN = (len(manifest["patho"]) + 1 + cols - 1) // cols
    gp = ["set terminal pngcairo size %d,%d font ',9'" % (cols * 360, rowsN * 280),
          "set output '%s'" % plotPath,
          "set datafile missing '?'",
          "set logscale xy",
          "set format x '10^{%L}'", "set format y '10^{%L}'",
          "set yrange [0.001:%g]" % (TIMEOUT[0] * 1.5),
          "set xlabel 'input bytes' offset 0,0.5", "set ylabel 'seconds' offset 1,0",
          "set key off",
          # tessel first and strongest; then one distinct colour per peer.
          "set linetype 1 lc rgb '#d62728' lw 3 pt 7",
          "set linetype 2 lc rgb '#1f77b4' lw 1.5 pt 5",
          "set linetype 3 lc rgb '#17becf' lw 1.5 pt 9",
          "set linetype 4 lc rgb '#2ca02c' lw 1.5 pt 11",
          "set linetype 5 lc rgb '#ff7f0e' lw 1.5 pt 13",
          "set linetype 6 lc rgb '#9467bd' lw 1.5 pt 15",
          "set multiplot layout %d,%d title 'Pathological inputs: wall time against input size "
          "(log-log; dashed: linear growth from tessel at the small size; points at %g s timed out)'" % (rowsN, cols, TIMEOUT[0])]
    for i, e in enumerate(manifest["patho"]):
        gp.append("set title '%s'" % e["name"])
        # A grey dashed line of slope 1 through tessel's small point: linear growth.
        t0 = summary(data[e["name"]][e["name"] + "-small"][names[0]])["median"]
        guide = (", %.9g*x/%d with lines dt 2 lc rgb '#999999' notitle" % (t0, e["small"]["bytes"])
                 if t0 else "")
        gp.append("plot for [k=2:%d] '%s' index %d using 1:k with linespoints lt (k-1) title columnheader(k)%s"
                  % (len(names) + 1, dat, i, guide))
    # The last panel holds the key alone.
    gp += ["set key center center box", "unset border", "unset tics", "unset xlabel", "unset ylabel",
           "unset title", "set yrange [1:2]", "set xrange [1:2]",
           "plot for [k=2:%d] '%s' index 0 using 1:(NaN) with linespoints lt (k-1) title columnheader(k)"
           % (len(names) + 1, dat),
           "unset multiplot"]
    r = subprocess.run(["gnuplot"], input="\n".join(gp) + "\n", capture_output=True, text=True)
    if r.returncode != 0:
        log("gnuplot failed:", r.stderr[-500:])
    else:
        log("plot written to", plotPath)


class Site:
    """The generated site and what the runs on it write: tessel's copies
    beside the pages, and the baseline's outputs under hidden names beside
    them (".base-pageOUT.html"), which no walk of tessel's takes for a page,
    so that each tool's files stay apart and a rerun over unchanged copies
    finds tessel's own bytes."""

    def __init__(self, corpus):
        manifest = json.load(open(os.path.join(corpus, "manifest.json")))
        self.info = manifest["site"]
        self.root = self.info["root"]
        self.corpus = corpus
        rows = [l.rstrip("\n").split("\t") for l in open(self.info["manifest"])]
        self.outputs = [os.path.join(self.root, r[0]) for r in rows if r[0] != "-"]
        self.manifest = os.path.join(corpus, "site-manifest-base.tsv")
        self.baseOutputs = []
        with open(self.manifest, "w") as f:
            for r in rows:
                if r[0] != "-":
                    folder, name = os.path.split(r[0])
                    r = [os.path.join(folder, ".base-" + name)] + r[1:]
                    self.baseOutputs.append(os.path.join(self.root, r[0]))
                f.write("\t".join(r) + "\n")

    def remove(self, paths):
        for p in paths:
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass

    def clean(self):
        self.remove(self.outputs + self.baseOutputs)


def sideBySide(timer, tools, root):
    """tools: [(name, argv, before)]; before (or None) runs untimed ahead of
    each of that tool's runs. Rounds in which the tools take turns, the
    order rotating by one each round. Returns {name: samples}."""
    samples = {n: {"times": [], "rss": [], "status": []} for n, _, _ in tools}
    for r in range(timer.runs):
        shift = r % len(tools)
        for n, argv, before in tools[shift:] + tools[:shift]:
            if before:
                before()
            sec, rss, status = measure(argv, root, timer.timeout * 5)
            samples[n]["times"].append(sec)
            samples[n]["rss"].append(rss)
            samples[n]["status"].append(status)
    return samples


def jobsLadder(tessel, extra):
    """tessel with its default number of threads, then -j 1, 2, 4, 8."""
    return [("tessel", [tessel] + extra)] + [("tessel -j %d" % j, [tessel, "-j", str(j)] + extra)
                                             for j in (1, 2, 4, 8)]


def caseRows(name, samples, references):
    """One row per tool: its median, and its ratio to each reference tool."""
    stats = {n: summary(s) for n, s in samples.items()}
    rows = []
    for n in samples:
        rows.append([name, n, fmtTime(stats[n]), "%.1f" % (stats[n]["rss"] / 1024)]
                    + [fmtRatio(stats[n]["median"], stats[r]["median"]) for r in references])
        name = ""
    return rows, stats


def sitePart(timer, tessel, baseline, corpus, report):
    """The default mode on the site: a run from no copies over 1, 2, 4 and 8
    threads against the baseline writing in place and through a temporary
    and a rename, and a rerun over unchanged copies against the same."""
    site = Site(corpus)
    root = site.root
    inPlace = [baseline, site.manifest]
    renamed = [baseline, "--rename", site.manifest]
    log("site of %d pages" % site.info["pages"])
    # Warm-up, untimed: the page cache, and what tessel writes.
    site.clean()
    measure(inPlace, root, timer.timeout * 5)
    site.clean()
    measure([tessel], root, timer.timeout * 5)
    written = [p for p in site.outputs if os.path.exists(p)]
    outBytes = sum(os.path.getsize(p) for p in written)
    cases = [
        ("from no copies", [(n, argv, site.clean) for n, argv in jobsLadder(tessel, [])]
         + [("baseline in place", inPlace, site.clean), ("baseline, temporary and rename", renamed, site.clean)]),
        # Each tool finds its own outputs as its last run left them.
        ("rerun over unchanged copies", [(n, argv, None) for n, argv in jobsLadder(tessel, [])]
         + [("baseline in place", inPlace, None)]),
    ]
    results = {}
    rows = []
    for name, tools in cases:
        site.clean()
        for _, argv, _ in tools:
            if argv[0] == tessel:
                measure(argv, root, timer.timeout * 5)  # the copies stand, for the rerun
                break
        measure(inPlace, root, timer.timeout * 5)
        samples = sideBySide(timer, tools, root)
        caseRow, stats = caseRows(name, samples, ["baseline in place", "tessel -j 1"])
        rows += caseRow
        results[name] = {"samples": samples, "stats": stats}
        log("  %-30s %s" % (name, "  ".join("%s %s" % (n, fmtTime(stats[n])) for n in samples)))
    site.clean()
    text = table(["run", "tool", "median wall time", "max RSS (MiB)", "ratio to baseline in place",
                  "ratio to tessel -j 1"], rows)
    text += ("\n\n%d pages in %d folders; %d input bytes read per run (pages, shared header and "
             "footer per page, Markdown); tessel wrote %d of %d expanded copies (%d bytes). The process may use "
             "%d cores. Medians of %d runs per tool, taking turns."
             % (site.info["pages"], site.info["folders"], site.info["inputBytes"], len(written),
                len(site.outputs), outBytes, len(os.sched_getaffinity(0)), timer.runs))
    report.section("Site of %d pages: the default mode" % site.info["pages"], text)
    report.data["site"] = {"site": site.info, "written": len(written),
                           "cases": {n: {"samples": v["samples"]} for n, v in results.items()}}
    linkCheck(timer, tessel, corpus, root, site.info, report)
    return results


def linkCheck(timer, tessel, corpus, root, site, report):
    """The check of a build of the same site (tessel -n -o DIR, which writes
    nothing) with its link check, against the same check without it
    (--no-link-check): the cost of reading every built page with an HTML5
    parser and following its links, taking turns run by run."""
    out = os.path.join(corpus, "site-check-public")
    tools = {"with links": [tessel, "-n", "-o", out], "without": [tessel, "-n", "-o", out, "--no-link-check"]}
    log("check of the site in build mode, with and without the link check")
    for argv in tools.values():  # warm-up, untimed
        measure(argv, root, timer.timeout * 5)
    samples = {n: {"times": [], "rss": [], "status": []} for n in tools}
    order = list(tools)
    for r in range(timer.runs):
        for n in order[r % 2:] + order[:r % 2]:
            sec, rss, status = measure(tools[n], root, timer.timeout * 5)
            samples[n]["times"].append(sec)
            samples[n]["rss"].append(rss)
            samples[n]["status"].append(status)
    w, wo = summary(samples["with links"]), summary(samples["without"])
    text = table(["", "tessel -n -o DIR", "with --no-link-check", "ratio with/without"],
                 [["median wall time", fmtTime(w), fmtTime(wo), fmtRatio(w["median"], wo["median"])],
                  ["max RSS (MiB)", "%.1f" % (w["rss"] / 1024), "%.1f" % (wo["rss"] / 1024), ""]])
    text += ("\n\nThe check of a build of the %d-page site: every page read and expanded in memory, nothing "
             "written; with the link check every page the build would write is also made and read by gumbo, and "
             "each local reference is looked up among the files the build writes. Medians of %d runs each, "
             "taking turns." % (site["pages"], timer.runs))
    report.section("Site of %d pages: the check with and without links" % site["pages"], text)
    report.data["linkcheck"] = {"samples": samples}


def buildPart(timer, tessel, baseline, corpus, report):
    """The same site in build mode (tessel -o DIR, DIR beside the site): a
    full build into an empty DIR against the physical baseline, a rebuild
    after no change against a stat-only walk of both trees (find ... -newer,
    which reads no file), and a rebuild after the shared header changed (every
    page includes it) against the physical baseline again."""
    site = Site(corpus)
    root = site.root
    out = os.path.join(corpus, "site-public")
    header = os.path.join(root, "shared", "header.inc")
    original = open(header, "rb").read()
    flip = [0]

    def emptyOut():
        shutil.rmtree(out, ignore_errors=True)
        for name in os.listdir(root):
            if name.startswith(".tessel-build-"):
                os.unlink(os.path.join(root, name))

    def changePart():
        flip[0] ^= 1
        with open(header, "wb") as f:
            f.write(original + b"<!-- edit %d -->\n" % flip[0])

    def cleanBaseline():
        # The baseline writes beside the sources: nothing of it is to stay there.
        site.remove(site.baseOutputs)

    build = ["-o", out]
    physical = [baseline, site.manifest]
    # Any file serves as the reference: the walk stats everything either way.
    statOnly = ["find", root, out, "-newer", header]
    ladder = [jobsLadder(tessel, build)[i] for i in (0, 1)]  # the default, and -j 1
    cases = [
        ("full build", [(n, argv, emptyOut) for n, argv in ladder] + [("baseline in place", physical, cleanBaseline)],
         "baseline in place"),
        ("rebuild after no change", [(n, argv, None) for n, argv in ladder] + [("stat walk", statOnly, None)],
         "stat walk"),
        ("rebuild after one part changed", [(n, argv, changePart) for n, argv in ladder]
         + [("baseline in place", physical, cleanBaseline)], "baseline in place"),
    ]
    log("site of %d pages in build mode" % site.info["pages"])
    site.clean()
    emptyOut()
    measure([tessel] + build, root, timer.timeout * 5)  # warm-up, untimed: the page cache
    results = {}
    rowsOut = []
    for name, tools, reference in cases:
        measure([tessel] + build, root, timer.timeout * 5)  # DIR up to date before each case
        samples = sideBySide(timer, tools, root)
        cleanBaseline()
        caseRow, stats = caseRows(name, samples, [reference, "tessel -j 1"])
        rowsOut += caseRow
        results[name] = {"samples": samples, "stats": stats, "reference": reference}
        log("  %-34s %s" % (name, "  ".join("%s %s" % (n, fmtTime(stats[n])) for n in samples)))
    with open(header, "wb") as f:
        f.write(original)
    published = sum(len(files) for _, _, files in os.walk(out))
    emptyOut()
    text = table(["run", "tool", "median wall time", "max RSS (MiB)", "ratio to its baseline",
                  "ratio to tessel -j 1"], rowsOut)
    text += ("\n\n%d pages in %d folders built into a folder beside the site; DIR then holds %d files "
             "(pages, copies of the assets). The baseline of the rebuild after no change is a stat-only walk "
             "of both trees (find -newer); of the others the physical baseline writing in place. "
             "Medians of %d runs per tool, taking turns."
             % (site.info["pages"], site.info["folders"], published, timer.runs))
    report.section("Site of %d pages: build mode" % site.info["pages"], text)
    report.data["build"] = {n: {"samples": v["samples"]} for n, v in results.items()}
    return results


def freePort():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def residentKiB(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def waitForPort(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def servePart(timer, tessel, httpload, chromium, scratch, report, quick):
    """tessel -o public --serve on the example site: the time from saving a
    part to an open page showing it (in headless Chromium, over its DevTools
    protocol), requests per second for a small page and a 1 MiB asset with 16
    clients against python3 -m http.server serving the same folder, and the
    memory of both servers when idle."""
    site = os.path.join(scratch, "serve-site")
    shutil.rmtree(site, ignore_errors=True)
    shutil.copytree(os.path.join(ROOT, "examples", "site"), site)
    with open(os.path.join(site, "asset.bin"), "wb") as f:
        f.write(bytes(range(256)) * 4096)  # 1 MiB
    news = os.path.join(site, "content", "news.md")
    original = open(news).read()
    env = dict(os.environ, TZ="UTC")
    server = subprocess.Popen([tessel, "-o", "public", "--serve=0"], cwd=site, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    port = None
    err = b""
    deadline = time.monotonic() + 30
    os.set_blocking(server.stderr.fileno(), False)
    while port is None and time.monotonic() < deadline and server.poll() is None:
        chunk = server.stderr.read()
        if chunk:
            err += chunk
        marker = b"serving http://127.0.0.1:"
        if marker in err:
            port = int(err.split(marker, 1)[1].split(b"/", 1)[0])
        time.sleep(0.02)
    if port is None:
        server.kill()
        report.section("Preview server", "tessel --serve did not start: " + err.decode(errors="replace")[-500:])
        return None
    public = os.path.join(site, "public")
    pyPort = freePort()
    python = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "-d", public,
                               str(pyPort)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {}
    try:
        waitForPort(pyPort)
        time.sleep(0.5)
        idle = {"tessel --serve": residentKiB(server.pid), "python3 -m http.server": residentKiB(python.pid)}

        # Requests per second, the two servers taking turns.
        seconds = 1.0 if quick else 3.0
        rows = []
        rps = {}
        for what, path in (("small page (index.html)", "/index.html"), ("1 MiB asset", "/asset.bin")):
            samples = {"tessel": [], "python": []}
            for r in range(timer.runs):
                order = [("tessel", port), ("python", pyPort)]
                for name, p in order[r % 2:] + order[:r % 2]:
                    out = subprocess.run([httpload, str(p), path, "16", "%g" % seconds], capture_output=True,
                                         text=True).stdout.split()
                    requests, errors = (int(out[0]), int(out[2])) if len(out) == 3 else (0, -1)
                    samples[name].append(requests / seconds if errors == 0 else 0.0)
            t, py = statistics.median(samples["tessel"]), statistics.median(samples["python"])
            rps[what] = {"tessel": samples["tessel"], "python": samples["python"]}
            rows.append([what, "%.0f" % t, "%.0f" % py, "%.1fx" % (t / py) if py else "-"])
        results["rps"] = rps

        # Save to browser.
        latencies = []
        sys.path.insert(0, os.path.join(ROOT, "tests", "browser"))
        from cdp import Browser
        browser = Browser(chromium)
        try:
            browser.navigate("http://127.0.0.1:%d/" % port)
            browser.wait_for("document.readyState === 'complete'")
            time.sleep(0.5)
            saves = 20
            for i in range(saves):
                marker = "Save number %d of the benchmark." % i
                with open(news + ".tmp", "w") as f:
                    f.write(original + "\n" + marker + "\n")
                start = time.monotonic()
                os.replace(news + ".tmp", news)
                seen = None
                while time.monotonic() - start < 10:
                    if browser.evaluate("document.body && document.body.textContent.includes(%s)"
                                        % json.dumps(marker)):
                        seen = time.monotonic() - start
                        break
                    time.sleep(0.002)
                latencies.append(seen)
                time.sleep(0.3)  # apart from the next save, as an author's saves are
        finally:
            browser.close()
        results["latencies"] = latencies
        shown = [l for l in latencies if l is not None]
    finally:
        with open(news, "w") as f:
            f.write(original)
        server.send_signal(2)
        python.kill()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
        python.wait()
    median = statistics.median(shown) if shown else None
    worst = max(shown) if shown else None
    text = table(["", "tessel --serve (req/s)", "python3 -m http.server (req/s)", "ratio"], rows)
    text += ("\n\n16 clients on loopback, %g s per run, medians of %d runs taking turns; each client keeps its "
             "connection while the server does (http.server closes it after every answer)." % (seconds, timer.runs))
    text += "\n\n" + table(["", "median", "worst", "saves shown"],
                            [["save of a part to the open page showing it",
                              "%.0f ms" % (median * 1000) if median else "-",
                              "%.0f ms" % (worst * 1000) if worst else "-", "%d of %d" % (len(shown), len(latencies))]])
    text += ("\n\nA Markdown part of the example site saved (renamed over), then the page polled over the "
             "DevTools protocol every 2 ms until it shows the new text; the watch waits 100 ms for the tree "
             "to be quiet before it builds.")
    text += "\n\n" + table(["idle memory (VmRSS)", "KiB"], [[n, str(v)] for n, v in idle.items()])
    report.section("Preview server (tessel -o public --serve)", text)
    results["idle"] = idle
    report.data["serve"] = results
    return results


def microPart(micro, doc, minTime, report):
    log("micro-benchmarks")
    r = subprocess.run([micro, "--benchmark_format=json", "--benchmark_min_time=%g" % minTime, doc],
                       capture_output=True, text=True)
    if r.returncode != 0:
        report.section("Micro-benchmarks", "tessel_micro failed: " + r.stderr[-500:])
        return
    data = json.loads(r.stdout)
    rows = [[b["name"], "%.0f" % (b["bytes_per_second"] / 1e6), "%.3f" % (b["real_time"] / 1e6)]
            for b in data["benchmarks"]]
    note = [l for l in r.stderr.splitlines() if l.startswith("input ")]
    report.section("Micro-benchmarks of the phases on %s (Google Benchmark; MB/s of the bytes each phase reads, "
                   "the writer's of the bytes it writes)" % os.path.basename(doc),
                   table(["phase", "MB/s", "ms per iteration"], rows) + ("\n\n" + note[0] if note else ""))
    report.data["micro"] = data["benchmarks"]


# ---- the converter alone, on one and on several threads ------------------------

DOCS = ["README.md", "docs/markdown.md", "docs/internals.md", "docs/performance.md", "tests/README.md",
        "fuzz/README.md"]


def repeatFile(sources, path, size):
    """path holding the bytes of sources, one after another and over again,
    cut at a blank line once it holds size bytes (never halfway through a
    block)."""
    if os.path.exists(path) and os.path.getsize(path) >= size:
        return path
    whole = b"\n\n".join(open(s, "rb").read().rstrip(b"\n") for s in sources) + b"\n\n"
    out = bytearray()
    while len(out) < size:
        out += whole
    cut = out.find(b"\n\n", size)
    with open(path, "wb") as f:
        f.write(out[:cut + 2] if cut >= 0 else out)
    return path


def parsedWhole(source, path):
    """The realistic document with every line that begins with "<" and an
    address ("<name@host>", "<scheme:...>") preceded by a word. md4c reads
    such a line after a blank, "<pre...>" above all, as the start of an HTML
    block that never closes, and copies the rest of the input unparsed;
    tessel reads a paragraph. With the word both parse the whole text."""
    if os.path.exists(path):
        return path
    import re
    lineStart = re.compile(rb"^(<[A-Za-z][A-Za-z0-9.+-]*[@:])", re.M)
    with open(path, "wb") as f:
        f.write(lineStart.sub(rb"see \1", open(source, "rb").read()))
    return path


def converterPart(timer, convert, md4c, corpus, scratch, report, threads):
    """tessel's converter as a command (bench/convert_driver.cpp), with one
    thread and with `threads`, against md4c with default flags; the scaling
    of one 16 MB document; peak memory against the bounds."""
    log("the converter alone, 1 and %d threads, against md4c" % threads)
    folder = os.path.join(scratch, "converter")
    os.makedirs(folder, exist_ok=True)
    real = os.path.join(corpus, "realistic")
    inputs = [
        ("corpus-1m", parsedWhole(os.path.join(real, "1m.md"), os.path.join(folder, "corpus-1m.md"))),
        ("corpus-16m", parsedWhole(os.path.join(real, "16m.md"), os.path.join(folder, "corpus-16m.md"))),
        ("docs-1m", repeatFile([os.path.join(ROOT, d) for d in DOCS], os.path.join(folder, "docs-1m.md"), 1 << 20)),
        ("docs-16m", repeatFile([os.path.join(ROOT, d) for d in DOCS], os.path.join(folder, "docs-16m.md"),
                                16 << 20)),
    ]
    one = Tool("tessel -j 1", [convert, "-j", "1"])
    many = Tool("tessel -j %d" % threads, [convert, "-j", str(threads)])
    tools = [one, many] + ([md4c] if md4c else [])
    res = timer.compare(tools, inputs, scratch)
    names = [t.name for t in tools]
    rows, memRows = [], []
    for key, path in inputs:
        s = {n: summary(res[key][n]) for n in names}
        size = os.path.getsize(path)
        row = [key, size] + [fmtTime(s[n]) for n in names]
        if md4c:
            row += [fmtRatio(s[one.name]["median"], s["md4c"]["median"]),
                    fmtRatio(s[many.name]["median"], s["md4c"]["median"]),
                    fmtRatio(s[one.name]["fastest"], s["md4c"]["fastest"]),
                    fmtRatio(s[many.name]["fastest"], s["md4c"]["fastest"])]
        rows.append(row)
        memRows.append([key, size] + ["%.1f" % (s[n]["rss"] / 1024) if s[n]["rss"] else "-" for n in names]
                       + ["%.1f" % (1.5 * size / 1048576 + 16)])
    head = ["input", "bytes"] + names
    if md4c:
        head += ["-j 1 / md4c", "-j %d / md4c" % threads, "-j 1 / md4c (fastest runs)",
                 "-j %d / md4c (fastest runs)" % threads]
    report.section("The converter alone (tessel-convert, output streamed to /dev/null) against md4c: "
                   "median wall time and ratios (below 1: tessel faster)", table(head, rows))

    # Scaling: one 16 MB document over 1, 2, 4 and 8 threads, taking turns.
    counts = [1, 2, 4, 8]
    scaling = [Tool("-j %d" % n, [convert, "-j", str(n)]) for n in counts]
    docs = [inputs[1], inputs[3]]
    sres = timer.compare(scaling, docs, scratch)
    srows = []
    for key, _ in docs:
        s = {t.name: summary(sres[key][t.name]) for t in scaling}
        base = s["-j 1"]["median"]
        srows.append([key] + ["%s (%s)" % (fmtTime(s[t.name]), fmtRatio(s[t.name]["median"], base))
                              for t in scaling])
    report.section("Scaling of one 16 MB document: median wall time (and its ratio to one thread)",
                   table(["input"] + [t.name for t in scaling], srows))

    # Memory on the worst shape: 16 MB of items nested 16 deep and back.
    nested = os.path.join(corpus, "patho", "nested-lists-16-big.md")
    if os.path.exists(nested):
        big = repeatFile([nested], os.path.join(folder, "nested-lists-16-16m.md"), 16 << 20)
        nres = timer.compare([one, many], [("nested-lists-16-16m", big)], scratch)
        size = os.path.getsize(big)
        memRows.append(["nested-lists-16-16m", size] +
                       ["%.1f" % (summary(nres["nested-lists-16-16m"][n])["rss"] / 1024) for n in names[:2]] +
                       (["-"] if md4c else []) + ["%.1f (4x: %.1f)" % (1.5 * size / 1048576 + 16,
                                                                      4 * size / 1048576 + 16)])
        res["nested-lists-16-16m"] = nres["nested-lists-16-16m"]
        paths = dict(inputs, **{"nested-lists-16-16m": big})
    else:
        paths = dict(inputs)
    report.section("The converter alone: peak memory (max RSS, MiB) and the bound 1.5x input + 16 MiB",
                   table(["input", "bytes"] + names + ["bound"], memRows))
    report.data["converter"] = {"inputs": {k: os.path.getsize(p) for k, p in inputs},
                                "samples": res, "scaling": sres, "threads": threads}
    return res, inputs, paths, one.name, many.name


def converterTargets(lines, conv):
    res, inputs, paths, one, many = conv
    if "md4c" not in res[inputs[0][0]]:
        return
    goals = {"1m": (0.8, 0.7), "16m": (0.65, 0.5)}
    for key, _ in inputs:
        g = goals[key.split("-")[-1]]
        s = {n: summary(res[key][n]) for n in (one, many, "md4c")}
        for name, goal in ((one, g[0]), (many, g[1])):
            r = s[name]["median"] / s["md4c"]["median"] if s[name]["median"] and s["md4c"]["median"] else None
            if r is not None:
                lines.append("- converter %s, %s: %.2f of md4c (goal %.2f): %s"
                             % (key, name, r, goal, "met" if r <= goal else "missed by %.2f" % (r - goal)))
    over = []
    for key, samples in res.items():
        size = os.path.getsize(paths[key]) if key in paths else None
        for name in (one, many):
            if name in samples and size:
                rss = summary(samples[name])["rss"]
                bound = (4 if key.startswith("nested") else 1.5) * size + 16 * 1048576
                if rss and rss * 1024 > bound:
                    over.append("%s %s" % (key, name))
    lines.append("- converter peak memory (1.5x input + 16 MiB; nested lists 4x): %s"
                 % ("met" if not over else "missed on " + ", ".join(over)))


class Report:
    def __init__(self):
        self.parts = []
        self.data = {}

    def section(self, title, body):
        self.parts.append((title, body))
        print("\n## " + title + "\n\n" + body + "\n", flush=True)

    def markdown(self, head):
        return head + "\n" + "".join("\n### %s\n\n%s\n" % (t, b) for t, b in self.parts)


def targets(report, real, sizes, site, tools, built=None, served=None, conv=None):
    lines = []
    if conv is not None:
        converterTargets(lines, conv)
    names = [t.name for t in tools]
    if real is not None and len(names) > 1:
        for key in ("1m", "16m"):
            if key not in real:
                continue
            s = {n: summary(real[key][n]) for n in names}
            fastest = min(((s[p]["median"], p) for p in names[1:] if s[p]["median"] is not None), default=None)
            if fastest and s["tessel"]["median"]:
                ratio = s["tessel"]["median"] / fastest[0]
                best = min((s[p]["fastest"] for p in names[1:] if s[p]["fastest"] is not None), default=None)
                between = " (between fastest runs: %s)" % fmtRatio(s["tessel"]["fastest"], best)
                lines.append("- realistic %s: tessel/fastest peer (%s) = %.2f: %s%s"
                             % (key, fastest[1], ratio, "met" if ratio <= 1.0 else "missed", between))
    patho = report.data.get("patho")
    if patho:
        worst = []
        for name, e in patho.items():
            sm = summary(e["samples"][name + "-small"]["tessel"])
            bg = summary(e["samples"][name + "-big"]["tessel"])
            if bg["timeout"]:
                worst.append((float("inf"), name))
            elif sm["median"] and bg["median"]:
                worst.append((bg["median"] / sm["median"], name))
        over = [w for w in worst if w[0] > 12]
        top = max(worst) if worst else None
        if top:
            lines.append("- pathological growth: worst tessel ratio %.1f (%s); %s"
                         % (top[0], top[1], "met" if not over else "missed on " + ", ".join(n for _, n in over)))
        mem = []
        for name, e in patho.items():
            bg = summary(e["samples"][name + "-big"]["tessel"])
            if bg["rss"] and bg["rss"] * 1024 > 4 * e["big"]["bytes"] + 16 * 1048576:
                mem.append(name)
        lines.append("- peak memory on pathological inputs (4x input + 16 MiB): %s"
                     % ("met" if not mem else "missed on " + ", ".join(mem)))
    if real is not None:
        mem = []
        for key, b in sizes.items():
            s = summary(real[key]["tessel"])
            if s["rss"] and s["rss"] * 1024 > 1.5 * b + 16 * 1048576:
                mem.append(key)
        lines.append("- peak memory on realistic documents (1.5x input + 16 MiB): %s"
                     % ("met" if not mem else "missed on " + ", ".join(mem)))
    goals = []
    if site is not None:
        goals += [(site, "from no copies", "baseline in place", 1.0, "site, default run from no copies"),
                  (site, "rerun over unchanged copies", "baseline in place", 0.5,
                   "site, rerun over unchanged copies")]
    if built is not None:
        goals += [(built, "full build", "baseline in place", 1.0, "build mode, full build"),
                  (built, "rebuild after no change", "stat walk", 1.2, "build mode, rebuild after no change")]
    for results, case, reference, goal, what in goals:
        stats = results[case]["stats"]
        t, b = stats["tessel"]["median"], stats[reference]["median"]
        if t and b:
            lines.append("- %s: tessel/%s = %.2f (goal %.1f): %s"
                         % (what, reference, t / b, goal, "met" if t / b <= goal else "missed"))
    linkcheck = report.data.get("linkcheck")
    if linkcheck:
        w, wo = summary(linkcheck["samples"]["with links"]), summary(linkcheck["samples"]["without"])
        if w["median"] and wo["median"]:
            ratio = w["median"] / wo["median"]
            lines.append("- site check, with links/without = %.2f (goal 1.5): %s"
                         % (ratio, "met" if ratio <= 1.5 else "missed"))
    if served:
        shown = [l for l in served["latencies"] if l is not None]
        if shown:
            median = statistics.median(shown)
            lines.append("- preview, save to browser: median %.0f ms (goal under 150 ms): %s"
                         % (median * 1000, "met" if median < 0.150 else "missed"))
        for what, s in served["rps"].items():
            t, py = statistics.median(s["tessel"]), statistics.median(s["python"])
            if py:
                lines.append("- preview, %s: %.1fx the requests per second of python3 -m http.server (goal 10x): %s"
                             % (what, t / py, "met" if t / py >= 10 else "missed"))
    if lines:
        report.section("Targets", "\n".join(lines))


def replot(results, plotPath):
    data = json.load(open(os.path.join(results, "results.json")))
    TIMEOUT[0] = data["timeout"]
    patho = data["patho"]
    manifest = {"patho": [dict(name=n, small=e["small"], big=e["big"]) for n, e in patho.items()]}
    first = next(iter(patho.values()))["samples"]
    names = list(next(iter(first.values())))
    writePlotData(manifest, {n: e["samples"] for n, e in patho.items()}, names, results,
                  None if plotPath == "none" else os.path.abspath(plotPath))
    return 0


# ---- main -------------------------------------------------------------------------

def main(argv):
    ap = argparse.ArgumentParser(description="tessel's benchmark against its peers",
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__)
    ap.add_argument("--quick", action="store_true", help="3 runs, 20 s timeout, short budgets")
    ap.add_argument("--smoke", action="store_true",
                    help="the 10 KB document and a 200-page site, tessel only, no installs: a few seconds")
    ap.add_argument("--runs", type=int, help="runs per tool and input (default 5, quick 3)")
    ap.add_argument("--timeout", type=float, help="seconds before a run is killed (default 60, quick 20)")
    ap.add_argument("--budget", type=float,
                    help="seconds of runs per tool and input before it gets no more (default 10, quick 4)")
    ap.add_argument("--parts", default="realistic,converter,patho,site,build,serve,micro",
                    help="comma-separated subset of realistic,converter,patho,site,build,serve,micro")
    ap.add_argument("--chromium", default="/usr/bin/chromium", help="the browser of the serve part")
    ap.add_argument("--threads", type=int, default=min(8, len(os.sched_getaffinity(0))),
                    help="threads of the converter's parallel runs (default: the cores, at most 8)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "benchrun"),
                    help="build and scratch folder (default build/benchrun)")
    ap.add_argument("--no-install", action="store_true", help="never call apt-get")
    ap.add_argument("--tessel", help="time this tessel binary instead of building one")
    ap.add_argument("--seed", default="tessel-bench-1")
    ap.add_argument("--plot", default=os.path.join(ROOT, "docs", "pathological.png"),
                    help="where the plot goes (default docs/pathological.png; 'none' for no plot)")
    ap.add_argument("--replot", action="store_true",
                    help="only redraw the plot from the last run's results.json")
    args = ap.parse_args(argv)

    runs = args.runs or (3 if args.quick or args.smoke else 5)
    timeout = args.timeout or (20.0 if args.quick or args.smoke else 60.0)
    budget = args.budget or (4.0 if args.quick or args.smoke else 10.0)
    TIMEOUT[0] = timeout
    parts = ["realistic", "site", "build"] if args.smoke else args.parts.split(",")
    build = os.path.abspath(args.build)
    # A smoke run keeps apart from the full run's corpus and report.
    suffix = "-smoke" if args.smoke else ""
    scratch = os.path.join(build, "corpus" + suffix)
    results = os.path.join(build, "results" + suffix)
    os.makedirs(results, exist_ok=True)
    started = time.time()
    if args.replot:
        return replot(results, args.plot)

    # Peers and tools.
    installer = Installer(not args.no_install and not args.smoke)
    missing = []
    if not args.smoke:
        for pkgs in (["gnuplot-nox"], ["libbenchmark-dev"]):
            if not installer.install(pkgs):
                missing.append(pkgs[0])
    withMicro = "micro" in parts and installed("libbenchmark-dev")
    if args.tessel and not withMicro and "converter" not in parts:
        tessel = os.path.abspath(args.tessel)
    else:
        log("building tessel (Release) in", build)
        tessel = buildTessel(build, withMicro)
        if args.tessel:
            tessel = os.path.abspath(args.tessel)
    tools = [Tool("tessel", tessel=tessel)]
    if not args.smoke:
        for name, pkgs, cmd in PEERS:
            ok = installer.install(pkgs)
            if name == "md4c":
                driver = os.path.join(build, "md4c-html")
                err = "not installed" if not (ok and os.path.exists(MD4C_HEADER)) else \
                    compileC(os.path.join(HERE, "md4c_driver.c"), driver, ["-l:libmd4c-html.so.0"])
                if err:
                    missing.append("md4c (%s)" % err)
                    continue
                tools.append(Tool("md4c", [driver]))
                # The same renderer with the constructs that tessel has and md4c's
                # defaults leave out (tables, strikethrough, bare-URL links).
                tools.append(Tool("md4c-gfm", [driver, "--github"]))
            elif ok and shutil.which(PEER_BINARY[name]):
                tools.append(Tool(name, cmd))
            else:
                missing.append(name)
    MEASURE[0] = os.path.join(build, "measure")
    err = compileC(os.path.join(HERE, "measure.c"), MEASURE[0], [])
    if err:
        sys.exit("cannot build the measure helper: %s" % err)
    httpload = None
    if "serve" in parts:
        if not installer.install(["chromium"]) and not os.path.exists(args.chromium):
            missing.append("chromium (serve part)")
            parts = [p for p in parts if p != "serve"]
        else:
            httpload = os.path.join(build, "httpload")
            err = compileC(os.path.join(HERE, "httpload.c"), httpload, ["-lpthread"])
            if err:
                sys.exit("cannot build the load generator: %s" % err)
    baseline = None
    if "site" in parts or "build" in parts:
        baseline = os.path.join(build, "baseline")
        err = compileC(os.path.join(HERE, "baseline.c"), baseline, [])
        if err:
            sys.exit("cannot build the physical baseline: %s" % err)

    # Corpus.
    sets = [s for s in ("realistic", "patho", "site")
            if s in parts or (s == "realistic" and ("micro" in parts or "converter" in parts))
            or (s == "patho" and "converter" in parts) or (s == "site" and "build" in parts)]
    gen = [sys.executable, os.path.join(HERE, "gen_corpus.py"), scratch, "--seed", args.seed,
           "--sets", ",".join(sets)]
    if args.smoke:
        gen += ["--sizes", "10k", "--pages", "200"]
    log("generating the corpus in", scratch)
    subprocess.run(gen, check=True, stdout=sys.stderr)

    report = Report()
    versions = ", ".join("%s %s" % (n, packageVersion(p[0])) for n, p, _ in PEERS
                         if n in [t.name for t in tools])
    built = "binary " + tessel if args.tessel else "Release build"
    head = ("tessel benchmark, %s\nmachine: %s\ntessel: revision %s, %s\npeers: %s\n"
            "missing: %s\nsettings: %d runs per tool and input (fewer once %g s are spent), timeout %g s, seed %s"
            % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), machine(), revision(), built,
               versions or "none", ", ".join(missing) or "none", runs, budget, timeout, args.seed))
    print(head, flush=True)
    timer = Timer(runs, timeout, budget)
    real = sizes = site = built = conv = None
    if "realistic" in parts:
        real, sizes = realisticPart(timer, tools, scratch, scratch, report)
    if "patho" in parts:
        plot = None if args.plot == "none" else os.path.abspath(args.plot)
        startup = summary(real["empty"]["tessel"])["median"] if real is not None else None
        pathologicalPart(timer, tools, scratch, scratch, report, plot, results, startup)
    if "converter" in parts:
        md4c = next((t for t in tools if t.name == "md4c"), None)
        conv = converterPart(timer, os.path.join(build, "bench", "tessel_convert"), md4c, scratch, scratch,
                             report, args.threads)
    if "site" in parts:
        site = sitePart(timer, tessel, baseline, scratch, report)
    if "build" in parts:
        built = buildPart(timer, tessel, baseline, scratch, report)
    served = None
    if "serve" in parts:
        served = servePart(timer, tessel, httpload, args.chromium, scratch, report, args.quick)
    if withMicro:
        doc = os.path.join(scratch, "realistic", "1m.md")
        if os.path.exists(doc):
            microPart(os.path.join(build, "bench", "tessel_micro"), doc, 0.1 if args.quick else 0.5, report)
    targets(report, real, sizes, site, tools, built, served, conv)
    report.data["head"] = head
    report.data["timeout"] = timeout
    with open(os.path.join(results, "results.json"), "w") as f:
        json.dump(report.data, f, indent=1)
    with open(os.path.join(results, "report.md"), "w") as f:
        f.write(report.markdown("```\n" + head + "\n```\n"))
    with open(os.path.join(results, "report.txt"), "w") as f:
        f.write(head + "\n" + "".join("\n%s\n\n%s\n" % (t, b) for t, b in report.parts))
    log("done in %.0f s; report in %s" % (time.time() - started, results))
    if args.smoke:
        s = [summary(real["10k"]["tessel"])]
        for results in (site, built):
            s += [summary(case["samples"][n]) for case in results.values() for n in case["samples"]
                  if n.startswith("tessel")]
        return 0 if all(x["status"] == 0 and x["median"] is not None for x in s) else 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
