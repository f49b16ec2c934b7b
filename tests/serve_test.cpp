// The preview server against a real client on a loopback socket: a table of
// requests with the status, headers and body each must get; a table of
// paths that must never reach a file; the live-reload stream as a page sees
// it; and the error page of a site whose first build failed.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "httpclient.h"
#include "serve/livereload.h"
#include "serve/mime.h"
#include "serve/validators.h"
#include "serve_support.h"

namespace {

using httptest::Response;
using servetest::Served;
using servetest::withoutScript;

// Two closing body tags, one in capitals and a later one in lower case, so that a search that
// minds case or stops at the first tag finds a different place than one for the last tag in any
// case.
const std::string homePage = "<!DOCTYPE html>\n<html><body>\n<p>home</p>\n</BODY>\n<!-- </body> in a comment -->\n</html>\n";
// No closing body tag at all: the script has to go to the end of this page, after its 12 bytes.
const std::string blogPage = "<p>blog</p>\n";
// 16 bytes, which the length and range rows below count on: bytes 0-3 are "body", bytes 4-15 the
// rest and bytes 12-15 "ed}\n". A change here means new numbers in those rows.
const std::string styles = "body{color:red}\n";

// Call it before the server starts where the test compares the folder before and after. Names
// beginning with a dot, links and a file beside the served folder are planted on purpose: the 404
// tests mean something only because the files they ask for exist.
void plant(const harness::TempTree& tree) {
  tree.file("site/index.html", homePage);
  tree.file("site/blog/index.html", blogPage);
  // A folder with no index page, for the row that wants 404 rather than a listing.
  tree.dir("site/empty");
  tree.file("site/style.css", styles);
  tree.file("site/about.html", "<p>about</p></body>");
  tree.file("site/a/b.txt", "b");
  tree.file("site/.htaccess", "Options -Indexes\n");
  tree.file("site/.well-known/security.txt", "Contact: x\n");
  tree.file("site/.git/config", "[core]\n");
  tree.file("site/.tessel-build", "record\n");
  tree.file("site/blog/.draft.html", "draft");
  // Beside site, not in it. Its text is one of the words that no refused answer may contain.
  tree.file("secret.txt", "SECRET\n");
  // The links differ in where they end: this one leaves the folder, record and config stay inside
  // but reach hidden files, same.css reaches an ordinary one and is served. A check of the link's
  // own name alone would let the first three through.
  tree.link("site/leak.txt", "../secret.txt");
  tree.link("site/record", ".tessel-build");
  tree.link("site/config", ".git/config");
  tree.link("site/same.css", "style.css");
  // A link to the folder above, so /outside/secret.txt climbs out without any ".." in the request.
  tree.link("site/outside", "..");
}

// One row of the table. The defaults describe a plain GET answered with 200, so a row names only
// what differs. Rows use designated initializers, which must follow the order of the fields here.
struct RequestCase {
  // Also the source of the test's name, so each row needs its own wording: GoogleTest refuses two
  // parameters with the same name in a suite.
  std::string what;
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers{};
  int status = 200;
  // Only the headers listed are compared; others in the answer are ignored.
  std::map<std::string, std::string> expectHeaders{};
  // The body, or for a page the body without the script; unchecked when empty.
  std::string body{};
  bool scripted = false;  // the script is in the answer
};

class ServeRequests : public testing::TestWithParam<RequestCase> {};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RequestCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.what; }

const std::string html = "text/html; charset=utf-8";

