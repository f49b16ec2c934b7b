// From the arguments to the walk: help and version are answered at once; any
// argument that is not understood is refused before anything is walked, so
// that a command typed in the wrong folder cannot write copies all over it.
#include "cli/cli.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "build/output.h"
#include "check/check.h"
#include "cli/dispatch.h"
#include "cli/options.h"
#include "console/clock.h"
#include "console/console.h"
#include "io/errors.h"
#include "io/files.h"
#include "io/replace.h"
#include "modes/deps.h"
#include "modes/preview.h"
#include "modes/watch.h"
#include "site/report.h"
#include "site/site.h"

namespace {

void writeStartUpLine() { writeConsole(2, localDateTime() + " tessel\n"); }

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
  const Site site = siteFromOptions(options);
  if (site.building()) requireCurrentFolder();
  if (options.check) return checkSite(site);
  if (options.serve) return previewSite(site, options.serveAt);
  if (options.watch) return watchSite(site);
  RunReport report;
  runSite(site, report);
  if (!site.depsFile.empty()) check(writeDependencyFile(site.depsFile, report));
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
