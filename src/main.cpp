// From the command line to the expanded copies: walk -> expand -> write.
// The walk keeps an explicit stack of directory snapshots instead of
// recursing, so a deep tree costs memory, not stack; the identities of the
// directories on that stack are what stop a symbolic link that points back up
// the tree from being walked again and again.
#include "main.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <deque>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"
#include "errors.h"
#include "files.h"
#include "markdown/markdown.h"

namespace {

constexpr std::string_view includeMarker = "{{tessel ";
constexpr std::string_view pathSeparator = " @";
constexpr std::string_view markdownOption = "--md-to-html";
constexpr std::string_view closingBraces = "}}";

constexpr std::string_view usageLine = "usage: tessel [-C DIR] | --help | --version";

constexpr std::string_view helpText =
    "usage: tessel [-C DIR]\n"
    "       tessel --help | --version\n"
    "\n"
    "Walks the folder it runs in and writes, beside every .html and .txt file\n"
    "that holds include directives, an expanded copy (index.html gives\n"
    "indexOUT.html) in which each directive line is replaced by the file it\n"
    "names. Source files are never changed.\n"
    "\n"
    "  {{tessel @header.html}}                 insert header.html as it is\n"
    "  {{tessel --md-to-html @news.md}}        insert news.md converted to HTML\n"
    "\n"
    "Include paths are relative to the folder tessel runs in.\n"
    "\n"
    "  -C DIR       change to DIR first, then run as if started there\n"
    "  -h, --help   print this text\n"
    "  --version    print the version\n"
    "\n"
    "Exit status: 0 after a complete walk, 2 after a failure. See tessel(1).\n";

// ---- start-up line ---------------------------------------------------------

void appendDigits(std::string& out, int value, int width) {
  char digits[12];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 12);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

void writeStartUpLine() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  std::string line;
  appendDigits(line, local.tm_year + 1900, 4);
  line += '/';
  appendDigits(line, local.tm_mon + 1, 2);
  line += '/';
  appendDigits(line, local.tm_mday, 2);
  line += ' ';
  appendDigits(line, local.tm_hour, 2);
  line += ':';
  appendDigits(line, local.tm_min, 2);
  line += ':';
  appendDigits(line, local.tm_sec, 2);
  line += " tessel\n";
  writeConsole(2, line);
}

// ---- directory listing -----------------------------------------------------

struct ListedEntry {
  std::string name;
  mode_t mode = 0;  // from the entry itself: a symbolic link is not followed
};

struct Snapshot {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<ListedEntry> entries;
  size_t next = 0;
};

// The sorted entries of path, or nothing when any step of the listing fails
// (a partial listing would hide which entries are missing) or when path is a
// directory already open higher up the walk, reached again through a link.
std::optional<Snapshot> listDirectory(const std::string& path, const std::vector<Snapshot>& walk) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  Snapshot snapshot;
  snapshot.path = path;
  int fd = dirfd(dir);
  struct stat info {};
  bool ok = fstat(fd, &info) == 0;
  snapshot.device = info.st_dev;
  snapshot.inode = info.st_ino;
  for (const Snapshot& above : walk)
    if (above.device == snapshot.device && above.inode == snapshot.inode) ok = false;
  while (ok) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat entryInfo {};
    if (fstatat(fd, entry->d_name, &entryInfo, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the names were read
      ok = false;
      break;
    }
    snapshot.entries.push_back({std::string(name), entryInfo.st_mode});
  }
  closedir(dir);
  if (!ok) return std::nullopt;
  // std::string compares bytes as unsigned values: upper case sorts first.
  std::sort(snapshot.entries.begin(), snapshot.entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return snapshot;
}

bool isSpecialFile(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

// A candidate that is a named pipe, socket or device (or a link to one) is
// not read: opening a pipe would wait for a writer forever.
bool isReadableCandidate(const std::string& path, mode_t mode) {
  if (isSpecialFile(mode)) return false;
  if (S_ISLNK(mode)) {
    struct stat target {};
    // A dangling link stays a candidate: reading it reports the missing file.
    if (stat(path.c_str(), &target) == 0 && isSpecialFile(target.st_mode)) return false;
  }
  return true;
}

// A copy path that is a link to its own source (or a second name for it)
// would overwrite the source with its expansion and lose the directives for
// good; the run ends instead, before anything is written.
void refuseCopyOverSource(const std::string& source, const std::string& copy) {
  struct stat sourceInfo {};
  struct stat copyInfo {};
  // The copy is looked at first: where it does not exist yet, that is all.
  if (stat(copy.c_str(), &copyInfo) != 0 || stat(source.c_str(), &sourceInfo) != 0) return;
  if (sourceInfo.st_dev != copyInfo.st_dev || sourceInfo.st_ino != copyInfo.st_ino) return;
  Error e;
  e.text = "expanded copy " + copy + " is the source file " + source + " itself; refusing to overwrite it";
  panic(e);
}

// The candidate `name` at `path`, which is directory + "/" + name.
void expandCandidate(const std::string& path, const std::string& directory, std::string_view name) {
  std::string text = readFile(path);
  if (text.find(includeMarker) == std::string::npos) return;
  writeConsole(1, path + "\n");
  std::string expanded = tesselFile(text, path);
  std::string copy = directory + "/" + expandedCopyName(name);
  refuseCopyOverSource(path, copy);
  writeFile(copy, expanded);
}

// ---- include expansion -----------------------------------------------------

// Deletes every "}}", left to right, pairs not overlapping: "}}}" leaves "}".
std::string deleteClosingBraces(std::string_view piece) {
  std::string path;
  path.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece.compare(i, closingBraces.size(), closingBraces) == 0) {
      ++i;
      continue;
    }
    path += piece[i];
  }
  return path;
}

