// The arguments as a table of options: each row names its short and long
// spelling, whether it takes a value, and what it sets. A long option's value
// may also follow an "=" (--out=public); an option whose value is optional
// takes it only that way (--serve, --serve=8001). One-letter options combine
// after one dash (-nk, -ko public, -kopublic).
#include "cli/options.h"

#include <string>
#include <variant>

#include <sys/stat.h>

#include "serve/address.h"

namespace {

// The most threads -j may ask for: far more than any machine's cores, few
// enough that a typing slip cannot ask the system for millions.
constexpr unsigned mostJobs = 4096;

// A number of threads: decimal digits, from 1 to mostJobs; 0 for anything else.
unsigned threadCount(std::string_view value) {
  // Zero doubles as the error value, so a typed 0 is refused like any other bad number. Without -j
  // the field is expected to stay 0 too, which dispatch.cpp reads as one thread per available
  // core.
  constexpr unsigned most = mostJobs;
  // Four characters hold at most 9999, so n cannot overflow below. The length is counted before
  // leading zeros are dropped: "0008" gives 8, "00008" gives 0.
  if (value.empty() || value.size() > 4) return 0;
  unsigned n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // 4096 passes and 4097 comes back as 0, though both have four digits.
  return n <= most ? n : 0;
}

// One row of the table. apply is a plain function pointer, so the lambdas in the rows must capture
// nothing and can reach the options only through their argument. It returns nothing: a bad value
// has to be caught by parseArguments, before or after the call.
struct OptionRow {
  std::string_view shortName;  // "-C", or empty
  std::string_view longName;   // "--out", or empty
  bool takesValue;
  void (*apply)(Options&, std::string_view value);
  bool optionalValue = false;  // a value only after "=", none by default
};

// Both findOption and shortOption search this table from the top and take the first match, so a
// spelling must not appear in two rows. A new row is parsed without further code, but its value
// gets no check unless parseArguments adds one, and usageLine, helpText and needsValue are kept by
// hand.
constexpr OptionRow optionTable[] = {
    {"-h", "--help", false, [](Options& o, std::string_view) { o.help = true; }},
    {"", "--version", false, [](Options& o, std::string_view) { o.version = true; }},
    {"-C", "", true,
     [](Options& o, std::string_view v) {
       // Given twice, the last -C replaces the earlier one; the two are not joined.
       o.directory = v;
       o.directorySet = true;
     }},
    {"-k", "--keep-going", false, [](Options& o, std::string_view) { o.keepGoing = true; }},
    {"-n", "--check", false, [](Options& o, std::string_view) { o.check = true; }},
    {"", "--deps", true, [](Options& o, std::string_view v) { o.depsFile = v; }},
    {"-w", "--watch", false, [](Options& o, std::string_view) { o.watch = true; }},
    {"-o", "--out", true,
     [](Options& o, std::string_view v) {
       // The flag, not the text, tells later code that build mode was asked for; the checks at the
       // end of parseArguments and the dispatch both go by it.
       o.outDir = v;
       o.outDirSet = true;
     }},
    {"-B", "--always", false, [](Options& o, std::string_view) { o.always = true; }},
    {"-j", "--jobs", true, [](Options& o, std::string_view v) { o.jobs = threadCount(v); }},
    {"", "--serve", false,
     [](Options& o, std::string_view v) {
       o.serve = true;
       // Kept as typed, and empty for a plain --serve. parseArguments has already run an inline
       // address through parseServeAddress when this is called.
       o.serveAt = v;
     },
     true},
    {"", "--no-link-check", false, [](Options& o, std::string_view) { o.noLinkCheck = true; }},
};

// Matches one whole argument against the table. inlineValue is written only when hasInlineValue
// comes back true, and it is a view into arg. The row returned lives in the static table, so the
// pointer stays good; null means no row fits, which may still be a group such as -nk.
const OptionRow* findOption(std::string_view arg, std::string_view& inlineValue, bool& hasInlineValue) {
  hasInlineValue = false;
  for (const OptionRow& row : optionTable) {
    if (!row.shortName.empty() && arg == row.shortName) return &row;
    // -j8: the number of threads may follow its letter at once.
    if (row.shortName == "-j" && arg.size() > 2 && arg.starts_with(row.shortName)) {
      // Everything after the letter is the value, so -j8k gives "8k", which threadCount turns
      // down, rather than -j 8 with -k.
      inlineValue = arg.substr(2);
      hasInlineValue = true;
      return &row;
    }
    if (row.longName.empty()) continue;
    if (arg == row.longName) return &row;
    // The length test comes first so that reading the byte after the name stays in range. That
    // byte must be "=": --output does not match --out. An option that takes no value never matches
    // here, so --help=x is left as unknown.
    if ((row.takesValue || row.optionalValue) && arg.size() > row.longName.size() && arg.substr(0, row.longName.size()) == row.longName &&
        arg[row.longName.size()] == '=') {
      inlineValue = arg.substr(row.longName.size() + 1);
      hasInlineValue = true;
      return &row;
    }
  }
  return nullptr;
}

// An empty path is no folder. The view is copied into a string because stat needs a terminating
// zero; stat follows links, so a link to a folder counts.
bool isFolder(std::string_view path) {
  struct stat info {};
  return !path.empty() && stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Also the tail of each refused command line, after "; ", so it stays one line with no newline of
// its own.
const std::string_view usageLine =
    "usage: tessel [-C DIR] [-k] [-j N] [-o DIR [-B] [--serve[=ADDR:PORT]]] [-n [--no-link-check] | [--deps FILE] [-w]] | --help | --version";

// Written to standard output as it stands, hence the newline at its end. Its first lines repeat
// the usage by hand and must change together with usageLine.
const std::string_view helpText =
    "usage: tessel [-C DIR] [-k] [-j N] [-o DIR [-B] [--serve[=ADDR:PORT]]] [-n [--no-link-check] | [--deps FILE] [-w]]\n"
    "       tessel --help | --version\n"
    "\n"
    "Walks the folder it runs in and writes, beside every .html and .txt file\n"
    "that holds include directives, an expanded copy (index.html gives\n"
    "indexOUT.html) in which each directive line is replaced by the file it\n"
    "names. Source files are never changed.\n"
    "\n"
    "  {{tessel @header.html}}                 insert header.html as it is\n"
    "  {{tessel --md-to-html @news.md}}        insert news.md converted to HTML\n"
    "\n"
    "Include paths are relative to the folder tessel runs in.\n"
    "\n"
    "  -C DIR            change to DIR first, then run as if started there\n"
    "  -k, --keep-going  go on after a failure: report every one, write all\n"
    "                    that can be written, end with exit status 2\n"
    "  -j, --jobs N      work on N pages at once (default: one per core the\n"
    "                    process may use); the output is the same for every N,\n"
    "                    and -j 1 works on one page at a time\n"
    "  -n, --check       write nothing; report every error and warning as\n"
    "                    FILE:LINE: error|warning: ..., list the copies that\n"
    "                    would be written; exit status 0 clean, 1 warnings,\n"
    "                    2 errors; with -o, also every local link of the\n"
    "                    built pages that leads to no file of the build\n"
    "  --deps FILE       also write FILE, the Make rules of what each copy is\n"
    "                    made of (for make, ninja or a watcher)\n"
    "  -w, --watch       after the run, rebuild whatever a change affects until\n"
    "                    interrupted; a failure is reported, watching goes on\n"
    "  -o, --out DIR     build mode: build the whole site into DIR instead\n"
    "                    (pages under their own names, parts nested and left\n"
    "                    out, what .tesselignore names left out, every other\n"
    "                    file copied); a rebuild redoes only what changed\n"
    "  -B, --always      with -o: rebuild everything, trusting no earlier build\n"
    "  --serve[=ADDR:PORT]  with -o: build, then serve DIR for a preview on\n"
    "                    http://127.0.0.1:8000/ (--serve=PORT, --serve=ADDR:PORT)\n"
    "                    and rebuild on every change; open pages follow each\n"
    "                    change by themselves and show a failed build over it\n"
    "  --no-link-check   with -n -o: leave the links of the built pages alone\n"
    "  -h, --help        print this text\n"
    "  --version         print the version\n"
    "\n"
    "One-letter options combine: -nk is -n -k, -kopublic is -k -o public.\n"
    "\n"
    "Exit status: 0 after a complete walk, 2 after a failure (with --check,\n"
    "1 for warnings only). See tessel(1).\n";

namespace {

// Finds the row of one letter inside a group. The size test passes over rows without a short
// spelling, whose empty name has no second byte to read.
const OptionRow* shortOption(char letter) {
  for (const OptionRow& row : optionTable)
    if (row.shortName.size() == 2 && row.shortName[1] == letter) return &row;
  return nullptr;
}

// "-nk", "-kopublic": several one-letter options after one dash, as POSIX
// utilities take them; a letter that takes a value ends the group, and the
// rest of the argument, or else the next argument, is the value.
bool isShortGroup(std::string_view arg) { return arg.size() > 2 && arg[0] == '-' && arg[1] != '-'; }

// The name is shown as the caller passes it, so both spellings are compared: a trailing --out
// gives "option --out needs a directory". An option missing from this list falls back to "a
// value".
std::string needsValue(std::string_view name) {
  return "option " + std::string(name) + " needs " +
         (name == "-C" || name == "-o" || name == "--out" ? "a directory"
          : name == "--deps"                              ? "a file name"
          : name == "-j" || name == "--jobs"              ? "a number of threads"
                                                          : "a value");
}

std::string badJobs(std::string_view spelling, std::string_view value) {
  return "option " + std::string(spelling) + " needs a number of threads from 1 to " + std::to_string(mostJobs) +
         ", not \"" + std::string(value) + "\"";
}

}  // namespace

// An empty refusal means the arguments are accepted. On a refusal the options may be half filled
// in, so they must not be used for a run. The views in args have to outlive the call only.
ParsedArguments parseArguments(const std::vector<std::string_view>& args) {
  ParsedArguments parsed;
  Options& o = parsed.options;
  // First pass, for help and version alone: they win over any mistake elsewhere, so "--bogus
  // --help" prints the help instead of a refusal.
  for (std::string_view arg : args) {
    if (arg == "-h" || arg == "--help") o.help = true;
    if (arg == "--version") o.version = true;
    if (!isShortGroup(arg)) continue;
    for (size_t at = 1; at < arg.size(); ++at) {
      if (arg[at] == 'h') o.help = true;
      const OptionRow* row = shortOption(arg[at]);
      // What follows a letter with a value is that value, not more letters: -kh asks for help,
      // while the h in -ohtml belongs to the folder name.
      if (row != nullptr && row->takesValue) break;
    }
  }
  if (o.help || o.version) return parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view inlineValue;
    bool hasInlineValue = false;
    const OptionRow* row = findOption(args[i], inlineValue, hasInlineValue);
    // Tried only after the table, so -j8 has already been taken whole. For -kopublic, k is applied
    // and the loop goes on; o then takes "public" and ends the group. For -ko public the rest is
    // empty and the next argument is used.
    if (row == nullptr && isShortGroup(args[i])) {
      std::string_view group = args[i];
      for (size_t at = 1; at < group.size(); ++at) {
        const OptionRow* letter = shortOption(group[at]);
        if (letter == nullptr) {
          parsed.refusal = "unknown option \"-" + std::string(1, group[at]) + "\" in \"" + std::string(group) + "\"";
          return parsed;
        }
        if (!letter->takesValue) {
          letter->apply(o, {});
          continue;
        }
        std::string_view value = group.substr(at + 1);
        if (value.empty()) {
          if (i + 1 == args.size()) {
            parsed.refusal = needsValue(letter->shortName);
            return parsed;
          }
          // Moving the outer index on keeps the value from being read again as an option. It is
          // taken as it is, even when it starts with a dash.
          value = args[++i];
        }
        letter->apply(o, value);
        // Asked only for the -j row, since jobs is also 0 when no number of threads was given.
        if (letter->shortName == "-j" && o.jobs == 0) {
          parsed.refusal = badJobs("-j", value);
          return parsed;
        }
        break;
      }
      continue;
    }
    if (row == nullptr) {
      parsed.refusal = "unknown argument \"" + std::string(args[i]) + "\"";
      // A folder named alone was most likely meant as the folder to run in.
      if (isFolder(args[i])) parsed.refusalDetails = "hint: did you mean tessel -C " + std::string(args[i]) + "?\n";
      return parsed;
    }
    std::string_view value;
    // An optional value never takes the next argument: in "--serve 8001" the 8001 is looked up by
    // itself and refused as unknown.
    if (row->optionalValue) {
      value = inlineValue;
      if (hasInlineValue) {
        std::variant<ServeAddress, std::string> address = parseServeAddress(value);
        // "--serve=" with nothing after it gets its own message, whatever the parser made of the
        // empty text. A plain --serve does not come here and keeps its empty value.
        if (value.empty()) address = "option --serve= needs PORT, ADDRESS:PORT or [IPV6]:PORT";
        if (std::holds_alternative<std::string>(address)) {
          parsed.refusal = std::get<std::string>(address);
          return parsed;
        }
      }
    } else if (row->takesValue) {
      if (hasInlineValue) {
        value = inlineValue;
      } else {
        if (i + 1 == args.size()) {
          parsed.refusal = needsValue(args[i]);
          return parsed;
        }
        value = args[++i];
      }
    }
    // An empty depsFile means that no file was asked for, so "--deps=" would otherwise pass and
    // write nothing.
    if (row->longName == "--deps" && value.empty()) {
      parsed.refusal = "option --deps needs a file name";
      return parsed;
    }
    row->apply(o, value);
    if (row->shortName == "-j" && o.jobs == 0) {
      parsed.refusal = badJobs(args[i].starts_with("--") ? "--jobs" : "-j", value);
      return parsed;
    }
  }
  // A dry run writes nothing, so it can neither write a dependency file nor
  // keep rebuilding.
  if (o.check && (!o.depsFile.empty() || o.watch))
    parsed.refusal = std::string("option --check cannot be combined with ") + (o.watch ? "--watch" : "--deps");
  // Combinations are judged after the loop because options may come in any order. Each test
  // overwrites the refusal of the one before, so the last that applies is reported: "-B --serve"
  // complains about --serve.
  if (o.always && !o.outDirSet) parsed.refusal = "option -B needs -o DIR";
  // The run tests check before serve, so without this refusal --serve would be dropped in silence.
  if (o.serve && o.check) parsed.refusal = "option --check cannot be combined with --serve";
  if (o.serve && !o.outDirSet) {
    // What is served is the site built into a folder, never the sources.
    parsed.refusal = "option --serve needs -o DIR";
    parsed.refusalDetails = "hint: build the site into a folder and serve that, as in tessel -o public --serve\n";
  }
  // Links are checked only in a dry run of a build, so both -n and -o must be there for the option
  // to have something to turn off.
  if (o.noLinkCheck && !(o.check && o.outDirSet)) parsed.refusal = "option --no-link-check needs -n and -o DIR";
  return parsed;
}
