// Replacing a file whole, so that nothing is ever half-written: the new
// bytes go to a temporary beside the file, which is then renamed over it. A
// reader sees the old file or the new one, never a part of either; a failure
// or an interruption leaves the old file as it was and no temporary behind.
// The temporary's name begins with ".tessel-tmp.", which no walk takes for a
// page (a name beginning with "." is never a candidate or a folder to walk),
// and a leftover of a killed run is taken over by the next write of the
// same file.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "io/errors.h"

inline constexpr std::string_view temporaryPrefix = ".tessel-tmp.";

// Whether a name is one of the temporaries that replaceFile makes.
bool isTemporaryName(std::string_view name);

// The temporary that replaceFile uses for path: in the same folder, the
// prefix and path's own name (shortened to fit the name limit).
std::string temporaryPathFor(const std::string& path);

// Writes content to path's temporary and renames it over path (a symbolic
// link at path is replaced itself, not followed). The new file gets mode's
// permission bits exactly when given, otherwise 0644 less the umask. On
// failure the temporary is removed, path is untouched, and the error names
// path with the step that failed ("open", "write", "close", "rename").
std::optional<Error> replaceFile(const std::string& path, std::string_view content,
                                 std::optional<mode_t> mode = std::nullopt);

// What a temporary is given before its content, each only where set and
// different from what the temporary was made with.
struct TemporaryAttributes {
  std::optional<mode_t> mode;  // permission bits
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  // The bits the temporary is made with (less the umask): narrower ones
  // keep a private file's bytes private while they are written.
  mode_t created = 0644;
};

enum class TemporaryEnd {
  replaced,     // target holds content now
  noTemporary,  // the temporary could not be made or given its attributes
  failed,       // a write or the close failed
  notRenamed,   // written whole, but the rename over target failed
};

struct TemporaryOutcome {
  TemporaryEnd end = TemporaryEnd::replaced;
  std::optional<Error> error;  // set unless replaced
};

// A content made while it is written: fill hands each piece, in order, to
// the function it is given, which writes it at once, so a content of any
// size is never held whole. An error that fill hands back (the content
// could not be made) ends the write as a failed write would; pieces after
// a failed write are dropped unwritten.
using ContentFill = std::function<std::optional<Error>(const std::function<void(std::string_view)>& put)>;

// The fill of a content that is already whole. content must outlive it.
ContentFill fillWith(std::string_view content);

// The step under replaceFile: what fill makes goes into target's temporary,
// which gets attributes and is renamed over target (a link at target is
// replaced, not followed). However it ends, no temporary is left. Errors
// name errorPath, with the word of the step that failed ("open" for making
// the temporary or giving it its attributes, "write", "close", "rename"),
// so that a caller that falls back to another way of writing can tell the
// ends apart.
TemporaryOutcome writeThroughTemporaryWith(const std::string& target, const ContentFill& fill,
                                           const TemporaryAttributes& attributes, std::string_view errorPath);

// A temporary made and open for writing, not yet in place: for a write
// whose content is made on one thread and put in place on another, or only
// once it is known to differ from what stands there. While it exists it is
// registered, so that an interruption or the end of the run removes it.
struct OpenTemporary {
  std::string path;    // the temporary's own
  std::string target;  // the file it is to replace
  int fd = -1;
  int slot = -1;  // its registration, or -1
};

// How many temporaries can be registered at once: a run that writes on
// several threads keeps fewer than this in flight.
inline constexpr int temporarySlots = 256;

// Makes target's temporary and gives it attributes; errors as
// writeThroughTemporaryWith names them ("open").
std::optional<Error> openTemporary(const std::string& target, const TemporaryAttributes& attributes,
                                   std::string_view errorPath, OpenTemporary& temporary);

// Closes the temporary; a failed close ("close") removes it.
std::optional<Error> closeTemporary(OpenTemporary& temporary, std::string_view errorPath);

// Puts the closed temporary in the place of its target ("rename"); on
// failure it is removed and the target stays as it was.
std::optional<Error> renameTemporary(OpenTemporary& temporary, std::string_view errorPath);

// Closes and removes the temporary, wherever it stands.
void abandonTemporary(OpenTemporary& temporary);

// A content that writes itself to the open temporary: for a copy from
// another file, or for what must come after the bytes (a modification
// time). An error it hands back ends the write as a failed write would.
using DescriptorFill = std::function<std::optional<Error>(int fd)>;

// writeThroughTemporaryWith for a content that writes itself.
TemporaryOutcome writeThroughTemporaryTo(const std::string& target, const DescriptorFill& write,
                                         const TemporaryAttributes& attributes, std::string_view errorPath);

// replaceFile with the content made by fill, under the same rules.
std::optional<Error> replaceFileWith(const std::string& path, const ContentFill& fill,
                                     std::optional<mode_t> mode = std::nullopt);

// A file to be copied as it is, with the bits and times the copy gets.
struct CopySource {
  std::string path;
  uint32_t permissions = 0644;
  struct timespec atime {};
  struct timespec mtime {};
};

