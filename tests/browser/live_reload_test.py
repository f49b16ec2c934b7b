"""Live reload as an author sees it, in a real headless Chromium: a page
open in the browser changes when the site changes, with no reload by the
test; a failed build shows an overlay over the last good page, and the next
good build takes it away; a change to stylesheets alone restyles the page
without reloading it; a page asked for while no build has succeeded shows
the error and turns into the site once one does.

  live_reload_test.py --chromium /usr/bin/chromium --fixture build/.../serve_fixture --tessel build/.../tessel

drives the server alone (tests/serve_fixture.cpp), telling it what each
rebuild did, then the real thing, tessel -o public --serve, on a site that
the test edits as an author would; it ends both by a signal."""

import argparse
import http.client
import os
import signal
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
            check("in place, the head being the same", browser.evaluate("window.tesselTestMark") == "not reloaded")

            write_atomically(os.path.join(folder, "index.html"), page("third").replace("<head>", "<head><title>t</title>"))
            server.say("changed")
            check("a page whose head changed is reloaded",
                  browser.wait_for(f"{TEXT} === 'third' && window.tesselTestMark === undefined") is True)
            settle(browser)

            browser.evaluate("window.tesselTestMark = 'not reloaded'")
            write_atomically(os.path.join(folder, "index.html"),
                             page("second").replace("<head>", "<head><title>t</title>")
                             .replace("</body>", "<script>window.ownScript = 1;</script></body>"))
            server.say("changed")
            check("so is a page with scripts of its own",
                  browser.wait_for(f"{TEXT} === 'second' && window.tesselTestMark === undefined "
                                   "&& window.ownScript === 1") is True)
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
            check("with no overlay over it", browser.evaluate(OVERLAY) == "", browser.evaluate(OVERLAY))
            server.say("failed panic: include parts/other.html: no such file or directory")
            check("the error page shows the next failure",
                  browser.wait_for("document.body && document.body.textContent.includes('parts/other.html')") is True)
            settle(browser)
            server.say("good")
            check("which becomes the site once a build succeeds",
                  browser.wait_for(f"{TEXT} === 'mended'") is True, browser.evaluate(TEXT))
        finally:
            server.close()


class Preview:
    """tessel -o public --serve=0 running in a site, its standard error read as it comes."""

    def __init__(self, tessel, site):
        self.process = subprocess.Popen([tessel, "-o", "public", "--serve=0"], cwd=site, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.set_blocking(self.process.stderr.fileno(), False)
        self.err = b""
        self.port = None
        deadline = time.monotonic() + 30
        while self.port is None and time.monotonic() < deadline and self.process.poll() is None:
            self.read()
            marker = b"tessel: serving http://127.0.0.1:"
            if marker in self.err:
                self.port = int(self.err.split(marker, 1)[1].split(b"/", 1)[0])
            time.sleep(0.02)
        if self.port is None:
            raise RuntimeError("tessel did not start serving: " + self.err.decode(errors="replace"))

    def read(self):
        try:
            chunk = self.process.stderr.read()
        except BlockingIOError:
            chunk = None
        if chunk:
            self.err += chunk

    def stop(self, signal_number):
        self.process.send_signal(signal_number)
        try:
            status = self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = None
        self.read()
        return status


def site_with_part(folder, include="parts/greeting.html"):
    os.makedirs(os.path.join(folder, "parts"), exist_ok=True)
    write_atomically(os.path.join(folder, "index.html"),
                     '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><link rel="stylesheet" href="style.css">'
                     f'</head><body>\n{{{{tessel @{include}}}}}\n</body></html>\n')


def open_stream(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("GET", "/.tessel/events")
    response = connection.getresponse()
    response.read1(1)  # the stream has begun
    return response


def stream_closed(response):
    try:
        while response.read1(4096):
            pass
        return True
    except (OSError, http.client.HTTPException):
        return True


def tessel_serving(browser, tessel):
    with tempfile.TemporaryDirectory(prefix="tessel-preview-") as site:
        site_with_part(site)
        write_atomically(os.path.join(site, "parts", "greeting.html"), '<p id="text">hello</p>')
        write_atomically(os.path.join(site, "style.css"), "#text { color: rgb(255, 0, 0); }\n")
        preview = Preview(tessel, site)
        try:
            url = f"http://127.0.0.1:{preview.port}/"
            browser.navigate(url)
            check("tessel serves the built page", browser.wait_for(f"{TEXT} === 'hello'") is True)
            settle(browser)

            write_atomically(os.path.join(site, "parts", "greeting.html"), '<p id="text">changed</p>')
            check("a part saved shows in the open page", browser.wait_for(f"{TEXT} === 'changed'") is True,
                  browser.evaluate(TEXT))
            settle(browser)

            site_with_part(site, "parts/missing.html")
            shown = browser.wait_for(f"({OVERLAY}).includes('parts/missing.html')")
            check("a broken include shows its error over the page", shown is True, browser.evaluate(OVERLAY))
            check("over the last good build", browser.evaluate(TEXT) == "changed")

            write_atomically(os.path.join(site, "parts", "greeting.html"), '<p id="text">fixed</p>')
            site_with_part(site)
            check("the fix takes the overlay away and shows",
                  browser.wait_for(f"({OVERLAY}) === '' && {TEXT} === 'fixed'") is True,
                  f"{browser.evaluate(OVERLAY)!r} {browser.evaluate(TEXT)!r}")
            settle(browser)

            browser.evaluate("window.tesselTestMark = 'not reloaded'")
            write_atomically(os.path.join(site, "style.css"), "#text { color: rgb(0, 128, 0); }\n")
            check("a stylesheet saved restyles the page",
                  browser.wait_for(f"{COLOUR} === 'rgb(0, 128, 0)'") is True, browser.evaluate(COLOUR))
            check("and the page is not reloaded", browser.evaluate("window.tesselTestMark") == "not reloaded")

            stream = open_stream(preview.port)
            status = preview.stop(signal.SIGINT)
            check("Ctrl-C ends it with status 0", status == 0, f"status {status}")
            check("and closes the open streams", stream_closed(stream))
            err = preview.err.decode(errors="replace")
            check("requests are not logged", "GET" not in err and "/.tessel/events" not in err, err)
            check("each rebuild has the watch's line", err.count("building again") >= 4, err)
        finally:
            if preview.process.poll() is None:
                preview.process.kill()

        # The first build fails: the error page, then the site once it builds.
        site_with_part(site, "parts/missing.html")
        preview = Preview(tessel, site)
        try:
            browser.navigate(f"http://127.0.0.1:{preview.port}/")
            check("a first build that failed is the page",
                  browser.wait_for("document.body && document.body.textContent.includes('parts/missing.html')") is True)
            settle(browser)
            site_with_part(site)
            check("the page becomes the site once it builds", browser.wait_for(f"{TEXT} === 'fixed'") is True,
                  browser.evaluate(TEXT))
            site_with_part(site, "parts/missing.html")
            browser.wait_for(f"({OVERLAY}).includes('parts/missing.html')")
            status = preview.stop(signal.SIGTERM)
            check("SIGTERM after a failed build ends it with status 2", status == 2, f"status {status}")
        finally:
            if preview.process.poll() is None:
                preview.process.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--tessel", required=True)
    options = parser.parse_args()
    options.fixture = os.path.abspath(options.fixture)
    options.tessel = os.path.abspath(options.tessel)
    browser = Browser(options.chromium)
    try:
        server_alone(browser, options.fixture)
        tessel_serving(browser, options.tessel)
    finally:
        browser.close()
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