// Stands after the strings it copies: objects at namespace scope are initialized in the order they
// are written in a file, and a table placed higher up would copy strings not yet constructed.
const std::vector<RequestCase> requestCases = {
    {.what = "the root is its index page with the script before the last closing body tag",
     .path = "/",
     .expectHeaders = {{"content-type", html}, {"cache-control", "no-cache"}, {"accept-ranges", "bytes"}},
     .body = homePage,
     .scripted = true},
    {.what = "a page by its name", .path = "/about.html", .body = "<p>about</p></body>", .scripted = true},
    {.what = "a folder with a slash is its index page", .path = "/blog/", .body = blogPage, .scripted = true},
    {.what = "a folder without a slash is sent to its address with one",
     .path = "/blog",
     .status = 301,
     .expectHeaders = {{"location", "/blog/"}}},
    {.what = "a folder without an index is not found, never listed", .path = "/empty/", .status = 404},
    {.what = "a stylesheet is sent as it is",
     .path = "/style.css",
     .expectHeaders = {{"content-type", "text/css; charset=utf-8"}, {"content-length", "16"}},
     .body = styles},
    {.what = "a link inside the folder to a file inside it", .path = "/same.css", .body = styles},
    {.what = "a query is no part of the name", .path = "/style.css?v=3", .body = styles},
    {.what = "an escaped name is decoded", .path = "/styl%65.css", .body = styles},
    {.what = "a hidden file the rules take back", .path = "/.htaccess", .body = "Options -Indexes\n"},
    {.what = "a hidden folder the rules take back", .path = "/.well-known/security.txt", .body = "Contact: x\n"},
    {.what = "a missing file", .path = "/nothing.png", .status = 404, .expectHeaders = {{"content-type", html}}},
    {.what = "post is not allowed", .method = "POST", .path = "/", .status = 405, .expectHeaders = {{"allow", "GET, HEAD"}}},
    {.what = "put is not allowed", .method = "PUT", .path = "/style.css", .status = 405},
    {.what = "delete is not allowed", .method = "DELETE", .path = "/style.css", .status = 405},
    {.what = "options is not allowed", .method = "OPTIONS", .path = "/", .status = 405},
    {.what = "head of a stylesheet has its length and no body",
     .method = "HEAD",
     .path = "/style.css",
     .expectHeaders = {{"content-length", "16"}, {"content-type", "text/css; charset=utf-8"}}},
    {.what = "a range of a file",
     .path = "/style.css",
     .headers = {"Range: bytes=0-3"},
     .status = 206,
     .expectHeaders = {{"content-range", "bytes 0-3/16"}, {"content-length", "4"}},
     .body = "body"},
    {.what = "an open range", .path = "/style.css", .headers = {"Range: bytes=4-"}, .status = 206,
     .expectHeaders = {{"content-range", "bytes 4-15/16"}}, .body = "{color:red}\n"},
    {.what = "the last bytes", .path = "/style.css", .headers = {"Range: bytes=-4"}, .status = 206,
     .expectHeaders = {{"content-range", "bytes 12-15/16"}}, .body = "ed}\n"},
    {.what = "a range past the end", .path = "/style.css", .headers = {"Range: bytes=16-"}, .status = 416,
     .expectHeaders = {{"content-range", "bytes */16"}}},
    {.what = "several ranges get the whole file", .path = "/style.css", .headers = {"Range: bytes=0-1,3-4"},
     .body = styles},
    {.what = "a range of another version gets the whole file", .path = "/style.css",
     .headers = {"Range: bytes=0-3", "If-Range: \"old\""}, .body = styles},
    {.what = "a range of a page is a range of the answer with the script",
     .path = "/about.html",
     .headers = {"Range: bytes=0-11"},
     .status = 206,
     .body = "<p>about</p>"},
    {.what = "a date before the file's is no reason for 304", .path = "/style.css",
     .headers = {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}, .body = styles},
    {.what = "a tag that does not match", .path = "/style.css", .headers = {"If-None-Match: \"other\""},
     .body = styles},
    {.what = "any tag", .path = "/style.css", .headers = {"If-None-Match: *"}, .status = 304},
};

