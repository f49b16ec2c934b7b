// Arbitrary candidate texts into the include expansion, against a small tree
// of fixture files made at start-up in a fresh temporary folder (the process
// works there). The result must equal that of a second, deliberately plain
// reading of the directive rules below, so the fuzzer checks the expansion
// byte for byte, not just that it survives.
//
// A directive whose file cannot be read ends the run, which would end the
// fuzzer too; so before the text is expanded, every directive line that would
// name no fixture is rewritten to name one: its text from the first " @" on is
// replaced by " @", a fixture path and "}}" (the Markdown option, when it
// stood only in the replaced part, is kept before the " @"), and a directive
// without " @" gets one appended. Everything else on the line, and every
// other line, reaches the expansion as the fuzzer made it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "expand/tesselfile.h"
#include "markdown/markdown.h"

namespace {

constexpr std::string_view marker = "{{tessel ";
constexpr std::string_view separator = " @";
constexpr std::string_view option = "--md-to-html";

struct Fixture {
  std::string_view path;     // as a directive names it
  std::string_view file;     // the file made for it, or empty for another name of an earlier one
  std::string_view content;
};

using namespace std::string_view_literals;

// Paths that name the same file in different ways, names with blanks, "%",
// a brace and a carriage return, an empty file, a file without a final line
// feed, NUL bytes, and Markdown that itself holds a directive.
const Fixture fixtures[] = {
    {"a.txt", "a.txt", "A\n"},
    {"./a.txt", "", "A\n"},
    {"dir/../a.txt", "", "A\n"},
    {"b.html", "b.html", "<b>B</b>"},
    {"empty.txt", "empty.txt", ""},
    {"dir/c.html", "dir/c.html", "<p>C</p>\n\n"},
    {"dir//c.html", "", "<p>C</p>\n\n"},
    {"sp ace.txt", "sp ace.txt", "with a blank\n"},
    {"pct%s%n.txt", "pct%s%n.txt", "%s%n%%\n"},
    {"brace}.txt", "brace}.txt", "}\n"},
    {"a.txt\r", "a.txt\r", "CR\r\n"},
    {"nul.md", "nul.md", "a\0b\n\n\0\n# \0\n"sv},
    {"page.md", "page.md",
     "# Title {#t}\n\nSome *text* with a [link](x.html \"t\") and `code`.\n\n"
     "* one\n* two\n\n> quote\n\n{{tessel @a.txt}}\n\n| a | b |\n|:--|--:|\n| 1 | 2 |\n\n"
     "```c\nint x;\n```\n\nTerm\n: Definition\n\n[ref]: /u \"T\"\n[ref] and \"quotes\" -- dashes...\n"},
    {"crlf.md", "crlf.md", "# Head\r\n\r\nline one\r\nline two\r\n"},
    {"dir/deep.md", "dir/deep.md", "> > > > > > > > > > > > > > > > > > deep\n\n1. a\n   - b\n\n     c\n"},
};

std::map<std::string, std::string, std::less<>> contents;  // by path
std::string fixtureFolder;

void removeFixtures() {
  if (fixtureFolder.empty()) return;
  for (const Fixture& f : fixtures)
    if (!f.file.empty()) unlink((fixtureFolder + "/" + std::string(f.file)).c_str());
  rmdir((fixtureFolder + "/dir").c_str());
  rmdir(fixtureFolder.c_str());
}

[[noreturn]] void giveUp(const char* what) {
  std::fprintf(stderr, "expand_fuzz: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void makeFixtures() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tessel-expand-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) giveUp("cannot make the fixture folder");
  fixtureFolder = pattern;
  std::atexit(removeFixtures);
  if (chdir(fixtureFolder.c_str()) != 0) giveUp("cannot enter the fixture folder");
  if (mkdir("dir", 0755) != 0) giveUp("cannot make dir");
  for (const Fixture& f : fixtures) {
    contents.emplace(std::string(f.path), std::string(f.content));
    if (f.file.empty()) continue;
    int fd = open(std::string(f.file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) giveUp("cannot make a fixture");
    if (write(fd, f.content.data(), f.content.size()) != static_cast<ssize_t>(f.content.size()))
      giveUp("cannot write a fixture");
    close(fd);
  }
}

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

std::string withoutClosingBraces(std::string_view piece) {
  std::string path;
  for (;;) {
    size_t braces = piece.find("}}");
    path += piece.substr(0, braces);
    if (braces == std::string_view::npos) return path;
    piece.remove_prefix(braces + 2);
  }
}

// The path a directive line names: the text between its first and second
// " @" (or the line's end), less every "}}". Nothing when it has no " @".
bool namedPath(std::string_view line, std::string& path) {
  size_t first = line.find(separator);
  if (first == std::string_view::npos) return false;
  std::string_view piece = line.substr(first + separator.size());
  piece = piece.substr(0, piece.find(separator));
  path = withoutClosingBraces(piece);
  return true;
}

std::string_view someFixture(std::string_view line) {
  size_t h = std::hash<std::string_view>()(line);
  return fixtures[h % std::size(fixtures)].path;
}

// The text with every directive made to name a fixture.
std::string rewritten(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  bool firstLine = true;
  for (std::string_view line : linesOf(text)) {
    if (!firstLine) out += '\n';
    firstLine = false;
    if (!holds(line, marker)) {
      out += line;
      continue;
    }
    std::string path;
    if (!namedPath(line, path)) {
      out += line;
      out += separator;
      out += someFixture(line);
      out += "}}";
      continue;
    }
    if (contents.count(path) != 0) {
      out += line;
      continue;
    }
    size_t first = line.find(separator);
    std::string_view kept = line.substr(0, first);
    out += kept;
    if (holds(line, option) && !holds(kept, option)) {
      out += ' ';
      out += option;
    }
    out += separator;
    out += someFixture(line);
    out += "}}";
  }
  return out;
}

// What the expansion must give for text, or false when some directive names
// no fixture (the rewriting can leave one in odd cases; such a text is not
// expanded).
bool expectedExpansion(std::string_view text, std::string& out) {
  for (std::string_view line : linesOf(text)) {
    if (holds(line, marker)) {
      std::string path;
      if (!namedPath(line, path)) return false;
      auto found = contents.find(path);
      if (found == contents.end()) return false;
      out += holds(line, option) ? markdownToHtml(found->second) : found->second;
    } else {
      out += line;
    }
    out += '\n';
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeFixtures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = rewritten(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string expected;
  if (!expectedExpansion(text, expected)) return 0;
  std::string actual = tesselFile(text, "./fuzz.html");
  if (actual != expected) {
    std::fprintf(stderr, "expand_fuzz: the expansion differs from the directive rules (%zu bytes, expected %zu)\n",
                 actual.size(), expected.size());
    std::abort();
  }
  return 0;
}
