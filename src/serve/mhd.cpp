// One dlopen and a dlsym per call; the library stays loaded for the rest of
// the process, as a linked one would.
#include "serve/mhd.h"

#include <dlfcn.h>

namespace {

// Function is deduced from the table field passed as to, so the untyped address takes that field's
// exact type. Only the first name not found is kept in missing; later failures leave it alone.
template <typename Function>
bool find(void* library, const char* name, Function& to, std::string& missing) {
  void* found = dlsym(library, name);
  if (found == nullptr && missing.empty()) missing = name;
  to = reinterpret_cast<Function>(found);
  return found != nullptr;
}

}  // namespace

std::variant<MhdCalls, std::string> loadMhd() {
  // RTLD_NOW binds the library's own undefined functions here, so one that cannot be bound fails
  // now rather than at a later call.
  void* library = dlopen(TESSEL_MHD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Reading dlerror clears it, so its one result is kept for both the test and the text.
    const char* why = dlerror();
    return std::string(why != nullptr ? why : TESSEL_MHD_LIBRARY);
  }
  MhdCalls c{};
  std::string missing;
  find(library, "MHD_start_daemon", c.startDaemon, missing);
  find(library, "MHD_stop_daemon", c.stopDaemon, missing);
  find(library, "MHD_queue_response", c.queueResponse, missing);
  find(library, "MHD_destroy_response", c.destroyResponse, missing);
  find(library, "MHD_create_response_from_buffer", c.responseFromBuffer, missing);
  find(library, "MHD_create_response_from_fd_at_offset64", c.responseFromFile, missing);
  find(library, "MHD_create_response_from_callback", c.responseFromCallback, missing);
  find(library, "MHD_add_response_header", c.addHeader, missing);
  find(library, "MHD_lookup_connection_value", c.lookupValue, missing);
  find(library, "MHD_suspend_connection", c.suspendConnection, missing);
  find(library, "MHD_resume_connection", c.resumeConnection, missing);
  find(library, "MHD_get_connection_info", c.connectionInfo, missing);
  // Every lookup has run by now, and a table with a null entry is not returned.
  if (!missing.empty()) return std::string(TESSEL_MHD_LIBRARY) + " has no " + missing;
  return c;
}