// Each row gets its own tree and server, so no row can depend on what an earlier one did. The
// request goes through fetch, and the checks below are then chosen by the status and by what the
// row fills in.
TEST_P(ServeRequests, AnswerAsHttpSays) {
  const RequestCase& c = GetParam();
  Served s;
  plant(s.tree);
  s.start();
  std::optional<Response> r = httptest::fetch(s.port, c.method, c.path, c.headers);
  // Has to stop the test, because everything below dereferences the answer.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, c.status);
  for (const auto& [name, value] : c.expectHeaders) EXPECT_EQ(r->header(name), value) << name;
  bool scripted = r->body.find("<script>/* tessel preview") != std::string::npos;
  // Error answers and redirects are left out, as the table makes no claim about a script in them.
  // The 206 row for /about.html expects none: its bytes 0-11 are "<p>about</p>", and the script
  // begins at byte 12.
  if (r->status == 200 || r->status == 206 || c.method == "HEAD") {
    EXPECT_EQ(scripted, c.scripted) << r->body;
  }
  // An empty body in the row means "not checked", so a row cannot use it to demand an empty
  // answer; the HEAD and 304 check below does that.
  if (!c.body.empty()) {
    EXPECT_EQ(c.scripted ? withoutScript(r->body) : r->body, c.body);
  }
  if (c.method == "HEAD" || r->status == 304) {
    EXPECT_EQ(r->body, "");
  }
  // Only for whole answers: in a partial one the offsets would count from the start of the range.
  if (c.scripted && c.status == 200) {
    // The script stands right before the last closing body tag, in any case.
    size_t script = r->body.find("<script>/* tessel preview");
    // The tag is looked up in the file's own text, not in the answer, so nothing inside the script
    // can be taken for it. The offsets still agree, because the bytes before the script are
    // unchanged.
    std::string lower = c.body;
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 127 can have.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t closing = lower.rfind("</body>");
    // For /about.html the tag is at 12 and so is the script. For /blog/ there is no tag, and the
    // script must start at 12, the length of the page without it.
    if (closing != std::string::npos) EXPECT_EQ(script, closing);
    else EXPECT_EQ(withoutScript(r->body).size(), script) << "at the end of a page without one";
  }
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so the sentence
// cannot be used as it is.
std::string requestCaseName(const testing::TestParamInfo<RequestCase>& row) { return harness::testName(row.param.what); }

// With the first argument empty the tests are named ServeRequests.AnswerAsHttpSays/ and the row's
// name, with no prefix before the suite.
INSTANTIATE_TEST_SUITE_P(, ServeRequests, testing::ValuesIn(requestCases), requestCaseName);

TEST(Serve, EveryFileHasTheTypeOfItsName) {
  // The last rows are the edge cases: only the final extension counts (a.tar.xz), a name without
  // one and an unknown one both get the general binary type, and capitals make no difference.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"a.html", "text/html; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"}, {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"}, {"a.svg", "image/svg+xml"}, {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"}, {"a.gif", "image/gif"}, {"a.webp", "image/webp"}, {"a.avif", "image/avif"},
      {"a.ico", "image/x-icon"}, {"a.woff2", "font/woff2"}, {"a.txt", "text/plain; charset=utf-8"},
      {"a.xml", "application/xml"}, {"a.pdf", "application/pdf"}, {"a.wasm", "application/wasm"},
      {"a.mp4", "video/mp4"}, {"a.tar.xz", "application/octet-stream"}, {"README", "application/octet-stream"},
      {"SHOUT.PNG", "image/png"}};
  Served s;
  for (const auto& [name, type] : types) s.tree.file("site/" + name, "x");
  s.start();
  httptest::Connection c(s.port);  // one connection for all: keep-alive
  for (const auto& [name, type] : types) {
    // Each answer is read to its end before the next request is sent. A failure stops the test,
    // since later answers on the same connection could no longer be matched to their names.
    ASSERT_TRUE(c.send(httptest::request("GET", "/" + name)));
    std::optional<Response> r = c.receive();
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(r->status, 200) << name;
    EXPECT_EQ(r->header("content-type"), type) << name;
  }
}

TEST(Serve, ConditionalRequestsGet304UntilTheAnswerChanges) {
  Served s;
  plant(s.tree);
  s.start();
  // One file sent as it is and one page with the script put in, because the second answer is not
  // just the bytes on disk and its tag has to cover both.
  for (std::string path : {"/style.css", "/about.html"}) {
    std::optional<Response> first = httptest::fetch(s.port, "GET", path);
    ASSERT_TRUE(first.has_value());
    std::string etag = first->header("etag");
    std::string date = first->header("last-modified");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(date.empty());
    std::optional<Response> again = httptest::fetch(s.port, "GET", path, {"If-None-Match: " + etag});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, 304) << path;
    EXPECT_EQ(again->header("etag"), etag);
    // The date sent back is exactly the one received, so this checks that an equal date counts as
    // unchanged, not only a later one.
    std::optional<Response> byDate = httptest::fetch(s.port, "GET", path, {"If-Modified-Since: " + date});
    EXPECT_EQ(byDate->status, 304) << path;
  }
  // A file replaced: its tag changes.
  std::string oldTag = httptest::fetch(s.port, "GET", "/style.css")->header("etag");
  // Written under another name and renamed over, so the server meets either the old file or the
  // new one, never half of one. The new text is 17 bytes long against 16.
  s.tree.file("site/style.css.new", "body{color:blue}\n");
  ASSERT_EQ(rename(s.tree.path("site/style.css.new").c_str(), s.tree.path("site/style.css").c_str()), 0);
  EXPECT_EQ(httptest::fetch(s.port, "GET", "/style.css", {"If-None-Match: " + oldTag})->status, 200);
  // What is put into a page changes with every word of the watch loop, so a
  // page held by the browser is never answered 304 after it.
  std::optional<Response> page = httptest::fetch(s.port, "GET", "/about.html");
  std::string pageTag = page->header("etag");
  // Nothing on disk changes here. The body must differ while the page without its script stays the
  // same, so the difference can only lie in the script, and the tag has to follow it.
  s.server->siteChanged(true);
  std::optional<Response> after = httptest::fetch(s.port, "GET", "/about.html", {"If-None-Match: " + pageTag});
  EXPECT_EQ(after->status, 200);
  EXPECT_NE(after->body, page->body);
  EXPECT_EQ(withoutScript(after->body), withoutScript(page->body));
}

