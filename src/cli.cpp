// From the arguments to the walk: help and version are answered at once; any
// argument that is not understood is refused before anything is walked, so
// that a command typed in the wrong folder cannot write copies all over it.
#include "cli.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "build.h"
#include "console/console.h"
#include "errors.h"
#include "files.h"
#include "options.h"
#include "replace.h"
#include "run.h"
#include "walk.h"

namespace {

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
  std::tm local{};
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

[[noreturn]] void refuseArguments(const ParsedArguments& parsed) {
  Error e;
  e.text = parsed.refusal;
  e.text += "; ";
  e.text += usageLine;
  e.details = parsed.refusalDetails;
  panic(e);
}

}  // namespace

// The run itself; tesselMain only adds the last guard around it.
static int runTessel(int argc, char** argv) {
  decideColourSwitch();
  // An inherited "ignore" would turn a closed output pipe into silently lost
  // lines; the run must end there instead.
  std::signal(SIGPIPE, SIG_DFL);
  // A copy that would pass the file-size limit fails its write ("file too
  // large") through the fatal-error rule, instead of the signal killing the
  // run with the copy cut short.
  std::signal(SIGXFSZ, SIG_IGN);
  // An interrupted run leaves no temporary of a copy behind.
  removeTemporaryOnInterrupt();

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedArguments parsed = parseArguments(args);
  const Options& options = parsed.options;
  if (options.help) {
    writeConsole(1, helpText);
    return 0;
  }
  if (options.version) {
    writeConsole(1, "tessel " TESSEL_VERSION "\n");
    return 0;
  }
  if (!parsed.refusal.empty()) refuseArguments(parsed);
  if (options.directorySet && chdir(options.directory.c_str()) != 0)
    check(fileError("chdir", options.directory, errno));

  writeStartUpLine();
  RunReport report;
  if (options.outDirSet) buildSite(options, report);
  else expandTree(".", options, report);
  return report.failures == 0 ? 0 : 2;
}

int tesselMain(int argc, char** argv) {
  try {
    return runTessel(argc, argv);
  } catch (const std::bad_alloc&) {
    // Out of memory where no file was being read or converted. Nothing
    // more is allocated on the way out.
    removePendingTemporary();
    writeConsole(2, "panic: tessel: cannot allocate memory\n");
    _exit(2);
  }
}
