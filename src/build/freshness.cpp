// The freshness rules, over values only: no file is opened or looked up
// here but through the caller's lookup.
#include "build/freshness.h"

RecordStamp recordStamp(const FileStamp& stamp) { return {true, stamp.size, stamp.mtimeNs}; }

// The mask keeps the set-user-ID, set-group-ID and sticky bits beside the usual nine and drops the
// file type: 0100644 gives 0644.
uint32_t permissionsOf(const FileStamp& stamp) { return stamp.mode & 07777; }

bool settled(const RecordStamp& stamp, int64_t recordMtimeNs) {
  // The comparison is strict: with a record written at 500, a stamp of 499 is settled and one of
  // 500 is not. An absent file has no time to compare.
  return !stamp.present || stamp.mtimeNs < recordMtimeNs;
}

bool outputMatches(const FileStamp* outputNow, const RecordOutput& recorded) {
  return outputNow && recordStamp(*outputNow) == recorded.stamp && permissionsOf(*outputNow) == recorded.permissions;
}

Freshness pageFreshness(const RecordOutput* recorded, std::string_view page, const FileStamp& pageStamp,
                        const FileStamp* outputNow, const StampLookup& includeNow, int64_t recordMtimeNs) {
  // The first input is the page itself, and the test for no inputs must come before front().
  // Returning here means that no include is looked up.
  if (recorded == nullptr || recorded->kind != OutputKind::page || recorded->inputs.empty() ||
      recorded->inputs.front().path != page || recorded->inputs.front().stamp != recordStamp(pageStamp))
    return Freshness::stale;
  bool fresh = permissionsOf(pageStamp) == recorded->permissions && outputMatches(outputNow, *recorded);
  bool settledStamps = settled(recorded->inputs.front().stamp, recordMtimeNs);
  for (size_t i = 1; i < recorded->inputs.size(); ++i) {
    const RecordInput& input = recorded->inputs[i];
    std::optional<FileStamp> stamp = includeNow(input.path);
    // A missing include takes the form of an absent stamp, so one that was absent when recorded
    // and still is counts as unchanged.
    RecordStamp now = stamp ? recordStamp(*stamp) : RecordStamp{};
    if (now != input.stamp) fresh = false;
    if (!settled(input.stamp, recordMtimeNs)) settledStamps = false;
  }
  // A mismatch outweighs an unsettled stamp: checking by content is left for pages where
  // everything matches.
  if (!fresh) return Freshness::stale;
  return settledStamps ? Freshness::upToDate : Freshness::toCheck;
}

Freshness copyFreshness(const RecordOutput* recorded, std::string_view source, const FileStamp& sourceStamp,
                        const FileStamp* outputNow, int64_t recordMtimeNs) {
  if (recorded == nullptr) return Freshness::stale;
  // The count is tested before front(), so a record without inputs ends as stale.
  bool fresh = recorded->kind == OutputKind::copy && recorded->inputs.size() == 1 &&
               recorded->inputs.front().path == source && recorded->inputs.front().stamp == recordStamp(sourceStamp) &&
               recorded->permissions == permissionsOf(sourceStamp) && outputMatches(outputNow, *recorded);
  if (!fresh) return Freshness::stale;
  return settled(recorded->inputs.front().stamp, recordMtimeNs) ? Freshness::upToDate : Freshness::toCheck;
}

bool stillPlain(const RecordStamp* recorded, const FileStamp& pageStamp, int64_t recordMtimeNs) {
  // There is no "to check" answer here: an unsettled stamp gives false, and the page is read
  // again.
  return recorded != nullptr && *recorded == recordStamp(pageStamp) && settled(*recorded, recordMtimeNs);
}
