// --check on small trees, one per finding: the exact FILE:LINE lines on
// standard error, the summary line, the copies listed on standard output,
// the exit status (0 clean, 1 warnings only, 2 errors), and a tree left
// exactly as it was. Then a tree with three different faults, which a
// normal run would stop at one by one.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using harness::Files;
using harness::RunOptions;
using harness::RunResult;
using harness::TempTree;

// One row of checkCases or linkCases. runCheckCase turns it into a tree, a command line and the
// expected result, so a row says nothing about the mode it runs in: that comes from the arguments
// which CheckRow and LinkRow pass in. Rows are aggregates filled in by position, so a new field
// belongs at the end, with a default, or the rows already there no longer line up.
struct CheckCase {
  // Must be set and end in a null character, as rowName walks it to make the test's name. Two rows
  // of one table need names that differ in letters or digits, since rowName drops everything else.
  const char* name;
  // Path and content of each file to create, with paths relative to the root of the tree. A path
  // can also serve to make a folder where a page is expected: "d.html/x" makes d.html a folder,
  // which is how the row about the unreadable page gets its "is a directory" error.
  std::vector<std::pair<std::string, std::string>> files;
  // The listed copies, one per line, empty when no page can be written. With -o the pages that
  // hold directives come before the files published as they are: in the first row of linkCases
  // public/index.html stands before public/about.html.
  std::string out;
  std::string err;  // after the start-up line
  // Has to agree with the summary line at the end of err. A single error makes it 2 whatever the
  // number of warnings; notes count as neither, so an error with its note is still "1 error, 0
  // warnings" and status 2.
  int status;
  // The default lets a row leave this out. The last row of linkCases is the one that sets it, to
  // "--no-link-check", which makes its command line -n -o public --no-link-check.
  std::vector<std::string> args = {};  // after the check's own
};

// Runs c with the check's arguments first: a tree left exactly as it was.
void runCheckCase(const CheckCase& c, std::vector<std::string> checkArgs) {
  TempTree tree;
  for (const auto& [path, content] : c.files) tree.file(path, content);
  // Taken after the last file is written and before tessel starts. Any earlier, the row's own
  // files would look like changes made by the run; any later, a file written by the run would be
  // part of the picture it is compared with.
  Files before = tree.snapshot();
  RunOptions options;
  // checkArgs is a by-value parameter, so moving from it leaves nothing half-used at the caller.
  // The row's own arguments are then added behind it.
  options.args = std::move(checkArgs);
  options.args.insert(options.args.end(), c.args.begin(), c.args.end());
  RunResult r = harness::runTessel(tree.root(), options);
  harness::expectRun(r, c.out, c.err, c.status);
  // The empty braces are the list of expected changes. A check may name copies on standard output,
  // but none of them may turn up in the tree, not even in rows that end with status 0.
  harness::expectTree(tree, before, {});
}

const std::string crlfPage =
    "CR LF line ends: the carriage return at the end of each directive line becomes part of its include path; "
    "save the page with LF line ends\n";
// Follows the error of each directive that a carriage return breaks, so it appears twice in the
// row with two such directives, where crlfPage appears once. The error line before it shows the
// carriage return as a backslash and an r, hence the doubled backslash in the expected "p.inc\\r".
const std::string crNote = "the path ends with the line's carriage return, which names no file\n";

// Ends each near-miss warning, and starts with a comma because it goes on with the sentence that
// gives the reason, such as "(no blank after the word)". A page with nothing but a near miss has
// no directive at all, so those rows expect 0 copies to write and status 1.
const std::string nearMissFix = ", so the line is copied as it is; write \"{{tessel \" and the path after \" @\"\n";