TEST(Serve, KeepsOneConnectionForManyRequestsAndHeadMatchesGet) {
  Served s;
  plant(s.tree);
  s.start();
  httptest::Connection c(s.port);
  ASSERT_TRUE(c.connected());
  // Kept outside the loop because the last GET is what the HEAD answer is compared with.
  std::optional<Response> get;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(httptest::request("GET", "/")));
    get = c.receive();
    ASSERT_TRUE(get.has_value()) << "request " << i;
    EXPECT_EQ(get->status, 200);
  }
  ASSERT_TRUE(c.send(httptest::request("HEAD", "/")));
  // The argument says that no body follows. The header still gives the length a GET would have,
  // script included, and a reader that trusted it would wait for bytes that never come.
  std::optional<Response> head = c.receive(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->header("content-length"), std::to_string(get->body.size()));
  EXPECT_EQ(head->header("etag"), get->header("etag"));
  // Shows that the connection is still in step after HEAD: had a body been sent, its bytes would
  // be read here as the start of this answer.
  ASSERT_TRUE(c.send(httptest::request("GET", "/style.css")));
  EXPECT_EQ(c.receive()->body, styles);
}

TEST(Serve, TheFolderIsNeverChangedByServingIt) {
  Served s;
  plant(s.tree);
  // Taken before the start, so that anything written while starting up would show as well.
  auto before = s.tree.snapshot();
  s.start();
  for (std::string path : {"/", "/blog/", "/about.html", "/style.css"}) ASSERT_TRUE(httptest::fetch(s.port, "GET", path));
  // Stopped before the second snapshot, so that no work of the server can fall between the
  // comparison and the end of the test.
  s.server->stop();
  EXPECT_EQ(s.tree.snapshot(), before);
  EXPECT_EQ(s.tree.read("site/index.html"), homePage);
}

// ---- what is never served ----------------------------------------------------------

class NeverServed : public testing::TestWithParam<std::string> {};

// The paths are full of characters a test name may not hold, so the position in the list stands in
// for them. A path inserted in the middle renumbers those after it.
std::string neverServedName(const testing::TestParamInfo<std::string>& row) { return "Path" + std::to_string(row.index); }

// Checks the status and also the text, since a 404 could still carry the contents of a file. The
// words come from the planted files, and "root:" from /etc/passwd. Two of them, "record" and
// "draft", are also in requested paths, so a not-found page that repeated the path would fail too.
TEST_P(NeverServed, IsNotFound) {
  Served s;
  plant(s.tree);
  s.start();
  std::optional<Response> r = httptest::fetch(s.port, "GET", GetParam());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  for (std::string leak : {"SECRET", "record", "[core]", "draft", "root:"})
    EXPECT_EQ(r->body.find(leak), std::string::npos) << leak;
}

// In order: climbing out with plain and escaped dots, absolute paths, zero bytes, backslashes, a
// broken escape, reserved and hidden names, and links to places that are not served. The last one
// names an existing file, but the "." segment alone must refuse it.
INSTANTIATE_TEST_SUITE_P(, NeverServed,
                         testing::Values("/../secret.txt", "/%2e%2e/secret.txt", "/a/%2e%2e/%2e%2e/secret.txt",
                                         "/a/../../secret.txt", "/%2E%2E/secret.txt", "//etc/passwd",
                                         "/%2fetc%2fpasswd", "/a%00b", "/index.html%00.txt", "/a%5cb.txt",
                                         "/a\\b.txt", "/%zz", "/.tessel", "/.tessel/", "/.tessel/x",
                                         "/.tessel-build", "/.tessel-build/", "/.git/config", "/.git/",
                                         "/blog/.draft.html", "/leak.txt", "/record", "/config",
                                         "/outside/secret.txt", "/./style.css"),
                         neverServedName);

