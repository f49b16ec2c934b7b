// Pruning, as ninja's clean does from its log: what an earlier build wrote
// and this one did not give again is removed from DIR, and so are the
// folders tessel made that hold nothing of the site any more. In: the
// record, and the outputs this build wrote or found up to date; out: the
// record without the rest, and how many files and folders went. The one
// idea: only what is still exactly what tessel left (the stamp the record
// holds) is removed; anything else found there is someone else's and stays.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "build/output.h"
#include "build/record.h"
#include "io/errors.h"

struct PruneOutcome {
  size_t removed = 0;    // files and folders taken out of DIR
  bool changed = false;  // the record lost an entry
};

// Removes every output of record that kept does not hold, then every folder
// of record.folders that no output is left in. A removal that fails goes to
// fail and its output stays in the record.
PruneOutcome prune(BuildRecord& record, std::vector<const RecordOutput*> kept, const OutputFolder& out,
                   const std::function<void(const Error&)>& fail);
