// From the arguments to the walk: help and version are answered at once; any
// argument that is not understood is refused before anything is walked, so
// that a command typed in the wrong folder cannot write copies all over it.
#include "cli.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "console/console.h"
#include "errors.h"
#include "files.h"
#include "walk.h"

namespace {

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

// ---- arguments ---------------------------------------------------------------

[[noreturn]] void refuseArguments(std::string why) {
  Error e;
  e.text = std::move(why);
  e.text += "; ";
  e.text += usageLine;
  panic(e);
}

}  // namespace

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