// Rows for the default mode, where a copy goes beside its page: a.html gives aOUT.html, and
// index.html and index.html.bak both give indexOUT.html, which is the clash one row reports. A
// page with an error is left out of the listed copies; one with warnings alone stays in if it
// holds a real directive. In the row about text before the marker, "<div>" is reported but the
// second line, with two blanks before its directive, is not, so blanks there are accepted.
// Findings follow the pages in the order of the walk, then their lines.
const std::vector<CheckCase> checkCases = {
    {"clean",
     {{"a.html", "{{tessel @p.inc}}\n"}, {"p.inc", "P"}, {"plain.html", "no directive\n"}},
     "./aOUT.html\n",
     "check: 0 errors, 0 warnings, 1 copy to write\n",
     0},
    {"missing include, with the fatal diagnostics' hint",
     {{"blog/a.html", "x\n{{tessel @p.inc}}\n"}, {"blog/p.inc", "P"}},
     "",
     "./blog/a.html:2: error: open p.inc: no such file or directory\n"
     "./blog/a.html:2: note: paths are relative to the folder tessel runs in; did you mean blog/p.inc?\n"
     "check: 1 error, 0 warnings, 0 copies to write\n",
     2},
    {"directive without a path",
     {{"a.html", "{{tessel header.inc}}\n"}},
     "",
     "./a.html:1: error: include directive without a path\n"
     "./a.html:1: note: a directive names its file after \" @\", as in {{tessel @header.html}}\n"
     "check: 1 error, 0 warnings, 0 copies to write\n",
     2},
    {"page that cannot be read",
     {{"d.html/x", ""}},
     "",
     "./d.html:1: error: read ./d.html: is a directory\n"
     "check: 1 error, 0 warnings, 0 copies to write\n",
     2},
    {"copy over its own include",
     {{"a.html", "{{tessel @aOUT.html}}\n"}, {"aOUT.html", "old"}},
     "",
     "./a.html:1: error: the copy ./aOUT.html would overwrite its own include aOUT.html\n"
     "check: 1 error, 0 warnings, 0 copies to write\n",
     2},
    {"blank after the braces",
     {{"a.html", "x\n{{ tessel @p.inc}}\n"}},
     "",
     "./a.html:2: warning: \"{{ tessel\" is no directive (a blank between the braces and the word)" + nearMissFix +
         "check: 0 errors, 1 warning, 0 copies to write\n",
     1},
    {"upper-case word",
     {{"a.txt", "{{Tessel @p.inc}}"}},
     "",
     "./a.txt:1: warning: \"{{Tessel\" is no directive (the word must be in lower case)" + nearMissFix +
         "check: 0 errors, 1 warning, 0 copies to write\n",
     1},
    {"no blank after the word",
     {{"a.html", "{{tessel@p.inc}}"}},
     "",
     "./a.html:1: warning: \"{{tessel@\" is no directive (no blank after the word)" + nearMissFix +
         "check: 0 errors, 1 warning, 0 copies to write\n",
     1},
    {"tab after the word",
     {{"a.html", "{{tessel\t@p.inc}}"}},
     "",
     "./a.html:1: warning: \"{{tessel\t\" is no directive (a tab after the word, where the marker has a blank)" +
         nearMissFix + "check: 0 errors, 1 warning, 0 copies to write\n",
     1},
    {"unknown option before the path",
     {{"a.html", "{{tessel --markdown @p.md}}\n"}, {"p.md", "# P\n"}},
     "./aOUT.html\n",
     "./a.html:1: warning: unknown option \"--markdown\" is ignored and the file is inserted as it is; "
     "the Markdown option is --md-to-html\n"
     "check: 0 errors, 1 warning, 1 copy to write\n",
     1},
    {"a word before the path",
     {{"a.html", "{{tessel md @p.md}}\n"}, {"p.md", "# P\n"}},
     "./aOUT.html\n",
     "./a.html:1: warning: \"md\" before \" @\" is ignored; a directive is {{tessel @FILE}} or "
     "{{tessel --md-to-html @FILE}}\n"
     "check: 0 errors, 1 warning, 1 copy to write\n",
     1},
    {"--md-to-html after the path",
     {{"a.html", "{{tessel @p.md --md-to-html}}\n"}, {"p.md", "# P\n"}},
     "",
     "./a.html:1: warning: --md-to-html after the path is read as part of the path; write it before \" @\", "
     "as in {{tessel --md-to-html @news.md}}\n"
     "./a.html:1: error: open p.md --md-to-html: no such file or directory\n"
     "check: 1 error, 1 warning, 0 copies to write\n",
     2},
    {"text before the marker",
     {{"a.html", "<div>{{tessel @p.inc}}\n  {{tessel @p.inc}}\n"}, {"p.inc", "P"}},
     "./aOUT.html\n",
     "./a.html:1: warning: the text before the directive, \"<div>\", is dropped with the directive line; "
     "put it on a line of its own\n"
     "check: 0 errors, 1 warning, 1 copy to write\n",
     1},
    {"directive line ending in CR",
     {{"a.html", "{{tessel @p.inc}}\r\nx\r\n"}, {"p.inc", "P"}},
     "",
     "./a.html:1: warning: " + crlfPage + "./a.html:1: error: open p.inc\\r: no such file or directory\n"
     "./a.html:1: note: " + crNote + "check: 1 error, 1 warning, 0 copies to write\n",
     2},
    // One cause, one finding: the page's line ends once, at its first CR LF
    // line, and each directive it breaks once, with a note that names it.
    {"CR LF page with several directives",
     {{"a.html", "<p>\r\n{{tessel @p.inc}}\r\n<hr>\r\n{{tessel --md-to-html @p.md}}\r\n"}, {"p.inc", "P"}, {"p.md", "M"}},
     "",
     "./a.html:1: warning: " + crlfPage + "./a.html:2: error: open p.inc\\r: no such file or directory\n"
     "./a.html:2: note: " + crNote + "./a.html:4: error: open p.md\\r: no such file or directory\n"
     "./a.html:4: note: " + crNote + "check: 2 errors, 1 warning, 0 copies to write\n",
     2},
    {"CR LF page whose directive lines end in LF",
     {{"a.html", "<p>\r\n{{tessel @p.inc}}\n"}, {"p.inc", "P"}},
     "./aOUT.html\n",
     "check: 0 errors, 0 warnings, 1 copy to write\n",
     0},
    {"raw include of Markdown",
     {{"a.html", "{{tessel @post.md}}\n{{tessel @blog/news.markdown}}\n{{tessel --md-to-html @post.md}}\n"},
      {"post.md", "# P\n"}, {"blog/news.markdown", "# N\n"}},
     "./aOUT.html\n",
     "./a.html:1: warning: post.md is inserted as it is, Markdown and all; write "
     "{{tessel --md-to-html @post.md}} to convert it\n"
     "./a.html:2: warning: blog/news.markdown is inserted as it is, Markdown and all; write "
     "{{tessel --md-to-html @blog/news.markdown}} to convert it\n"
     "check: 0 errors, 2 warnings, 1 copy to write\n",
     1},
    {"misspelt includes, each with the name meant",
     {{"a.html", "{{tessel @parts/fotter.html}}\n{{tessel @parts/Head.html}}\n{{tessel @parts/head.htm}}\n"
                 "{{tessel --md-to-html @content/api/dnss.md}}\n{{tessel @footer.html}}\n"},
      {"parts/footer.html", "F"}, {"parts/head.html", "H"}, {"content/api/dns.md", "D"},
      {".hidden/footer.htm", "not a source"}},
     "",
     "./a.html:1: error: open parts/fotter.html: no such file or directory\n"
     "./a.html:1: note: did you mean parts/footer.html?\n"
     "./a.html:2: error: open parts/Head.html: no such file or directory\n"
     "./a.html:2: note: did you mean parts/head.html?\n"
     "./a.html:3: error: open parts/head.htm: no such file or directory\n"
     "./a.html:3: note: did you mean parts/head.html?\n"
     "./a.html:4: error: open content/api/dnss.md: no such file or directory\n"
     "./a.html:4: note: did you mean content/api/dns.md?\n"
     "./a.html:5: error: open footer.html: no such file or directory\n"
     "./a.html:5: note: did you mean parts/footer.html?\n"
     "check: 5 errors, 0 warnings, 0 copies to write\n",
     2},
    {"a misspelt include with two names as close, or none",
     {{"a.html", "{{tessel @nav.html}}\n{{tessel @sidebar.html}}\n"}, {"nav1.html", "1"}, {"nav2.html", "2"}},
     "",
     "./a.html:1: error: open nav.html: no such file or directory\n"
     "./a.html:1: note: did you mean nav1.html or nav2.html?\n"
     "./a.html:2: error: open sidebar.html: no such file or directory\n"
     "check: 2 errors, 0 warnings, 0 copies to write\n",
     2},
    {"Markdown include with CR LF line ends",
     {{"a.html", "{{tessel --md-to-html @p.md}}\n"}, {"p.md", "Intro\n\nTitle\r\n=====\r\n"}},
     "./aOUT.html\n",
     "p.md:3: warning: CR LF line ends: the carriage returns stay in the text, so underlined headings and other "
     "blocks are not recognised; save the file with LF line ends\n"
     "check: 0 errors, 1 warning, 1 copy to write\n",
     1},
    {"Markdown include with a byte-order mark",
     {{"a.html", "{{tessel --md-to-html @p.md}}\n"}, {"p.md", "\xEF\xBB\xBF# Title\n"}},
     "./aOUT.html\n",
     "p.md:1: warning: the file starts with a UTF-8 byte-order mark, so its first line is not read as a heading "
     "or other block; save it without the mark\n"
     "check: 0 errors, 1 warning, 1 copy to write\n",
     1},
    {"two pages, one copy",
     {{"index.html", "{{tessel @p.inc}}\n"}, {"index.html.bak", "{{tessel @p.inc}}\n"}, {"p.inc", "P"}},
     "./indexOUT.html\n",
     "./index.html:1: warning: its copy ./indexOUT.html is written again by ./index.html.bak, later in the walk, "
     "whose copy is the one that stays\n"
     "check: 0 errors, 1 warning, 1 copy to write\n",
     1},
    {"stale copies",
     {{"oldOUT.html", "gone page"}, {"plain.html", "no directive any more"}, {"plainOUT.txt", "x"}},
     "",
     "./oldOUT.html:1: warning: stale copy: no page writes it any more (its page is gone or holds no directive); "
     "delete it\n"
     "./plainOUT.txt:1: warning: stale copy: no page writes it any more (its page is gone or holds no "
     "directive); delete it\n"
     "check: 0 errors, 2 warnings, 0 copies to write\n",
     1},
    {"include holding the marker",
     {{"a.html", "x\n{{tessel @p.inc}}\n"}, {"p.inc", "see {{tessel @q.inc}}\n"}},
     "./aOUT.html\n",
     "./a.html:2: warning: p.inc holds the directive marker \"{{tessel \", so the copy ./aOUT.html holds it too "
     "and is expanded again on the next run\n"
     "check: 0 errors, 1 warning, 1 copy to write\n",
     1},
    {"page in a folder the walk skips",
     {{"v1.2/sub/a.html", "x\ny\n{{tessel @p.inc}}\n"}, {"v1.2/plain.html", "none"}, {".git/b.html", "{{tessel @q}}"}},
     "",
     "./v1.2/sub/a.html:3: warning: the walk skips the folder ./v1.2 (its name holds a dot), so this page gets "
     "no copy; rename the folder without the dot\n"
     "check: 0 errors, 1 warning, 0 copies to write\n",
     1},
    {"one heading id from two Markdown includes",
     {{"a.html", "{{tessel --md-to-html @a.md}}\n{{tessel --md-to-html @b.md}}\n{{tessel --md-to-html @a.md}}\n"},
      {"a.md", "# A {#intro}\n\n## B {#more}\n"},
      {"b.md", "# C {#intro}\n"}},
     "./aOUT.html\n",
     "./a.html:2: warning: the heading id \"intro\" is also made by the Markdown include on line 1; links to it "
     "reach only the first heading\n"
     "./a.html:3: warning: the heading ids \"intro\", \"more\" are also made by the Markdown include on line 1; "
     "links to them reach only the first heading\n"
     "check: 0 errors, 2 warnings, 1 copy to write\n",
     1},
    {"id and code language that break out of their attribute",
     {{"a.html", "{{tessel --md-to-html @a.md}}\n"}, {"a.md", "# A {#x\"y}\n\n```c<b\ncode\n```\n"}},
     "./aOUT.html\n",
     "a.md:1: warning: the heading id \"x\"y\" holds \", < or >, which go into the id attribute unescaped; use "
     "letters, digits, - and _\n"
     "a.md:3: warning: the code language \"c<b\" holds \", < or >, which go into the class attribute unescaped; "
     "use a plain word\n"
     "check: 0 errors, 2 warnings, 1 copy to write\n",
     1},
};

