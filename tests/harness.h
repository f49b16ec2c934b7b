// Runs a program the way a user would, in a throwaway tree: fork and exec
// with exactly the environment given, in a chosen working directory, with
// standard output on a pipe, a pseudo-terminal or a pipe nobody reads, as
// the test's own user or an unprivileged one, and hands back both streams,
// the exit status and any signal. TempTree builds the trees and takes a
// byte-exact snapshot of everything in them. A tree case is one end-to-end
// run as data (the tree, the arguments, what must be printed and written),
// so that a behaviour's cases are a table run by one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace harness {

enum class Output {
  pipe,        // captured through a pipe
  terminal,    // captured through a pseudo-terminal in raw mode (no "\n" translation)
  closedPipe,  // a pipe whose reading end is closed before the program starts
  closed,      // no descriptor at all
  deviceFull,  // /dev/full: every write fails with "no space left on device"
};

// A user and group to run the program as.
struct User {
  uid_t uid;
  gid_t gid;
};

// Who the permission-bit cases run as when the suite runs as root, which
// ignores permission bits: the conventional "nobody".
inline constexpr User unprivilegedUser = {65534, 65534};

struct RunOptions {
  std::vector<std::string> args;
  // The whole environment of the program; nothing else is inherited.
  std::vector<std::string> env = {"TZ=UTC0"};
  Output out = Output::pipe;
  Output err = Output::pipe;
  // Standard error goes to standard output's pipe, so the bytes show the
  // order in which the program wrote to the two streams.
  bool mergeErrIntoOut = false;
  // Start the program with the broken-pipe signal ignored, as some shells do.
  bool ignoreSigpipe = false;
  // A directory (relative to the working directory) to bind read-only in a
  // mount namespace of the program's own. Needs the right to make one; when
  // that is missing the result has setupFailed set.
  std::string readOnlyDirectory;
  // Run as this user, without supplementary groups (needs the right to
  // switch users, else setupFailed). The program is opened and the working
  // directory entered before the switch, so only the tree itself needs to
  // be open to that user.
  std::optional<User> user;
  int timeoutSeconds = 60;
};

struct RunResult {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 unless the program exited by itself
  int signal = 0;       // the signal that ended it, or 0
  bool timedOut = false;
  bool setupFailed = false;
  std::string setupError;
};

RunResult run(const std::string& program, const std::string& cwd, const RunOptions& options);

// Runs body in a child process with standard output and error captured as
// options say (args, env, readOnlyDirectory and user play no part); the
// child ends with status 0 when body returns. For functions that end the
// process.
RunResult runFunction(const std::function<void()>& body, const RunOptions& options = {});

// The tessel built with the tests; a run as another user starts the copy
// that tesselForAnyUser makes.
RunResult runTessel(const std::string& cwd, const RunOptions& options = {});

// Whether the tests and tessel run under AddressSanitizer, whose shadow
// memory and quarantine make resident sizes and peaks say little of what
// the program holds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool underAddressSanitizer = true;
#else
inline constexpr bool underAddressSanitizer = false;
#endif
#else
inline constexpr bool underAddressSanitizer = false;
#endif

// Whether they run under ThreadSanitizer, whose shadow memory is several
// times the memory the program touches, and which runs it several times
// slower.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool underThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool underThreadSanitizer = true;
#else
inline constexpr bool underThreadSanitizer = false;
#endif
#else
inline constexpr bool underThreadSanitizer = false;
#endif

// Both sanitizers reserve terabytes of address space when a process
// starts, far more than the limits some cases set: under either, tessel
// cannot start under such a limit at all.
inline constexpr bool sanitizerReservesAddressSpace = underAddressSanitizer || underThreadSanitizer;

// The tessel built with the tests, copied once per test process into a
// fresh folder that every user may enter, so that a run as another user can
// start it wherever the build folder is (a checkout in a folder only root
// may enter, a binary built under umask 077). The copy and its folder are
// removed when the test process ends. Call it before forking.
const std::string& tesselForAnyUser();

// fork() for the tests. Every standard I/O stream is flushed first, so that
// text the test printed is never written a second time by a child that
// prints; in the child every signal has its default effect and none is
// blocked, whatever the suite was started with (a shell starts a background
// job with SIGINT ignored, nohup ignores SIGHUP, and tessel keeps a signal
// that it finds ignored ignored). Returns what fork returns.
pid_t forkChild();

// The start-up line's shape: "YYYY/MM/DD HH:MM:SS tessel\n".
bool isStartUpLine(std::string_view line);

// err without its leading start-up line; "<no start-up line>" and err when
// it does not begin with one.
std::string afterStartUpLine(const std::string& err);

// Printable form of bytes for failure messages: escapes control bytes.
std::string visible(std::string_view bytes);

// ---- trees as data -----------------------------------------------------------------

// One entry of a tree to build. Entries are made in order, so a later one
// may change the permission bits of an earlier one (a folder made
// unwritable after its files are in it).
struct Entry {
  enum class Kind { file, folder, symbolicLink, hardLink, fifo, socket, permissions };
  Kind kind;
  std::string path;
  std::string bytes;  // a file's content, a link's target or the name a hard link shares
  unsigned bits = 0;  // permission bits, for Kind::permissions
};

using Tree = std::vector<Entry>;

// Short names for tables of trees: `using namespace harness::entries;`.
namespace entries {
Entry file(std::string path, std::string content);
Entry folder(std::string path);
Entry symbolicLink(std::string path, std::string target);
Entry hardLink(std::string path, std::string existing);
Entry fifo(std::string path);
Entry unixSocket(std::string path);
Entry permissions(std::string path, unsigned bits);
}  // namespace entries

