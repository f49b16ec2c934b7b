// tesselFile: readPage and assembleCopy, with the fatal-error rule applied
// to the first failure and to running out of memory.
#include "expand/tesselfile.h"

#include <cerrno>
#include <new>

#include "expand/page.h"
#include "io/errors.h"
#include "io/files.h"

std::string tesselFile(std::string_view file, std::string_view candidate) {
  try {
    Page page;
    std::vector<IncludeFailure> failures = readPage(file, candidate, page);
    if (!failures.empty()) {
      printUnreadLine(failures.front());
      panic(failures.front().error);
    }
    return assembleCopy(page);
  } catch (const std::bad_alloc&) {
    // The page and its includes are gone with the stack by now.
    panic(fileError("expand", candidate, ENOMEM));
  }
}