// Empty, but needed: it ties the parameter type to a suite name of its own, so that this table
// runs with "--check" and linkCases, through LinkRow, with a different body and different
// arguments.
class CheckRow : public testing::TestWithParam<CheckCase> {};

// Uses the long spelling, while the single tests further down use -n. Both select the same check,
// as the refusal of -n with --deps shows by naming --check.
TEST_P(CheckRow, ReportsItsLinesWritesNothing) { runCheckCase(GetParam(), {"--check"}); }

// Makes the last part of a test's name from the row's name. GoogleTest takes letters, digits and
// underscores there and refuses empty or repeated names, so blanks and punctuation are dropped:
// "two pages, one copy" becomes "twopagesonecopy". Two names that differ in punctuation alone
// would collide.
std::string rowName(const testing::TestParamInfo<CheckCase>& info) {
  std::string name;
  // The ranges are spelled out, so the result does not depend on the locale, and a byte above 127
  // falls outside all three whether char is signed or not.
  for (const char* p = info.param.name; *p != '\0'; ++p)
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) name += *p;
  return name;
}

// Each row becomes a test of its own, as in Check/CheckRow.ReportsItsLinesWritesNothing/clean,
// which is the name to give to a filter. A new row in checkCases needs no other registration.
INSTANTIATE_TEST_SUITE_P(Check, CheckRow, testing::ValuesIn(checkCases), rowName);

