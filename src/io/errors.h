// The fatal-error rule: a failure is never handed back to a caller. It goes
// to check, which writes "panic: " and the error's text on standard error,
// then any diagnostic lines, and ends the process with exit status 2.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct Error {
  std::string text;     // the fatal line without "panic: " and "\n"
  std::string details;  // further lines for standard error, each ending in "\n"
  int errnum = 0;       // the system's error number, when there is one
};

// With no error returns at once; with one applies the fatal-error rule.
void check(const std::optional<Error>& e);

// The fatal-error rule itself.
[[noreturn]] void panic(const Error& e);

// The fatal line and its diagnostics, without ending the run: for a run
// that goes on after a failure and ends with status 2 later.
void reportError(const Error& e);

// The bytes reportError writes: "panic: ", the text, a line feed, the
// diagnostic lines.
std::string errorReport(const Error& e);

// The system's description of an error number with its first letter lowered:
// "No such file or directory" becomes "no such file or directory".
std::string systemDescription(int errnum);

// A failed file operation: the operation word ("open", "read", "write" or
// "close"), a blank, the path, ": " and the system's description.
Error fileError(std::string_view operation, std::string_view path, int errnum);
