// The mode of a run, from the site: the build when it goes into DIR, the
// default mode otherwise.
#include "cli/dispatch.h"

#include "build/build.h"
#include "cli/options.h"
#include "modes/default.h"
#include "site/report.h"
#include "site/inorder.h"
#include "site/site.h"

Site siteFromOptions(const Options& options) {
  Site site = siteOf(options.outDirSet, options.outDir);
  site.keepGoing = options.keepGoing;
  site.always = options.always;
  site.depsFile = options.depsFile;
  site.jobs = options.jobs != 0 ? options.jobs : availableCores();
  site.checkLinks = !options.noLinkCheck;
  return site;
}

void runSite(const Site& site, RunReport& report) {
  if (site.building()) buildSite(site, report);
  else expandTree(site, report);
}