// One fault per page, each of another kind: a.html has an include that does not exist, b.html a
// directive in the wrong case, c.html a Markdown include with CR LF line ends. The error in the
// first page must not keep the other two from being read.
TEST(Check, ReportsEveryFaultOfATreeInOneRun) {
  TempTree tree;
  tree.file("a.html", "{{tessel @parts/haeder.html}}\n");
  tree.file("b.html", "{{Tessel @parts/header.html}}\n");
  // Both includes exist, so this is the one page whose copy can be written. Its fault lies in the
  // Markdown file and is reported there, under the path as the directive gives it, news.md,
  // without a leading "./".
  tree.file("c.html", "{{tessel --md-to-html @news.md}}\n{{tessel @parts/header.html}}\n");
  tree.file("news.md", "News\r\n====\r\n");
  tree.file("parts/header.html", "<header>");
  Files before = tree.snapshot();
  RunOptions options;
  options.args = {"-n"};
  RunResult r = harness::runTessel(tree.root(), options);
  // Four findings lines but a count of 1 error and 2 warnings, as the note is not counted. The
  // error alone decides the status, 2, although a copy is still listed.
  harness::expectRun(r, "./cOUT.html\n",
                     "./a.html:1: error: open parts/haeder.html: no such file or directory\n"
                     "./a.html:1: note: did you mean parts/header.html?\n"
                     "./b.html:1: warning: \"{{Tessel\" is no directive (the word must be in lower case)" +
                         nearMissFix +
                         "news.md:1: warning: CR LF line ends: the carriage returns stay in the text, so underlined "
                         "headings and other blocks are not recognised; save the file with LF line ends\n"
                         "check: 1 error, 2 warnings, 1 copy to write\n",
                     2);
  harness::expectTree(tree, before, {});
}

