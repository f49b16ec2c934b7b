// The argument parser, called in this process: one-letter options combine
// after one dash as POSIX utilities take them, and everything the separate
// spellings say, the groups say the same.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace {

// What a parse set, as one line that a table can hold.
std::string summary(const ParsedArguments& parsed) {
  if (!parsed.refusal.empty()) return "refused: " + parsed.refusal;
  const Options& o = parsed.options;
  std::string s;
  if (o.help) s += "help ";
  if (o.version) s += "version ";
  if (o.directorySet) s += "C=" + o.directory + " ";
  if (o.keepGoing) s += "k ";
  if (o.check) s += "n ";
  if (!o.depsFile.empty()) s += "deps=" + o.depsFile + " ";
  if (o.watch) s += "w ";
  if (o.outDirSet) s += "o=" + o.outDir + " ";
  if (o.always) s += "B ";
  if (!s.empty()) s.pop_back();
  return s;
}

std::string parse(const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return summary(parseArguments(views));
}

struct OptionCase {
  std::vector<std::string> args;
  std::string expected;
};

template <size_t n>
void expectParses(const OptionCase (&cases)[n]) {
  for (const OptionCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(parse(c.args), c.expected) << shown;
  }
}

TEST(ParseArguments, CombinesOneLetterOptionsAfterOneDash) {
  const OptionCase cases[] = {
      // Separate spellings, as they always parsed.
      {{}, ""},
      {{"-n", "-k"}, "k n"},
      {{"--check", "--keep-going"}, "k n"},
      {{"-o", "public", "-B"}, "o=public B"},
      {{"--out=public"}, "o=public"},
      {{"--out", "public"}, "o=public"},
      {{"-C", "site", "-w"}, "C=site w"},
      {{"--deps", "t.d"}, "deps=t.d"},
      {{"--deps=t.d", "-w"}, "deps=t.d w"},
      // Groups.
      {{"-nk"}, "k n"},
      {{"-kn"}, "k n"},
      {{"-kB", "-o", "public"}, "k o=public B"},
      {{"-ko", "public"}, "k o=public"},
      {{"-kopublic"}, "k o=public"},
      {{"-nko", "public"}, "k n o=public"},
      {{"-opublic"}, "o=public"},
      {{"-Csite", "-nk"}, "C=site k n"},
      {{"-kC", "site"}, "C=site k"},
      // The value's letters are the value, not more options.
      {{"-oBn"}, "o=Bn"},
      {{"-kw"}, "k w"},
      {{"-nn"}, "n"},
      // Help wins wherever it stands, in a group too, but not inside a value.
      {{"-nh"}, "help"},
      {{"-xh", "-q"}, "help"},
      {{"-ohtml"}, "o=html"},
      {{"--version", "-nk"}, "version"},
  };
  expectParses(cases);
}

TEST(ParseArguments, RefusesAGroupNamingTheLetterItDoesNotKnow) {
  const OptionCase cases[] = {
      {{"-nx"}, "refused: unknown option \"-x\" in \"-nx\""},
      {{"-xn"}, "refused: unknown option \"-x\" in \"-xn\""},
      {{"-nk-"}, "refused: unknown option \"--\" in \"-nk-\""},
      {{"-nkV"}, "refused: unknown option \"-V\" in \"-nkV\""},
      // A value-taking letter at the end of the last argument has no value.
      {{"-ko"}, "refused: option -o needs a directory"},
      {{"-nC"}, "refused: option -C needs a directory"},
      // The group's options meet the same rules as separate ones.
      {{"-nw"}, "refused: option --check cannot be combined with --watch"},
      {{"-kB"}, "refused: option -B needs -o DIR"},
      // What was refused before still is, in the same words.
      {{"-x"}, "refused: unknown argument \"-x\""},
      {{"-"}, "refused: unknown argument \"-\""},
      {{"--nk"}, "refused: unknown argument \"--nk\""},
      {{""}, "refused: unknown argument \"\""},
      {{"-o"}, "refused: option -o needs a directory"},
  };
  expectParses(cases);
}

}  // namespace