// The same tree with empty rules: the two hidden paths that the request table gets with 200 are
// now 404, so it is the rules that open them. The stylesheet shows that the server is otherwise
// working.
TEST(Serve, WithoutRulesNoHiddenNameIsServed) {
  Served s;
  plant(s.tree);
  s.start(ServeRules{});
  EXPECT_EQ(httptest::fetch(s.port, "GET", "/.htaccess")->status, 404);
  EXPECT_EQ(httptest::fetch(s.port, "GET", "/.well-known/security.txt")->status, 404);
  EXPECT_EQ(httptest::fetch(s.port, "GET", "/style.css")->status, 200);
}

// ---- live reload ----------------------------------------------------------------------

// The events read from a stream until one holds want, or the time is up.
std::string readUntil(httptest::Connection& c, std::string& seen, const std::string& want, int timeoutMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) seen += c.readSome(50);
  // The text also stays in seen, which the caller clears before waiting for the next event;
  // otherwise an old event would satisfy the search at once. When time runs out this returns
  // without want in it, so callers have to check.
  return seen;
}

uint64_t generationOf(const std::string& page) {
  // The number starts 10 characters on, the length of "var since=", and std::stoull stops at the
  // first character that is no digit. 0 means that the page has no such number.
  size_t at = page.find("var since=");
  return at == std::string::npos ? 0 : std::stoull(page.substr(at + 10));
}

TEST(Serve, AStreamHearsEveryKindOfRebuild) {
  Served s;
  plant(s.tree);
  s.start();
  // Said before the stream is opened: a new stream must be told the present state at once, not
  // only what happens later.
  s.server->buildSucceeded();
  httptest::Connection c(s.port);
  ASSERT_TRUE(c.send(httptest::request("GET", std::string(eventsPath))));
  std::string seen;
  readUntil(c, seen, "event: ok\n");
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos) << seen;
  EXPECT_NE(seen.find("retry: "), std::string::npos);
  EXPECT_NE(seen.find("event: ok\ndata: \n\n"), std::string::npos) << seen;

  seen.clear();
  // The argument says whether only styles changed: false makes the page reload, true further down
  // sends "styles" instead.
  s.server->siteChanged(false);
  EXPECT_NE(readUntil(c, seen, "event: reload\n").find("event: reload\ndata: \n\n"), std::string::npos) << seen;
  seen.clear();
  s.server->siteChanged(true);
  EXPECT_NE(readUntil(c, seen, "event: styles\n").find("event: styles\n"), std::string::npos) << seen;
  seen.clear();
  s.server->buildFailed("panic: include parts/nav.html: no such file\nindex.html:3: {{tessel @parts/nav.html}}\n");
  // Waits for the blank line that ends an event, since this one has several data lines, one for
  // each line of the message.
  readUntil(c, seen, "\n\n");
  EXPECT_NE(seen.find("event: failed\ndata: panic: include parts/nav.html: no such file\n"
                      "data: index.html:3: {{tessel @parts/nav.html}}\n"),
            std::string::npos)
      << seen;
  // The last good build stays served while the overlay shows.
  EXPECT_EQ(httptest::fetch(s.port, "GET", "/about.html")->status, 200);
  seen.clear();
  // After a failure, success has to be announced even though no file changed, so that a page can
  // take its overlay away.
  s.server->buildSucceeded();
  EXPECT_NE(readUntil(c, seen, "event: ok\n").find("event: ok\n"), std::string::npos) << seen;
}

TEST(Serve, APageHearsOfAChangeMadeBeforeItsStreamOpened) {
  Served s;
  plant(s.tree);
  s.start();
  std::string page = httptest::fetch(s.port, "GET", "/about.html")->body;
  uint64_t generation = generationOf(page);
  ASSERT_GT(generation, 0u) << page;
  // Falls between the loading of the page and the opening of its stream. No stream is there to
  // hear it, so only the number sent as since can tell the server that the page is out of date.
  s.server->siteChanged(false);
  httptest::Connection c(s.port);
  ASSERT_TRUE(c.send(httptest::request("GET", std::string(eventsPath) + "?since=" + std::to_string(generation))));
  std::string seen;
  EXPECT_NE(readUntil(c, seen, "event: reload\n").find("event: reload\n"), std::string::npos) << seen;
  // A stream opened now is up to date: no reload.
  httptest::Connection fresh(s.port);
  uint64_t now = generationOf(httptest::fetch(s.port, "GET", "/about.html")->body);
  ASSERT_TRUE(fresh.send(httptest::request("GET", std::string(eventsPath) + "?since=" + std::to_string(now))));
  std::string quiet;
  // An absence can only be shown by waiting, so this call is meant to run its full half second.
  readUntil(fresh, quiet, "event: reload\n", 500);
  EXPECT_EQ(quiet.find("event: reload"), std::string::npos) << quiet;
}