std::string directiveLocation(std::string_view candidate, size_t lineNumber, std::string_view line) {
  std::string where = "in ";
  if (!candidate.empty()) {
    where += candidate;
    where += ' ';
  }
  where += "line ";
  where += std::to_string(lineNumber);
  where += ": ";
  where += line;
  where += '\n';
  return where;
}

// One line that names the likely slip in a directive whose file could not be
// read, or nothing. piece is the text after the first " @"; cutShort tells
// whether a second " @" ended it.
std::string includeHint(const Error& e, std::string_view candidate, std::string_view line, std::string_view piece,
                        bool cutShort, const std::string& includefile) {
  // A file found beside the candidate is the strongest sign of what was meant.
  if (e.errnum == ENOENT && !includefile.empty() && includefile.front() != '/') {
    size_t slash = candidate.rfind('/');
    if (slash != std::string_view::npos) {
      std::string folder(candidate.substr(0, slash));
      if (folder != ".") {
        std::string beside = folder + "/" + includefile;
        struct stat info {};
        if (stat(beside.c_str(), &info) == 0) {
          std::string_view suggestion = beside;
          if (suggestion.substr(0, 2) == "./") suggestion.remove_prefix(2);
          return "hint: paths are relative to the folder tessel runs in; did you mean " +
                 std::string(suggestion) + "?\n";
        }
      }
    }
  }
  if (line.find(includeMarker, line.find(includeMarker) + 1) != std::string_view::npos)
    return "hint: the include path runs into a second directive on the same line; "
           "put each directive on a line of its own\n";
  if (!includefile.empty() && includefile.back() == '\r')
    return "hint: the include path ends with a carriage return (CR LF line ends); "
           "save the file with LF line ends\n";
  size_t braces = piece.rfind(closingBraces);
  if (braces != std::string_view::npos && braces + closingBraces.size() < piece.size()) {
    if (piece.substr(braces).find(markdownOption) != std::string_view::npos)
      return "hint: --md-to-html stands after the closing braces and became part of the include path; "
             "write it before \" @\"\n";
    return "hint: the text after the closing braces became part of the include path\n";
  }
  if (!includefile.empty() && includefile.back() == '}')
    return "hint: the include path ends with a brace; close a directive with exactly two braces\n";
  if (!includefile.empty() && (includefile.front() == ' ' || includefile.back() == ' '))
    return "hint: the include path begins or ends with a blank, which is part of the path\n";
  if (cutShort) return "hint: the include path ends at a second \" @\" on the line\n";
  return {};
}

std::string readInclude(const std::string& includefile, std::string_view candidate, size_t lineNumber,
                        std::string_view line, std::string_view piece, bool cutShort) {
  ReadOutcome outcome = readFileOutcome(includefile);
  if (!outcome.error) return std::move(outcome.text);
  printPathLine(Colour::red, includefile);
  Error e = std::move(*outcome.error);
  e.details = directiveLocation(candidate, lineNumber, line) + includeHint(e, candidate, line, piece, cutShort, includefile);
  panic(e);
}

[[noreturn]] void directiveWithoutPath(std::string_view candidate, size_t lineNumber, std::string_view line) {
  Error e;
  e.text = "include directive without a path: ";
  if (!candidate.empty()) {
    e.text += candidate;
    e.text += ' ';
  }
  e.text += "line " + std::to_string(lineNumber);
  e.details = directiveLocation(candidate, lineNumber, line) +
              "hint: a directive names its file after \" @\", as in {{tessel @header.html}}\n";
  panic(e);
}

// ---- arguments ---------------------------------------------------------------

[[noreturn]] void refuseArguments(std::string why) {
  Error e;
  e.text = std::move(why);
  e.text += "; ";
  e.text += usageLine;
  panic(e);
}

}  // namespace