// count pages in three folders (f0/p100.html, f1/p101.html, ...), each
// with the plain include parts/head.inc and the Markdown include parts/a.md.
Tree manyPages(int count);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the tree goes out of scope. Relative paths are taken from its root.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const;

  // Writes a file, making the folders on its way.
  void file(std::string_view relative, std::string_view content) const;
  void dir(std::string_view relative) const;
  void link(std::string_view relative, std::string_view target) const;
  void fifo(std::string_view relative) const;
  void socket(std::string_view relative) const;
  std::string read(std::string_view relative) const;
  bool exists(std::string_view relative) const;

  // Every entry below the root by relative path: "file:" and the bytes,
  // "dir", "link:" and the target, "fifo", "socket" or "other".
  std::map<std::string, std::string> snapshot() const;

  // Makes the entries of a tree given as data, in order (see Entry).
  void build(const Tree& tree) const;

  // Makes the root and everything below it (links themselves, not their
  // targets) belong to user. Returns what failed, or "" when it worked.
  std::string giveTo(User user) const;

  // Sets the access and modification times of every entry below the root
  // (links themselves) to a fixed moment long past, so that a later write
  // shows in the times even within one tick of the file system's clock.
  void backdate() const;

 private:
  std::string root_;
};

// ---- checks shared by the end-to-end tests ------------------------------------

using Files = std::map<std::string, std::string>;

// The run finished by itself with this status, these bytes on standard
// output, and these on standard error after the start-up line.
void expectRun(const RunResult& r, const std::string& out, const std::string& errAfterStartUp, int status);

// The tree after the run is the tree before it plus (or with replaced)
// exactly these entries.
void expectTree(const TempTree& tree, Files before, const Files& written);

// An entry's own information (a link is not followed); a failure fails the test.
struct stat statOf(const TempTree& tree, const std::string& relative);

// A modification time in nanoseconds since the epoch.
int64_t mtimeNs(const struct stat& info);

// The summary line of a build: pages built (and, when any, how many of them
// came out as DIR held them), outputs up to date, files copied, removed.
std::string buildSummary(size_t built, size_t upToDate, size_t copied, size_t removed, size_t unchanged = 0);

// The copy of a candidate path: component 0, "OUT.", component 1.
std::string copyPath(const std::string& candidate);

// Standard output of a run that expands these candidates in this order: each
// one's path, then the (plain, since output is a pipe) path of its copy.
std::string expandedLines(const std::vector<std::string>& candidates);

// ---- one run as data -------------------------------------------------------------

// Every member has an initializer, so that a row names only the fields it
// needs (with designated initializers) and the compiler says nothing of the
// rest.
struct TreeCase {
  // The row in prose; its test name is made of its words.
  std::string what{};
  Tree tree{};
  std::vector<std::string> args{};
  std::string out{};
  // Standard error after the start-up line, or all of it where the run has
  // none (startUpLine false: the command line was refused before it).
  std::string err{};
  int status = 0;
  // The entries that are new or replaced after the run; everything else
  // must be as built.
  Files written{};
  bool startUpLine = true;
  // Permission bits decide the row: when the suite runs as root, the tree is
  // given to unprivilegedUser and the program runs as that user.
  bool permissionBits = false;
  // Permission bits that entries have after the run, by relative path.
  std::map<std::string, unsigned> modes{};
};

// Builds the tree in a fresh TempTree, runs tessel there and checks
// everything the case gives. Skips, with the reason, only when a
// permission-bit case cannot switch to the unprivileged user.
void runTreeCase(const TreeCase& c);

// For a table of tree cases run as one parameterized test per row:
//   class Guards : public harness::TreeCases {};
//   TEST_P(Guards, Sentence) { harness::runTreeCase(GetParam()); }
//   INSTANTIATE_TEST_SUITE_P(, Guards, testing::ValuesIn(rows), harness::treeCaseName);
class TreeCases : public testing::TestWithParam<TreeCase> {};

// The row's words, each with its first letter raised, letters and digits
// only: "a dangling link" gives ADanglingLink, "a candidate's path"
// ACandidatesPath.
std::string testName(std::string_view what);
std::string treeCaseName(const testing::TestParamInfo<TreeCase>& info);

// A failing row is shown by its prose, not as a dump of its bytes.
void PrintTo(const TreeCase& c, std::ostream* os);

// ---- writes seen by the kernel --------------------------------------------------------

// Watches every folder of a tree (inotify) for entries created, written,
// opened for writing and closed, changed in their attributes, moved or
// removed; a source opened for writing and closed unchanged still shows.
class WriteWatch {
 public:
  explicit WriteWatch(const TempTree& tree);
  ~WriteWatch();
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  // Every entry changed since the watch began, by relative path. Ends the watch.
  std::set<std::string> changed();

 private:
  void watchFolder(const std::string& root, const std::string& relative);
  int fd_ = -1;
  std::map<int, std::string> folders_;  // watch descriptor to folder, relative to the root
};

// The modification and change times of an entry, in nanoseconds.
struct Stamp {
  long long mtime = 0;
  long long ctime = 0;
  bool operator==(const Stamp&) const = default;
};

// The times of every entry but the folders, whose times change whenever a
// copy is created in them.
std::map<std::string, Stamp> stamps(const TempTree& tree);

}  // namespace harness