// Covers a copy's name that already leads back to the page. The copy would be written over the
// very text it is made from, so this has to be an error and the copy must not be listed.
TEST(Check, ACopyThatIsThePageItselfIsAnError) {
  TempTree tree;
  tree.file("a.html", "{{tessel @p.inc}}\n");
  tree.file("p.inc", "P");
  // Gives a.html a second name, the one its copy would take. Looking at the names alone would not
  // show the clash, since a.html and aOUT.html differ; the check has to see that both lead to one
  // file.
  tree.link("aOUT.html", "a.html");
  Files before = tree.snapshot();
  RunOptions options;
  options.args = {"-n"};
  // The link is a page of its own as well, whose copy could be written.
  harness::expectRun(harness::runTessel(tree.root(), options), "./aOUTOUT.html\n",
                     "./a.html:1: error: the copy ./aOUT.html is this page itself (a link or a second name); "
                     "writing it would destroy the page\n"
                     "check: 1 error, 0 warnings, 1 copy to write\n",
                     2);
  harness::expectTree(tree, before, {});
}

// Three runs on one tree. The first must succeed from the parent folder, the other two must be
// refused, and the single comparison at the end covers them all.
TEST(Check, WorksFromAnotherFolderAndRefusesToWriteAnything) {
  TempTree tree;
  tree.file("site/a.html", "{{tessel @p.inc}}\n");
  tree.file("site/p.inc", "P");
  Files before = tree.snapshot();
  RunOptions options;
  // Paths in the report are relative to the folder given with -C, so the copy is listed as
  // ./aOUT.html and not as ./site/aOUT.html. The include p.inc is likewise found in site. The run
  // also shows that -k may stand beside -n.
  options.args = {"-C", "site", "-n", "-k"};
  harness::expectRun(harness::runTessel(tree.root(), options), "./aOUT.html\n",
                     "check: 0 errors, 0 warnings, 1 copy to write\n", 0);
  // If this combination were let through and the list written, x.d would appear in site and the
  // comparison of the tree at the end would fail.
  options.args = {"-n", "--deps", "x.d"};
  RunResult refused = harness::runTessel(tree.path("site"), options);
  EXPECT_EQ(refused.exitStatus, 2);
  // Looks for part of the message, up to "usage:", so a change to the usage text does not touch
  // this test. The message says --check although the command line had -n.
  EXPECT_NE(refused.err.find("panic: option --check cannot be combined with --deps; usage:"), std::string::npos)
      << refused.err;
  // The two options stand in the other order than in the run before, --check last, yet the message
  // still names --check first: its wording does not hang on the order of the arguments.
  options.args = {"--watch", "--check"};
  refused = harness::runTessel(tree.path("site"), options);
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_NE(refused.err.find("panic: option --check cannot be combined with --watch; usage:"), std::string::npos)
      << refused.err;
  harness::expectTree(tree, before, {});
}

}  // namespace

