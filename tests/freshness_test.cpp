// The build's freshness decisions, without a disk: a recorded output, the
// stamps as they are now and the record's own time in; stale, up to date or
// to be checked out. Each row changes one thing from a page that is up to
// date, so a rule that looks at too little shows as a row that stays fresh.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build/freshness.h"
#include "build/record.h"
#include "io/files.h"

namespace {

// In the same unit as mtimeNs. Inputs stamped 100 to 500 count as settled against it, while 1000
// itself and 1005 do not: a file saved again within the same tick could keep an equal stamp.
constexpr int64_t recordTime = 1000;  // when the record was written

// The inode follows from the size, so stamp(41, 300) differs from stamp(40, 300) in two fields, 48
// against 47 as well. A row that must change the size alone assigns to the field instead.
FileStamp stamp(uint64_t size, int64_t mtimeNs, uint32_t mode = 0100644) {
  FileStamp s;
  s.device = 1;
  s.inode = size + 7;
  s.size = size;
  s.mtimeNs = mtimeNs;
  s.mode = mode;
  return s;
}

// What the build left for ./index.html, made from itself, head.inc and a
// file that did not exist: every stamp older than the record.
RecordOutput recordedPage() {
  RecordOutput output;
  output.kind = OutputKind::page;
  output.stamp = recordStamp(stamp(345, 900));
  output.permissions = 0644;
  // The order matters: the page itself comes first and head.inc second, and the rows reach them as
  // inputs.front() and inputs[1]. The default stamp of gone.inc stands for a file that was absent,
  // the counterpart of std::nullopt in Now.
  output.inputs = {{"./index.html", recordStamp(stamp(120, 100))},
                   {"head.inc", recordStamp(stamp(88, 200))},
                   {"gone.inc", RecordStamp{}}};
  return output;
}

// The present state of the disk. Its defaults repeat the values in recordedPage, so an untouched
// Now is up to date and a row shows the effect of its own change alone.
struct Now {
  FileStamp page = stamp(120, 100);
  std::optional<FileStamp> output = stamp(345, 900);
  // The lookup in the test reads this with at(), so asking for a path not listed here throws and
  // fails the test.
  std::map<std::string, std::optional<FileStamp>> includes = {{"head.inc", stamp(88, 200)}, {"gone.inc", std::nullopt}};
};

struct PageCase {
  const char* what;
  // Runs on a fresh record and a fresh Now before the decision is asked for; it may change either
  // side or both.
  std::function<void(RecordOutput&, Now&)> change;
  Freshness expected;
};

// A row that expects toCheck has to change both sides alike, because any difference between record
// and disk already makes the page stale.
const std::vector<PageCase> pageCases = {
    {"nothing changed", [](RecordOutput&, Now&) {}, Freshness::upToDate},
    {"the page's size changed", [](RecordOutput&, Now& n) { n.page.size = 121; }, Freshness::stale},
    {"the page's time changed", [](RecordOutput&, Now& n) { n.page.mtimeNs = 101; }, Freshness::stale},
    {"the page's bits changed", [](RecordOutput&, Now& n) { n.page.mode = 0100600; }, Freshness::stale},
    {"an include changed", [](RecordOutput&, Now& n) { n.includes["head.inc"]->mtimeNs = 201; }, Freshness::stale},
    {"an include is gone", [](RecordOutput&, Now& n) { n.includes["head.inc"] = std::nullopt; }, Freshness::stale},
    {"a missing include appeared", [](RecordOutput&, Now& n) { n.includes["gone.inc"] = stamp(5, 300); },
     Freshness::stale},
    {"the output was edited", [](RecordOutput&, Now& n) { n.output->size = 346; }, Freshness::stale},
    {"the output's bits changed", [](RecordOutput&, Now& n) { n.output->mode = 0100600; }, Freshness::stale},
    {"the output is gone", [](RecordOutput&, Now& n) { n.output = std::nullopt; }, Freshness::stale},
    {"the record names another page first", [](RecordOutput& r, Now&) { r.inputs.front().path = "./other.html"; },
     Freshness::stale},
    {"the record holds a copy there", [](RecordOutput& r, Now&) { r.kind = OutputKind::copy; }, Freshness::stale},
    {"the page was saved in the record's tick",
     [](RecordOutput& r, Now& n) {
       // Record and disk agree on 1000, so no stamp differs; the time alone, not earlier than the
       // record's, asks for a check.
       n.page.mtimeNs = recordTime;
       r.inputs.front().stamp = recordStamp(n.page);
     },
     Freshness::toCheck},
    {"an include was saved after the record",
     [](RecordOutput& r, Now& n) {
       // The record takes the changed stamp too, so both sides hold 1005 and only the missing
       // settling is left to notice.
       n.includes["head.inc"]->mtimeNs = recordTime + 5;
       r.inputs[1].stamp = recordStamp(*n.includes["head.inc"]);
     },
     Freshness::toCheck},
    {"an unsettled include that also changed",
     [](RecordOutput& r, Now& n) {
       // Recorded 1005 against 1006 now: unsettled and different at once. The difference must win,
       // or a known change would be handed on as a mere doubt.
       r.inputs[1].stamp.mtimeNs = recordTime + 5;
       n.includes["head.inc"]->mtimeNs = recordTime + 6;
     },
     Freshness::stale},
};

TEST(Freshness, APageIsUpToDateOnlyWhenEveryStampMatchesAndIsSettled) {
  for (const PageCase& c : pageCases) {
    RecordOutput recorded = recordedPage();
    Now now;
    c.change(recorded, now);
    std::set<std::string> lookedUp;
    StampLookup lookup = [&](const std::string& path) {
      lookedUp.insert(path);
      return now.includes.at(path);
    };
    // Null stands for a missing output. The pointer leads into now, which outlives the call.
    const FileStamp* output = now.output ? &*now.output : nullptr;
    EXPECT_EQ(pageFreshness(&recorded, "./index.html", now.page, output, lookup, recordTime), c.expected) << c.what;
    // Once the page itself matches, every include is looked up: the build
    // learns its parts from them, fresh or not.
    bool pageMatches = recorded.kind == OutputKind::page && recorded.inputs.front().path == "./index.html" &&
                       recorded.inputs.front().stamp == recordStamp(now.page);
    // Both names are expected even when the first include already makes the page stale. Being a
    // set, it ignores the order and repeated lookups.
    if (pageMatches) EXPECT_EQ(lookedUp, (std::set<std::string>{"head.inc", "gone.inc"})) << c.what;
    else EXPECT_TRUE(lookedUp.empty()) << c.what;
  }
}

TEST(Freshness, APageTheRecordDoesNotKnowIsStale) {
  FileStamp page = stamp(120, 100);
  FileStamp output = stamp(345, 900);
  StampLookup none = [](const std::string&) -> std::optional<FileStamp> { return std::nullopt; };
  EXPECT_EQ(pageFreshness(nullptr, "./index.html", page, &output, none, recordTime), Freshness::stale);
}

TEST(Freshness, ACopyFollowsItsOneSource) {
  RecordOutput copy;
  copy.kind = OutputKind::copy;
  // The output's time, 800, differs from the source's, 500: each is compared with its own recorded
  // stamp, not with the other.
  copy.stamp = recordStamp(stamp(900, 800));
  copy.permissions = 0644;
  copy.inputs = {{"./style.css", recordStamp(stamp(900, 500))}};
  FileStamp source = stamp(900, 500);
  FileStamp output = stamp(900, 800);
  EXPECT_EQ(copyFreshness(&copy, "./style.css", source, &output, recordTime), Freshness::upToDate);
  EXPECT_EQ(copyFreshness(nullptr, "./style.css", source, &output, recordTime), Freshness::stale);
  EXPECT_EQ(copyFreshness(&copy, "./style.css", source, nullptr, recordTime), Freshness::stale);
  EXPECT_EQ(copyFreshness(&copy, "./other.css", source, &output, recordTime), Freshness::stale);
  // Same size and time as the source, so only the permission bits can give the change away.
  FileStamp narrower = stamp(900, 500, 0100600);
  EXPECT_EQ(copyFreshness(&copy, "./style.css", narrower, &output, recordTime), Freshness::stale);
  FileStamp edited = stamp(901, 500);
  EXPECT_EQ(copyFreshness(&copy, "./style.css", edited, &output, recordTime), Freshness::stale);
  // The source saved in the record's own tick: the bytes decide.
  FileStamp sameTick = stamp(900, recordTime);
  copy.inputs.front().stamp = recordStamp(sameTick);
  EXPECT_EQ(copyFreshness(&copy, "./style.css", sameTick, &output, recordTime), Freshness::toCheck);
  // Equal to the case above except for the kind. The wrong kind decides before the unsettled stamp
  // does, so the answer is stale and not toCheck.
  RecordOutput page = copy;
  page.kind = OutputKind::page;
  EXPECT_EQ(copyFreshness(&page, "./style.css", sameTick, &output, recordTime), Freshness::stale);
}

TEST(Freshness, APlainPageIsNotReadAgainWhileItsSettledStampStays) {
  RecordStamp recorded = recordStamp(stamp(40, 300));
  EXPECT_TRUE(stillPlain(&recorded, stamp(40, 300), recordTime));
  EXPECT_FALSE(stillPlain(&recorded, stamp(41, 300), recordTime));
  EXPECT_FALSE(stillPlain(&recorded, stamp(40, 301), recordTime));
  EXPECT_FALSE(stillPlain(nullptr, stamp(40, 300), recordTime));
  // The stamps are equal but unsettled. With only yes or no to answer, doubt counts as no and the
  // page is read again.
  RecordStamp sameTick = recordStamp(stamp(40, recordTime));
  EXPECT_FALSE(stillPlain(&sameTick, stamp(40, recordTime), recordTime));
}

}  // namespace
