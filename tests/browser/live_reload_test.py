"""Live reload as an author sees it, in a real headless Chromium: a page
open in the browser changes when the site changes, with no reload by the
test; a failed build shows an overlay over the last good page, and the next
good build takes it away; a change to stylesheets alone restyles the page
without reloading it; a page asked for while no build has succeeded shows
the error and turns into the site once one does.

  live_reload_test.py --chromium /usr/bin/chromium --fixture build/.../serve_fixture

drives the server alone (tests/serve_fixture.cpp) and tells it what each
rebuild did."""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Browser  # noqa: E402

failures = []
passed = 0


def check(what, ok, detail=""):
    global passed
    if ok:
        passed += 1
        print(f"ok: {what}")
    else:
        failures.append(what)
        print(f"FAILED: {what} {detail}")


def write_atomically(path, text):
    """As the build writes: beside the file, then renamed over it."""
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def page(text):
    return ('<!DOCTYPE html>\n<html><head><meta charset="utf-8"><link rel="stylesheet" href="style.css">'
            f'</head>\n<body>\n<p id="text">{text}</p>\n</body>\n</html>\n')


TEXT = "document.getElementById('text') && document.getElementById('text').textContent"
COLOUR = "getComputedStyle(document.getElementById('text')).color"
OVERLAY = "document.getElementById('tessel-overlay') ? document.getElementById('tessel-overlay').textContent : ''"


class Fixture:
    def __init__(self, program, folder):
        self.process = subprocess.Popen([program, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def say(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        self.process.stdout.readline()

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def settle(browser):
    """Until the page's stream is open: the script's EventSource is readyState 1."""
    return browser.wait_for("document.readyState === 'complete'") and time.sleep(0.3) is None


def server_alone(browser, program):
    with tempfile.TemporaryDirectory(prefix="tessel-live-") as folder:
        write_atomically(os.path.join(folder, "index.html"), page("first"))
        write_atomically(os.path.join(folder, "style.css"), "#text { color: rgb(255, 0, 0); }\n")
        server = Fixture(program, folder)
        try:
            server.say("good")
            url = f"http://127.0.0.1:{server.port}/"
            browser.navigate(url)
            check("the page opens", browser.wait_for(f"{TEXT} === 'first'") is True)
            settle(browser)
            browser.evaluate("window.tesselTestMark = 'not reloaded'")

            write_atomically(os.path.join(folder, "style.css"), "#text { color: rgb(0, 0, 255); }\n")
            server.say("styles")
            check("a stylesheet change restyles the page",
                  browser.wait_for(f"{COLOUR} === 'rgb(0, 0, 255)'") is True, browser.evaluate(COLOUR))
            check("without reloading it", browser.evaluate("window.tesselTestMark") == "not reloaded")

            write_atomically(os.path.join(folder, "index.html"), page("second"))
            server.say("changed")
            check("a page change shows by itself", browser.wait_for(f"{TEXT} === 'second'") is True,
                  browser.evaluate(TEXT))
            settle(browser)

            server.say("failed panic: include parts/nav.html: no such file or directory\\n"
                       "index.html:3: {{tessel @parts/nav.html}}")
            shown = browser.wait_for(f"({OVERLAY}).includes('parts/nav.html: no such file')")
            check("a failed build shows its error over the page", shown is True, browser.evaluate(OVERLAY))
            check("the overlay has the diagnostics", "index.html:3:" in (browser.evaluate(OVERLAY) or ""))
            check("the last good page stays", browser.evaluate(TEXT) == "second")

            write_atomically(os.path.join(folder, "index.html"), page("mended"))
            server.say("good")
            server.say("changed")
            check("the next good build takes the overlay away",
                  browser.wait_for(f"({OVERLAY}) === '' && {TEXT} === 'mended'") is True,
                  f"{browser.evaluate(OVERLAY)!r} {browser.evaluate(TEXT)!r}")
        finally:
            server.close()

        # No build has succeeded yet: the error page, then the site.
        server = Fixture(program, folder)
        try:
            server.say("failed panic: include parts/head.html: no such file or directory")
            browser.navigate(f"http://127.0.0.1:{server.port}/")
            check("a first failed build is the page",
                  browser.wait_for("document.body && document.body.textContent.includes('parts/head.html')") is True)
            settle(browser)
            server.say("good")
            check("which becomes the site once a build succeeds",
                  browser.wait_for(f"{TEXT} === 'mended'") is True, browser.evaluate(TEXT))
        finally:
            server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--fixture", required=True)
    options = parser.parse_args()
    browser = Browser(options.chromium)
    try:
        server_alone(browser, options.fixture)
    finally:
        browser.close()
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