namespace {

// With -o DIR the pages go to DIR under their own names and the walk takes
// folders with a dot too; the warnings about copies beside the pages do not
// apply. A page without directives is published as it is, so it is listed
// too; the part is not.
TEST(Check, InBuildModeNamesThePagesInTheOutputFolder) {
  TempTree tree;
  tree.file("index.html", "{{tessel @parts/h.inc}}\n");
  tree.file("v1.2/a.html", "{{tessel @parts/gone.inc}}\n");
  // Without -o this name would draw the warning about a stale copy. Here it is an ordinary page
  // without directives and is published under its own name.
  tree.file("oldOUT.html", "not a copy in build mode");
  tree.file("parts/h.inc", "H");
  // A file from an earlier build must not be taken for a source: no public/public/index.html may
  // be listed. Since it is part of the snapshot, the check must also leave its old content alone.
  tree.file("public/index.html", "an earlier build");
  Files before = tree.snapshot();
  RunOptions options;
  // The folder is given with a slash at its end, and the listed paths still have a single one, as
  // in public/index.html.
  options.args = {"-n", "-o", "public/"};
  harness::expectRun(harness::runTessel(tree.root(), options), "public/index.html\npublic/oldOUT.html\n",
                     "./v1.2/a.html:1: error: open parts/gone.inc: no such file or directory\n"
                     "check: 1 error, 0 warnings, 2 copies to write\n",
                     2);
  harness::expectTree(tree, before, {});
}

}  // namespace