std::vector<std::string_view> splitFileName(std::string_view name) {
  std::vector<std::string_view> fileNameSplitted;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    fileNameSplitted.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return fileNameSplitted;
    start = dot + 1;
  }
}

EntryClass classifyEntry(std::string_view name) {
  std::vector<std::string_view> fileNameSplitted = splitFileName(name);
  if (fileNameSplitted.size() < 2) return EntryClass::directory;
  if (fileNameSplitted[1] == "txt" || fileNameSplitted[1] == "html") return EntryClass::candidate;
  return EntryClass::ignored;
}

std::string expandedCopyName(std::string_view name) {
  std::vector<std::string_view> fileNameSplitted = splitFileName(name);
  std::string copy(fileNameSplitted[0]);
  copy += "OUT.";
  if (fileNameSplitted.size() > 1) copy += fileNameSplitted[1];
  return copy;
}

void scrapDirectory(const std::string& path) {
  std::vector<Snapshot> walk;  // the directories from path down to the current one
  auto enter = [&walk](const std::string& directory) {
    std::optional<Snapshot> snapshot = listDirectory(directory, walk);
    if (snapshot) walk.push_back(std::move(*snapshot));
  };
  enter(path);
  while (!walk.empty()) {
    Snapshot& current = walk.back();
    if (current.next == current.entries.size()) {
      walk.pop_back();
      continue;
    }
    const ListedEntry entry = std::move(current.entries[current.next++]);
    std::string directory = current.path;  // current may move when enter grows the walk
    switch (classifyEntry(entry.name)) {
      case EntryClass::directory:
        // Only a directory or a link can be listed; anything else would fail.
        if (S_ISDIR(entry.mode) || S_ISLNK(entry.mode)) enter(directory + "/" + entry.name);
        break;
      case EntryClass::candidate: {
        const std::string path = directory + "/" + entry.name;
        if (isReadableCandidate(path, entry.mode)) expandCandidate(path, directory, entry.name);
        break;
      }
      case EntryClass::ignored:
        break;
    }
  }
}

std::string tesselFile(std::string_view file, std::string_view candidate) {
  std::vector<std::string_view> lines = getLines(file);
  // The elements wait in resultL as views and are joined in one step. A
  // Markdown fragment is the exception: it is converted straight onto the
  // end of the copy's text joined so far, as copying a large fragment
  // afterwards would cost about as much as writing it.
  std::vector<std::string_view> resultL;
  resultL.reserve(lines.size());
  std::deque<std::string> inserted;  // a deque never moves its elements, so views into them stay valid
  std::string expanded;
  auto joinWaiting = [&] {
    if (expanded.empty()) expanded = concatStringsWithJumps(resultL);
    else expanded += concatStringsWithJumps(resultL);
    resultL.clear();
    inserted.clear();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.find(includeMarker) == std::string_view::npos) {
      resultL.push_back(line);
      continue;
    }
    size_t separator = line.find(pathSeparator);
    if (separator == std::string_view::npos) directiveWithoutPath(candidate, i + 1, line);
    std::string_view piece = line.substr(separator + pathSeparator.size());
    size_t second = piece.find(pathSeparator);
    bool cutShort = second != std::string_view::npos;
    if (cutShort) piece = piece.substr(0, second);
    std::string includefile = deleteClosingBraces(piece);
    std::string content = readInclude(includefile, candidate, i + 1, line, piece, cutShort);
    if (line.find(markdownOption) != std::string_view::npos) {
      joinWaiting();
      // Most fragments are a little longer than their text.
      reserveForFilling(expanded, expanded.size() + htmlReservation(content.size()), content.size());
      appendMarkdownAsHtml(content, expanded);  // htmlcontent, in place
      expanded += '\n';
      continue;
    }
    inserted.push_back(std::move(content));
    resultL.push_back(inserted.back());
  }
  joinWaiting();
  return expanded;
}

int tesselMain(int argc, char** argv) {
  decideColourSwitch();
  // An inherited "ignore" would turn a closed output pipe into silently lost
  // lines; the run must end there instead.
  std::signal(SIGPIPE, SIG_DFL);

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    writeConsole(1, helpText);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    writeConsole(1, "tessel " TESSEL_VERSION "\n");
    return 0;
  }
  size_t used = 0;
  if (!args.empty() && args[0] == "-C") {
    if (args.size() < 2) refuseArguments("option -C needs a directory");
    std::string directory(args[1]);
    if (chdir(directory.c_str()) != 0) check(fileError("chdir", directory, errno));
    used = 2;
  }
  if (used < args.size()) refuseArguments("unknown argument \"" + std::string(args[used]) + "\"");

  writeStartUpLine();
  scrapDirectory(".");
  return 0;
}

#ifndef TESSEL_NO_MAIN
int main(int argc, char** argv) { return tesselMain(argc, argv); }
#endif
