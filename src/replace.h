// Replacing a file whole, so that nothing is ever half-written: the new
// bytes go to a temporary beside the file, which is then renamed over it. A
// reader sees the old file or the new one, never a part of either; a failure
// or an interruption leaves the old file as it was and no temporary behind.
// The temporary's name begins with ".tessel-tmp.", which no walk takes for a
// page (a name beginning with "." is never a candidate or a folder to walk),
// and a leftover of a killed run is taken over by the next write of the
// same file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "errors.h"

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

// The same replacement, the content produced while the temporary is open:
// fill hands each piece, in order, to the function it is given, which
// writes it at once, so a copy of any size is never held whole. After a
// failed write later pieces are dropped; the rules of replaceFile hold.
std::optional<Error> replaceFileWith(const std::string& path,
                                     const std::function<void(const std::function<void(std::string_view)>&)>& fill,
                                     std::optional<mode_t> mode = std::nullopt);

// From now on SIGINT, SIGTERM and SIGHUP first remove the temporary being
// written, if any, then end the process as the signal would have.
void removeTemporaryOnInterrupt();