namespace {

// The link check of a build (-n -o public): every local reference of every
// page the build writes must lead to a file it writes, and a fragment to an
// id or <a name> of that page. Each finding stands at the line the author
// edits: the page's, the part's, or the Markdown file's.
const std::string nav = "{{tessel @parts/nav.html}}\n";

const std::vector<CheckCase> linkCases = {
    {"every link leads somewhere",
     {{"index.html", nav + "<a href=\"about.html#team\">A</a> <a href=\"blog/\">B</a> <a href=blog>B</a>\n"
                           "<a href=\"#top\">top</a> <a href=\"#main\">m</a> <main id=main></main>\n"
                           "<a href=\"my%20page.html?x=1#old\">p</a> <img src=\"/img/a.png\">\n"},
      {"parts/nav.html", "<nav><a href=\"/index.html\">Home</a></nav>"},
      {"about.html", "<h1 id=team>Team</h1>\n"},
      {"my page.html", "<a name=old></a>\n"},
      {"blog/index.html", nav},
      {"img/a.png", "PNG"}},
     "public/blog/index.html\npublic/index.html\npublic/about.html\npublic/img/a.png\npublic/my page.html\n",
     "check: 0 errors, 0 warnings, 5 copies to write\n",
     0},
    {"a missing file, with the name meant",
     {{"index.html", nav + "<a href=\"aboutOUT.html\">About</a>\n<a href=\"nothing-like-it.html\">x</a>\n"},
      {"parts/nav.html", "<nav></nav>"},
      {"about.html", "A\n"}},
     "public/index.html\npublic/about.html\n",
     "./index.html:2: warning: link \"aboutOUT.html\" leads to no file in public/; did you mean about.html?\n"
     "./index.html:3: warning: link \"nothing-like-it.html\" leads to no file in public/\n"
     "check: 0 errors, 2 warnings, 2 copies to write\n",
     1},
    {"a missing fragment",
     {{"index.html", nav + "<a href=\"about.html#tema\">T</a>\n<a href=\"#nowhere\">N</a>\n"},
      {"parts/nav.html", "<nav></nav>"},
      {"about.html", "<h1 id=team>Team</h1>\n"}},
     "public/index.html\npublic/about.html\n",
     "./index.html:2: warning: link \"about.html#tema\" leads to public/about.html, which has no id or name "
     "\"tema\"; did you mean #team?\n"
     "./index.html:3: warning: link \"#nowhere\" leads to public/index.html, which has no id or name "
     "\"nowhere\"\n"
     "check: 0 errors, 2 warnings, 2 copies to write\n",
     1},
    {"a link to a part, which is not published",
     {{"index.html", nav + "<a href=\"parts/nav.html\">nav</a>\n"}, {"parts/nav.html", "<nav></nav>"}},
     "public/index.html\n",
     "./index.html:2: warning: link \"parts/nav.html\" leads to parts/nav.html, a part that pages include; "
     "parts are not published in public/\n"
     "check: 0 errors, 1 warning, 1 copy to write\n",
     1},
    {"a link to a hidden file, which is not published",
     {{"index.html", nav + "<a href=\".draft.html\">d</a>\n"}, {"parts/nav.html", "<nav></nav>"},
      {".draft.html", "D"}},
     "public/index.html\n",
     "note: 1 file or folder is not published (left out by .tesselignore and its defaults), 1 of them hidden: "
     ".draft.html; a \"!\" line in .tesselignore takes one back\n"
     "./index.html:2: warning: link \".draft.html\" leads to no file in public/\n"
     "check: 0 errors, 1 warning, 1 copy to write\n",
     1},
    {"a link to a file the ignore rules leave out",
     {{"index.html", nav + "<a href=\"drafts/next.html\">n</a> <a href=\"notes.html.bak\">b</a>\n"},
      {"parts/nav.html", "<nav></nav>"}, {".tesselignore", "drafts/\n"}, {"drafts/next.html", "N"},
      {"notes.html.bak", "B"}},
     "public/index.html\n",
     "note: 2 files and folders are not published (left out by .tesselignore and its defaults); a \"!\" line in "
     ".tesselignore takes one back\n"
     "./index.html:2: warning: link \"drafts/next.html\" leads to no file in public/\n"
     "./index.html:2: warning: link \"notes.html.bak\" leads to no file in public/\n"
     "check: 0 errors, 2 warnings, 1 copy to write\n",
     1},
    {"srcset with several candidates",
     {{"index.html", nav + "<img src=a.png\n  srcset=\"a.png 1x,\n  b.png 2x, c.png 3x\">\n"},
      {"parts/nav.html", "<nav></nav>"}, {"a.png", "A"}, {"c.png", "C"}},
     "public/index.html\npublic/a.png\npublic/c.png\n",
     "./index.html:4: warning: link \"b.png\" leads to no file in public/; did you mean a.png or c.png?\n"
     "check: 0 errors, 1 warning, 3 copies to write\n",
     1},
    // The part's broken link is reported at the part's line, once, however
    // many pages include it; the links around it at the pages' own lines.
    {"a link in an included part",
     {{"index.html", "<p>\n" + nav + "<a href=gone1.html>g</a>\n"},
      {"blog/post.html", "<h1>Post</h1>\n\n" + nav + "<a href=../gone2.html>g</a>\n"},
      {"parts/nav.html", "<nav>\n<a href=\"/index.html\">Home</a>\n<a href=\"/abuot.html\">About</a>\n</nav>"},
      {"about.html", "A\n"}},
     "public/blog/post.html\npublic/index.html\npublic/about.html\n",
     "parts/nav.html:3: warning: link \"/abuot.html\" leads to no file in public/; did you mean /about.html?\n"
     "./blog/post.html:4: warning: link \"../gone2.html\" leads to no file in public/\n"
     "./index.html:3: warning: link \"gone1.html\" leads to no file in public/\n"
     "check: 0 errors, 3 warnings, 3 copies to write\n",
     1},
    // Nested parts: each line of a part's expansion is the line of the part
    // it came from, at any depth.
    {"a link in a nested part",
     {{"index.html", "<body>\n{{tessel @parts/header.html}}\n<a href=gone1.html>g</a>\n"},
      {"parts/header.html", "<header>\n{{tessel @parts/nav.html}}\n<a href=gone2.html>g</a>\n</header>"},
      {"parts/nav.html", "<nav>\n<a href=\"/index.html\">Home</a>\n<a href=\"/gone3.html\">G</a>\n</nav>"},
      {"parts/news.md", "News: [gone](gone4.html)\n"},
      {"blog/index.html", "{{tessel @parts/footer.html}}\n"},
      {"parts/footer.html", "<footer>\n{{tessel --md-to-html @parts/news.md}}\n<a href=/gone5.html>g</a></footer>"}},
     "public/blog/index.html\npublic/index.html\n",
     "parts/footer.html:2: warning: link \"gone4.html\" leads to no file in public/\n"
     "parts/footer.html:3: warning: link \"/gone5.html\" leads to no file in public/\n"
     "parts/nav.html:3: warning: link \"/gone3.html\" leads to no file in public/\n"
     "parts/header.html:3: warning: link \"gone2.html\" leads to no file in public/\n"
     "./index.html:3: warning: link \"gone1.html\" leads to no file in public/\n"
     "check: 0 errors, 5 warnings, 2 copies to write\n",
     1},
    {"a link in converted Markdown",
     {{"index.html", "<main>\n{{tessel --md-to-html @news.md}}\n</main>\n"},
      {"news.md", "# News\n\nRead [the post](post.html).\n\n[Elsewhere](gone.html)\n"},
      {"post.html", "P\n"}},
     "public/index.html\npublic/post.html\n",
     "news.md:5: warning: link \"gone.html\" leads to no file in public/\n"
     "check: 0 errors, 1 warning, 2 copies to write\n",
     1},
    {"external links are never looked at",
     {{"index.html", nav + "<a href=\"http://example.com/gone.html\">a</a> <a href=\"https://example.com/\">b</a>\n"
                           "<a href=\"mailto:me@example.com\">c</a> <script src=\"//cdn.example.com/x.js\"></script>\n"
                           "<img src=\"data:image/png;base64,AAAA\"> <a href=\"javascript:void(0)\">d</a>\n"},
      {"parts/nav.html", "<nav></nav>"}},
     "public/index.html\n",
     "check: 0 errors, 0 warnings, 1 copy to write\n",
     0},
    {"a folder link, to a folder that is not there",
     {{"index.html", nav + "<a href=\"/blogg/\">Blog</a>\n"}, {"parts/nav.html", "<nav></nav>"},
      {"blog/index.html", "B\n"}},
     "public/index.html\npublic/blog/index.html\n",
     "./index.html:2: warning: link \"/blogg/\" leads to no file in public/; did you mean /blog/?\n"
     "check: 0 errors, 1 warning, 2 copies to write\n",
     1},
    // A page with an error will be written once it is mended: links to it
    // are not broken, and its own are read as they stand.
    {"a page with an error",
     {{"index.html", nav + "<a href=broken.html>b</a>\n"}, {"parts/nav.html", "<nav></nav>"},
      {"broken.html", "{{tessel @missing.html}}\n<a href=gone.html>g</a>\n"}},
     "public/index.html\n",
     "./broken.html:1: error: open missing.html: no such file or directory\n"
     "./broken.html:2: warning: link \"gone.html\" leads to no file in public/\n"
     "check: 1 error, 1 warning, 1 copy to write\n",
     2},
    {"links left alone when asked",
     {{"index.html", nav + "<a href=gone.html>g</a>\n"}, {"parts/nav.html", "<nav></nav>"}},
     "public/index.html\n",
     "check: 0 errors, 0 warnings, 1 copy to write\n",
     0,
     {"--no-link-check"}},
};

// Shares CheckCase with CheckRow but needs its own suite, because each of its rows is run in two
// modes.
class LinkRow : public testing::TestWithParam<CheckCase> {};

TEST_P(LinkRow, IsReportedWhereTheAuthorEditsIt) {
  const CheckCase& c = GetParam();
  // Builds a tree that is local to the call, so the run in the default mode below has to create
  // the row's files a second time.
  runCheckCase(c, {"-n", "-o", "public"});
  // The default mode's check has no build to follow links in.
  TempTree tree;
  for (const auto& [path, content] : c.files) tree.file(path, content);
  RunOptions options;
  // The row's own arguments are left out, so even the row with "--no-link-check" has to stay free
  // of link warnings here without asking for it.
  options.args = {"-n"};
  // Every link warning in the table has the word link, a blank and a quotation mark in it, so
  // their absence is enough to look for. Output and status are not compared, because the same
  // files can give other findings in the default mode.
  EXPECT_EQ(harness::runTessel(tree.root(), options).err.find("link \""), std::string::npos);
}

// Takes its names from rowName too; they need to be unique within this table, not across both.
INSTANTIATE_TEST_SUITE_P(Links, LinkRow, testing::ValuesIn(linkCases), rowName);

}  // namespace