TEST(Serve, AFirstBuildThatFailedIsTheAnswerToEveryPageUntilOneSucceeds) {
  Served s;
  plant(s.tree);
  s.start();
  // No build has succeeded before this, which is what makes the failure replace the pages. The
  // angle brackets check that the message is escaped before it goes into HTML.
  s.server->buildFailed("panic: include <parts>.html: no such file\n");
  // The last two would otherwise be a redirect and a 404: the failure has to be answered before
  // the path is looked up as a file or folder.
  for (std::string path : {"/", "/about.html", "/blog/", "/blog", "/new-page.html"}) {
    std::optional<Response> r = httptest::fetch(s.port, "GET", path);
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_NE(r->body.find("panic: include &lt;parts&gt;.html: no such file"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("errorPage=true"), std::string::npos);
  }
  // Files that are not pages are still served as usual.
  EXPECT_EQ(httptest::fetch(s.port, "GET", "/style.css")->body, styles);
  s.server->buildSucceeded();
  EXPECT_EQ(httptest::fetch(s.port, "GET", "/about.html")->status, 200);
  // A later failure no longer replaces the pages: the overlay shows it.
  s.server->buildFailed("panic: again\n");
  EXPECT_EQ(httptest::fetch(s.port, "GET", "/about.html")->status, 200);
}

TEST(Serve, AStopEndsEveryStream) {
  Served s;
  plant(s.tree);
  s.start();
  httptest::Connection c(s.port);
  ASSERT_TRUE(c.send(httptest::request("GET", std::string(eventsPath))));
  std::string seen;
  // Makes sure the stream is established before the stop, so that the stop really has an open one
  // to end.
  readUntil(c, seen, "event: ok\n");
  s.server->stop();
  EXPECT_TRUE(c.closedByPeer(5000));
  httptest::Connection late(s.port);
  // The listening socket has to be gone as well, not just the streams.
  EXPECT_FALSE(late.connected());
}

TEST(Serve, ATakenPortIsAnErrorThatNamesItAndTheNextOne) {
  // Port 0 lets the system pick a free port, and boundPort tells which. This listener stays open
  // so that the second attempt finds the port taken.
  std::variant<int, Error> first = openListener({"127.0.0.1", 0});
  ASSERT_TRUE(std::holds_alternative<int>(first));
  uint16_t port = boundPort(std::get<int>(first));
  std::variant<int, Error> second = openListener({"127.0.0.1", port});
  ASSERT_TRUE(std::holds_alternative<Error>(second));
  const Error& e = std::get<Error>(second);
  EXPECT_EQ(e.text, "listen 127.0.0.1:" + std::to_string(port) + ": address already in use");
  EXPECT_NE(e.details.find("--serve=" + std::to_string(port + 1)), std::string::npos) << e.details;
  // The listener is a bare descriptor with no owner to close it.
  close(std::get<int>(first));
}

// ---- the pieces, as functions --------------------------------------------------------

TEST(ServeAddress, ReadsEveryFormAndRefusesTheRest) {
  // The port is an int so that it can hold -1 as well as every port number.
  struct Row {
    std::string value;
    std::string host;
    int port;  // -1: refused
  };
  // An empty value gives both defaults and a bare number only replaces the port. Among those
  // refused, 65536 is one past the highest port, "::1:80" does not show where the address ends
  // without brackets, and "80x" starts as a number but does not end as one.
  const std::vector<Row> rows = {{"", "127.0.0.1", 8000},          {"8001", "127.0.0.1", 8001},
                                 {"0.0.0.0:9000", "0.0.0.0", 9000}, {"[::1]:8080", "::1", 8080},
                                 {"localhost:0", "localhost", 0},   {"65536", "", -1},
                                 {"::1:80", "", -1},                {"host:", "", -1},
                                 {":80", "", -1},                   {"80x", "", -1},
                                 {"[::1]80", "", -1}};
  for (const Row& row : rows) {
    auto parsed = parseServeAddress(row.value);
    if (row.port < 0) {
      EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << row.value;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ServeAddress>(parsed)) << row.value;
    EXPECT_EQ(std::get<ServeAddress>(parsed).host, row.host);
    EXPECT_EQ(std::get<ServeAddress>(parsed).port, row.port);
  }
  // An IPv6 address gets its brackets back, since its colons would otherwise run into the one
  // before the port.
  EXPECT_EQ(serveUrl({"::1", 8000}, 8000), "http://[::1]:8000/");
}

// Covers the start of the epoch, the leap day of 2000, a century year that has one, and with
// 4102444799 the last second of 2099. Only the one fixed form in GMT is read; the older form with
// a full weekday and any other zone give no date.
TEST(ServeValidators, DatesGoBothWays) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  for (int64_t t : {int64_t{0}, int64_t{784111777}, int64_t{951782400}, int64_t{4102444799}})
    EXPECT_EQ(parseHttpDate(httpDate(t)), t);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 UTC"), std::nullopt);
  EXPECT_EQ(parseHttpDate(""), std::nullopt);
}

