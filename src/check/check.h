// The dry run: the tree in, a list of problems out, nothing written. Every
// page is walked, read and expanded in memory as a real run would, and every
// problem met is reported, not only the first, one line each in the form that
// editors and CI annotators read ("FILE:LINE: error: ..." or "FILE:LINE:
// warning: ..."). Errors are what would fail a real run; warnings are what a
// real run would do silently and the author most likely did not mean.
#pragma once

struct Site;

// Checks the site. Standard output lists the
// copies a run would write, one path a line; standard error gets the
// findings and one summary line. Returns the exit status: 0 clean, 1
// warnings only, 2 errors.
int checkSite(const Site& site);