namespace {

// The pages are read on as many threads as -j says; what is reported, and
// in which order, is the same for every number of them.
TEST(Links, AreReportedAlikeForEveryNumberOfThreads) {
  TempTree tree;
  tree.file("parts/nav.html", "<nav>\n<a href=/gone.html>g</a>\n</nav>");
  // Page n links to the id "s" of page n + 1, so judging a link needs what was read from another
  // page, possibly on another thread. These links hold up to p598.html; p599.html points to
  // p600.html, which the loop does not create.
  for (int n = 0; n < 600; ++n) {
    std::string page = "{{tessel @parts/nav.html}}\n<a href=\"p";
    page += std::to_string(n + 1);
    page += ".html#s\">next</a>\n<a href=missing";
    page += std::to_string(n % 7);
    page += ".html>m</a>\n<h2 id=s>S</h2>\n";
    std::string name = "p";
    name += std::to_string(n);
    name += ".html";
    tree.file(name, page);
  }
  RunOptions options;
  options.args = {"-n", "-o", "public", "-j", "1"};
  RunResult one = harness::runTessel(tree.root(), options);
  // Stops the test here, unlike the EXPECT lines, because the run on one thread is what the others
  // are measured against.
  ASSERT_EQ(one.exitStatus, 1) << one.err;
  EXPECT_NE(one.err.find("./p599.html:2: warning: link \"p600.html#s\" leads to no file in public/"), std::string::npos)
      << one.err;
  for (const char* jobs : {"2", "8", "32"}) {
    options.args = {"-n", "-o", "public", "-j", jobs};
    RunResult many = harness::runTessel(tree.root(), options);
    EXPECT_EQ(many.out, one.out) << jobs;
    // Cuts the first line, the start-up line, from both sides and compares the rest byte for byte,
    // order included. Without any line end substr would get npos and throw, which fails the test
    // as well.
    EXPECT_EQ(many.err.substr(many.err.find('\n')), one.err.substr(one.err.find('\n'))) << jobs;
    EXPECT_EQ(many.exitStatus, 1) << jobs;
  }
}

}  // namespace