// Copies the rest of the file open as in to out: in the kernel where the
// file system can, by reads and writes where it cannot or the two files lie
// on different ones. 0 or the error number; readFailed tells a failed read
// of in from a failed write to out.
int copyContents(int in, int out, bool& readFailed);

// Replaces target with a copy of source: its bytes (in the kernel where the
// file system can), permission bits and modification time are all on the
// temporary before it is renamed into place, so a reader never sees the new
// bytes with the old time. sourceFailed tells a failure to open or read the
// source from one to write the copy. beforeRename, when given, sees the
// finished temporary (its descriptor) last; an error it hands back leaves
// target as it was.
std::optional<Error> replaceWithCopy(const CopySource& source, const std::string& target, bool& sourceFailed,
                                     const DescriptorFill& beforeRename = {});

// Puts the file at from in the place of to, atomically, and removes what
// stood at to. The same as rename(2) for every reader, but where the file
// system can swap two names the old file is swapped out and then unlinked
// instead of renamed over: ext4 starts writing a file's data out at once
// when it is renamed over another (so that a crash cannot leave an empty
// file), which made replacing ten thousand small copies ten times slower.
// Returns 0, or -1 with errno set as rename(2) sets it.
int renameInto(const char* from, const char* to);

// Whether a descriptor this high may be held for later: below half of the
// process's limit, so that holding such files never makes the run's own
// opens fail.
bool descriptorToSpare(int fd);

// A file made in folder without a name (O_TMPFILE), open for writing, with
// the bits a new file gets (mode less the umask); -1 where the file system
// cannot. Nothing of it shows until nameUnnamed gives it a name, and it
// vanishes with its descriptor: a run that ends first leaves nothing. The
// descriptor is never 0, 1 or 2, and -1 where it is not descriptorToSpare.
int openUnnamed(const std::string& folder, mode_t mode);

// Gives the unnamed file open as fd the name path, where nothing stands at
// path yet: one step, seen whole or not at all. 0, or the error number
// (EEXIST where something stands there now).
int nameUnnamed(int fd, const std::string& path);

// Gives the unnamed file open as fd the name of target's temporary, so that
// it can replace target as a temporary does: on success temporary holds
// fd (its own now) and is registered; errors are openTemporary's ("open"),
// and leave fd to the caller.
std::optional<Error> nameUnnamedAsTemporary(int fd, const std::string& target, std::string_view errorPath,
                                            OpenTemporary& temporary);

// Gives SIGINT, SIGTERM and SIGHUP to handler (with the sigaction flags
// given), except one that the process was started with ignored (as nohup
// starts it): that one stays ignored.
void catchStopSignals(void (*handler)(int), int flags);

// From now on SIGINT, SIGTERM and SIGHUP (but one that the process was
// started with ignored) are only noted, for a run that stops between two
// files of its own accord, once what it is writing is whole:
// notedStopSignal() gives the signal noted, or 0. A wait in an open or a
// read is ended by the signal (readFileOutcome then fails with
// "interrupted system call"), and a second signal ends the run at once.
void noteStopSignals();
int notedStopSignal();

// From now on SIGINT, SIGTERM and SIGHUP first remove the temporary being
// written, if any, then end the process as the signal would have. A signal
// that the process was started with ignored stays ignored.
void removeTemporaryOnInterrupt();


// Removes every temporary being written, by any thread, and lets no other be
// made: for a run that ends in the middle of a write some other way than by
// a signal.
void removePendingTemporary();

// Files and folders put in place ahead of their turn, by a run that makes
// them on several threads and shows them in order: until its turn comes,
// each is registered, and a take-back (the run ends before its turn: a
// failure, a stop signal, removePendingTemporary) removes it, so that the
// run leaves what it would have left on one thread.
inline constexpr int aheadSlots = 1024;

// A registration of a path about to be put in place ahead, or -1 where
// none is free, the path is too long, or a take-back has begun. Until it
// is settled, a take-back waits for it. round is that of the take-backs so
// far, for aheadStillPlaced.
int claimAhead(const std::string& path, bool folder, unsigned& round);
// The claimed path is in place now (placed), or was not put there after
// all: only a placed one is removed by a take-back.
void settleAhead(int slot, bool placed);
// Its turn has come: it stays whatever happens now.
void keepAhead(int slot);
// Whether a path placed in this round is still in place and registered:
// no take-back came since.
bool aheadStillPlaced(unsigned round);
// Removes everything placed ahead and not yet kept: the files, then the
// folders (the inner ones first); waits for placements under way and
// refuses new ones until allowAhead. Async-signal-safe.
void takeBackAhead();
// Lets paths be placed ahead again, after a take-back, unless the process
// is ending.
void allowAhead();

// Writes every byte to fd, going on after partial writes and interruptions.
// 0, or the error number of the write that failed (EIO for one that wrote
// nothing).
int writeAll(int fd, std::string_view bytes);
