// The mode of a run, from the options: the build when -o DIR is given, the
// default mode otherwise.
#include "cli/dispatch.h"

#include "build/build.h"
#include "cli/options.h"
#include "modes/default.h"
#include "site/report.h"

void runSite(const Options& options, RunReport& report) {
  if (options.outDirSet) buildSite(options, report);
  else expandTree(".", options, report);
}
