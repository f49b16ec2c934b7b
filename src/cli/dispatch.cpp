// The mode of a run, from the site: the build when it goes into DIR, the
// default mode otherwise.
#include "cli/dispatch.h"

#include <algorithm>

#include <sys/resource.h>

#include "build/build.h"
#include "cli/options.h"
#include "modes/default.h"
#include "site/report.h"
#include "site/inorder.h"
#include "site/site.h"

namespace {

// Each thread may hold a few descriptors at once (a page, a part, a copy
// staged for its turn, a folder's listing): under a tight limit on open
// files the run takes fewer threads, so that the opens of the main
// thread never run short where the sequential run's would not. The bytes
// are the same for any count.
unsigned threadsWithinDescriptors(unsigned jobs) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return jobs;
  const rlim_t most = std::max<rlim_t>(1, limit.rlim_cur / 8);
  return static_cast<unsigned>(std::min<rlim_t>(jobs, most));
}

}  // namespace

Site siteFromOptions(const Options& options) {
  Site site = siteOf(options.outDirSet, options.outDir);
  site.keepGoing = options.keepGoing;
  site.always = options.always;
  site.depsFile = options.depsFile;
  site.jobs = threadsWithinDescriptors(options.jobs != 0 ? options.jobs : availableCores());
  site.checkLinks = !options.noLinkCheck;
  return site;
}

void runSite(const Site& site, RunReport& report) {
  if (site.building()) buildSite(site, report);
  else expandTree(site, report);
}
