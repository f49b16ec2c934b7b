// libmicrohttpd, loaded when a preview server starts instead of when tessel
// starts: linked in, the library and the TLS libraries it is built against
// would be loaded by every run, which on a small site more than triples the
// start-up time of a run that serves nothing (a static executable, which
// cannot load a library, is given up for this: see CMakeLists.txt). In: nothing; out: the
// library's calls that the server makes, as a table of pointers, or why the
// library could not be loaded.
#pragma once

#include <string>
#include <variant>

#include <microhttpd.h>

struct MhdCalls {
  decltype(&MHD_start_daemon) startDaemon;
  decltype(&MHD_stop_daemon) stopDaemon;
  decltype(&MHD_queue_response) queueResponse;
  decltype(&MHD_destroy_response) destroyResponse;
  decltype(&MHD_create_response_from_buffer) responseFromBuffer;
  decltype(&MHD_create_response_from_fd_at_offset64) responseFromFile;
  decltype(&MHD_create_response_from_callback) responseFromCallback;
  decltype(&MHD_add_response_header) addHeader;
  decltype(&MHD_lookup_connection_value) lookupValue;
  decltype(&MHD_suspend_connection) suspendConnection;
  decltype(&MHD_resume_connection) resumeConnection;
  decltype(&MHD_get_connection_info) connectionInfo;
};

// The calls of the library found when tessel was built (its shared
// object's name), or the loader's reason.
std::variant<MhdCalls, std::string> loadMhd();