// The W/ prefix is ignored and any tag in a list may match, but a tag is compared as a whole: "ab"
// does not match "a".
TEST(ServeValidators, TagsMatchTheWeakWay) {
  EXPECT_TRUE(noneMatchHits("\"a\"", "\"a\""));
  EXPECT_TRUE(noneMatchHits("W/\"a\"", "\"a\""));
  EXPECT_TRUE(noneMatchHits("\"x\", \"a\"", "\"a\""));
  EXPECT_FALSE(noneMatchHits("\"ab\"", "\"a\""));
  EXPECT_FALSE(noneMatchHits("", "\"a\""));
}

TEST(ServeValidators, RangesOfOneSpanOnly) {
  // Turns a result into text so that each case fits on one line. Both ends are inclusive: "0-0" is
  // one byte.
  auto part = [](std::string_view value, uint64_t size) {
    ByteRange r = parseRange(value, size);
    return r.kind == ByteRange::part ? std::to_string(r.first) + "-" + std::to_string(r.last)
                                     : r.kind == ByteRange::whole ? "whole" : "unsatisfiable";
  };
  EXPECT_EQ(part("bytes=0-0", 10), "0-0");
  // An end past the file is cut to its last byte, 9 of 10, and a suffix longer than the file
  // covers all of it. Only a range with no byte in the file, such as a start at 10, is
  // unsatisfiable.
  EXPECT_EQ(part("bytes=2-100", 10), "2-9");
  EXPECT_EQ(part("bytes=-100", 10), "0-9");
  EXPECT_EQ(part("bytes=-0", 10), "unsatisfiable");
  EXPECT_EQ(part("bytes=10-", 10), "unsatisfiable");
  EXPECT_EQ(part("bytes=0-", 0), "unsatisfiable");
  // A malformed or unknown range is ignored and the whole file sent, not refused.
  EXPECT_EQ(part("bytes=5-2", 10), "whole");
  EXPECT_EQ(part("items=0-1", 10), "whole");
  // The number does not fit in 64 bits. It has to count as malformed, giving the whole file,
  // rather than wrap round to some other position.
  EXPECT_EQ(part("bytes=99999999999999999999-", 10), "whole");
}

TEST(ServeLiveReload, TheScriptGoesBeforeTheLastClosingBodyTagOrAtTheEnd) {
  EXPECT_EQ(withScript("<body>a</body></html>", "S"), "<body>aS</body></html>");
  // The tag may be in any case and have a space before its bracket, and the last one wins.
  EXPECT_EQ(withScript("<body></BODY>x</Body >", "S"), "<body></BODY>xS</Body >");
  EXPECT_EQ(withScript("no closing tag", "S"), "no closing tagS");
  EXPECT_EQ(withScript("", "S"), "S");
  // CR LF, a lone CR and a lone LF each end one line, and the final line end adds no empty data
  // line.
  EXPECT_EQ(eventText("failed", "a\r\nb\rc\n"), "event: failed\ndata: a\ndata: b\ndata: c\n\n");
  // The empty data line is needed: browsers do not dispatch an event that has no data field.
  EXPECT_EQ(eventText("ok", ""), "event: ok\ndata: \n\n");
}

}  // namespace
