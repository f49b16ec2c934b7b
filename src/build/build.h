// The build mode (tessel -o DIR): the site of the folder tessel runs in,
// built into DIR. Pages that hold directives are written expanded under
// their own names, the files they include (parts) are left out, and every
// other file is copied as it is, keeping its modification time and
// permission bits. A build record at the site root, one per output folder
// (see record.h and recordfile.h), lets a rebuild redo only what changed,
// judged by file stamps alone, and remove what an earlier build wrote and no
// source gives any more.
#pragma once

struct RunReport;
struct Site;

// Builds into site.outDir (relative to the folder tessel runs in). Every
// page that holds directives is noted in report; a failure ends the run by
// the fatal-error rule, or with site.keepGoing is reported, counted and
// gone past. Ends with one summary line on standard error.
void buildSite(const Site& site, RunReport& report);
