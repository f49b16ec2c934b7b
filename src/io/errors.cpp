// The one way the run ends on failure. Nothing is rolled back and nothing is
// flushed: console writes are unbuffered, so everything printed before the
// fatal line has already reached its stream, and _exit skips every handler
// that could write or touch files afterwards.
#include "io/errors.h"

#include <cstring>
#include <new>

#include <unistd.h>

#include "console/console.h"

void check(const std::optional<Error>& e) {
  if (e) panic(*e);
}

void panic(const Error& e) {
  reportError(e);
  _exit(2);
}

void reportError(const Error& e) {
  // One write keeps the fatal line whole when other output shares the
  // stream; where memory has run out, the pieces go one by one instead.
  try {
    writeConsole(2, errorReport(e));
  } catch (const std::bad_alloc&) {
    writeConsole(2, "panic: ");
    writeConsole(2, e.text);
    writeConsole(2, "\n");
    writeConsole(2, e.details);
  }
}

std::string errorReport(const Error& e) {
  std::string message;
  message.reserve(e.text.size() + e.details.size() + 8);
  message += "panic: ";
  message += e.text;
  message += '\n';
  message += e.details;
  return message;
}

std::string systemDescription(int errnum) {
  // The program never sets a locale, so these are the C locale's texts.
  std::string description = std::strerror(errnum);
  if (!description.empty() && description[0] >= 'A' && description[0] <= 'Z')
    description[0] = static_cast<char>(description[0] - 'A' + 'a');
  return description;
}

Error fileError(std::string_view operation, std::string_view path, int errnum) {
  Error e;
  e.text.reserve(operation.size() + path.size() + 40);
  e.text += operation;
  e.text += ' ';
  e.text += path;
  e.text += ": ";
  e.text += systemDescription(errnum);
  e.errnum = errnum;
  return e;
}
