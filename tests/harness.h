// Runs a program the way a user would, in a throwaway tree: fork and exec
// with exactly the environment given, in a chosen working directory, with
// standard output on a pipe, a pseudo-terminal or a pipe nobody reads, and
// hands back both streams, the exit status and any signal. TempTree builds
// the trees and takes a byte-exact snapshot of everything in them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

enum class Output {
  pipe,        // captured through a pipe
  terminal,    // captured through a pseudo-terminal in raw mode (no "\n" translation)
  closedPipe,  // a pipe whose reading end is closed before the program starts
  closed,      // no descriptor at all
  deviceFull,  // /dev/full: every write fails with "no space left on device"
};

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
// options say (args, env and readOnlyDirectory play no part); the child ends
// with status 0 when body returns. For functions that end the process.
RunResult runFunction(const std::function<void()>& body, const RunOptions& options = {});

// The tessel built with the tests.
RunResult runTessel(const std::string& cwd, const RunOptions& options = {});

// The start-up line's shape: "YYYY/MM/DD HH:MM:SS tessel\n".
bool isStartUpLine(std::string_view line);

// err without its leading start-up line; "<no start-up line>" and err when
// it does not begin with one.
std::string afterStartUpLine(const std::string& err);

// Printable form of bytes for failure messages: escapes control bytes.
std::string visible(std::string_view bytes);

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

// The copy of a candidate path: component 0, "OUT.", component 1.
std::string copyPath(const std::string& candidate);

// Standard output of a run that expands these candidates in this order: each
// one's path, then the (plain, since output is a pipe) path of its copy.
std::string expandedLines(const std::vector<std::string>& candidates);

}  // namespace harness
