// libmicrohttpd runs the connections: a few threads, each with its own
// epoll set, so an open connection costs a descriptor and a small memory
// pool rather than a thread, and a client that never reads only leaves its
// own socket unwritable. Everything the library calls back into is here:
// the request handler, which judges the path (requestpath.h) before any
// file is opened and answers from one descriptor; and the event streams,
// whose reader composes what its page is due from the server's latest
// generations and suspends the connection once nothing is. One mutex
// guards the live-reload state and the set of suspended streams; rebuilds
// are rare, so it is never contended for long.
#include "serve/server.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/files.h"
#include "serve/address.h"
#include "serve/livereload.h"
#include "serve/mhd.h"
#include "serve/mime.h"
#include "serve/validators.h"

namespace {

// A connection's memory: its request's headers and the buffer its answer is
// sent through. Sixteen KiB holds a browser's request with a fair load of
// cookies; ten thousand open streams then cost at most about 160 MiB.
constexpr size_t connectionMemory = 16 * 1024;
constexpr unsigned maxConnections = 16384;
constexpr unsigned threadCount = 4;
// An idle keep-alive connection, or a client that stopped reading, is
// closed after this long; a suspended stream does not count as idle.
constexpr unsigned idleSeconds = 60;
// Streams get a comment this often, so that one whose page was closed
// without a word is found out and closed.
constexpr auto pingInterval = std::chrono::seconds(15);
// A page larger than this is sent as it is, without the script.
constexpr uint64_t largestScriptedPage = 16 * 1024 * 1024;

const std::string retryText = "retry: 500\n\n";
const std::string pingText = ": ping\n\n";

struct Stream;

std::string hex(uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return out;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

struct PreviewServer::State {
  MhdCalls mhd{};
  ServeConfig config;
  std::string rootReal;
  uint16_t port = 0;
  MHD_Daemon* daemon = nullptr;
  // A hash of the script's text, so a page's validator changes with it.
  std::string scriptTag;

  std::mutex mutex;
  uint64_t generation = 1;  // moves on with every word from the watch loop
  uint64_t reloadGeneration = 0;
  uint64_t stylesGeneration = 0;
  uint64_t statusGeneration = 0;
  uint64_t pingGeneration = 0;
  int64_t changedAt = 0;  // when generation last moved: pages are that new at least
  bool lastBuildFailed = false;
  bool anyBuildSucceeded = false;
  std::string failureReport;
  std::shared_ptr<const std::string> statusEvent;
  std::unordered_set<Stream*> suspended;
  bool stopping = false;

  std::condition_variable tick;
  std::thread ticker;

  void advance() {
    ++generation;
    changedAt = nowSeconds();
  }
  // Takes every suspended stream out of the set, under the mutex; the
  // caller resumes them once it has let the mutex go (resume), since the
  // library takes a lock of its own there, under which it may call back
  // into freeStream. A suspended stream stays valid until it is resumed,
  // and only the caller that took it resumes it.
  std::vector<Stream*> takeSuspended();
  void resume(const std::vector<Stream*>& streams) const;
};

namespace {

// One open event stream. Its bytes still to send are at most three shared
// texts, so a stream whose client does not read holds no more than that.
struct Stream {
  PreviewServer::State* state = nullptr;
  MHD_Connection* connection = nullptr;
  uint64_t seen = 0;  // the generation this page has caught up with
  uint64_t statusSeen = 0;
  uint64_t pingSeen = 0;
  bool greeted = false;
  bool suspended = false;
  std::shared_ptr<const std::string> pieces[3];
  size_t pieceCount = 0;
  size_t piece = 0;
  size_t offset = 0;
};

std::shared_ptr<const std::string> shared(std::string_view text) { return std::make_shared<const std::string>(text); }

// What the stream is due, from the server's generations; false when nothing.
bool compose(Stream& s) {
  PreviewServer::State& st = *s.state;
  s.pieceCount = s.piece = s.offset = 0;
  static const std::shared_ptr<const std::string> retry = shared(retryText);
  static const std::shared_ptr<const std::string> ping = shared(pingText);
  static const std::shared_ptr<const std::string> reload = shared(eventText(reloadEvent, ""));
  static const std::shared_ptr<const std::string> styles = shared(eventText(stylesEvent, ""));
  if (!s.greeted) {
    s.pieces[s.pieceCount++] = retry;
    s.greeted = true;
  }
  if (s.statusSeen < st.statusGeneration || s.pieceCount > 0) {
    s.pieces[s.pieceCount++] = st.statusEvent;
    s.statusSeen = st.statusGeneration;
  }
  if (st.reloadGeneration > s.seen) s.pieces[s.pieceCount++] = reload;
  else if (st.stylesGeneration > s.seen) s.pieces[s.pieceCount++] = styles;
  s.seen = st.generation;
  if (s.pieceCount == 0 && s.pingSeen < st.pingGeneration) s.pieces[s.pieceCount++] = ping;
  s.pingSeen = st.pingGeneration;
  return s.pieceCount > 0;
}

// Whether the page at the other end has gone: a page's stream sends nothing
// after its request, so a hang-up is all its socket can have to say. A
// suspended connection is out of the event loop and would not notice.
bool peerGone(const MhdCalls& mhd, MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = mhd.connectionInfo(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return false;
  pollfd p{info->connect_fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

ssize_t readStream(void* cls, uint64_t, char* buffer, size_t max) {
  Stream& s = *static_cast<Stream*>(cls);
  PreviewServer::State& st = *s.state;
  const MhdCalls& mhd = st.mhd;
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.stopping || peerGone(st.mhd, s.connection)) return MHD_CONTENT_READER_END_OF_STREAM;
  while (s.piece < s.pieceCount && s.offset == s.pieces[s.piece]->size()) {
    s.pieces[s.piece].reset();
    ++s.piece;
    s.offset = 0;
  }
  if (s.piece == s.pieceCount && !compose(s)) {
    s.suspended = true;
    st.suspended.insert(&s);
    mhd.suspendConnection(s.connection);
    return 0;
  }
  const std::string& text = *s.pieces[s.piece];
  size_t n = std::min(max, text.size() - s.offset);
  std::memcpy(buffer, text.data() + s.offset, n);
  s.offset += n;
  return static_cast<ssize_t>(n);
}

void freeStream(void* cls) {
  Stream* s = static_cast<Stream*>(cls);
  {
    std::lock_guard<std::mutex> lock(s->state->mutex);
    s->state->suspended.erase(s);
  }
  delete s;
}

MHD_Result queue(const MhdCalls& mhd, MHD_Connection* connection, unsigned status, MHD_Response* response) {
  if (response == nullptr) return MHD_NO;
  MHD_Result result = mhd.queueResponse(connection, status, response);
  mhd.destroyResponse(response);
  return result;
}

MHD_Response* textResponse(const MhdCalls& mhd, std::string_view body, std::string_view type) {
  MHD_Response* r =
      mhd.responseFromBuffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return nullptr;
  mhd.addHeader(r, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type).c_str());
  mhd.addHeader(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  return r;
}

bool header(const MhdCalls& mhd, MHD_Connection* connection, const char* name, std::string& value) {
  const char* found = mhd.lookupValue(connection, MHD_HEADER_KIND, name);
  if (found == nullptr) return false;
  value = found;
  return true;
}

// The path is kept encoded: every step of decoding and judging it is ours.
size_t keepEncoded(void*, MHD_Connection*, char* text) { return std::strlen(text); }

bool inside(const std::string& real, const std::string& root, std::string& relative) {
  if (real == root) {
    relative.clear();
    return true;
  }
  if (root == "/") {
    relative = real.substr(1);
    return true;
  }
  if (real.size() <= root.size() || real.compare(0, root.size(), root) != 0 || real[root.size()] != '/') return false;
  relative = real.substr(root.size() + 1);
  return true;
}

// Opens what path names, if its real place is inside the served folder and
// the rules serve it there too; -1 otherwise.
int openServed(const PreviewServer::State& st, const std::string& path, struct stat& info) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return -1;
  std::string real = resolved;
  std::free(resolved);
  std::string relative;
  if (!inside(real, st.rootReal, relative)) return -1;
  if (!relative.empty() && !mayServe(relative, st.config.rules)) return -1;
  // O_NONBLOCK: a pipe in the folder must not hang the thread that opens it.
  int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

bool readWhole(int fd, uint64_t size, std::string& out) {
  out.resize(size);
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  out.resize(done);  // a file cut short while read is sent as read
  return true;
}

std::string percentEncodedPath(std::string_view relative) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : relative) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

struct Snapshot {
  uint64_t generation;
  int64_t changedAt;
  bool errorPages;
  std::string report;
};

Snapshot snapshotOf(PreviewServer::State& st, bool withReport) {
  std::lock_guard<std::mutex> lock(st.mutex);
  return {st.generation, st.changedAt, st.lastBuildFailed && !st.anyBuildSucceeded,
          withReport ? st.failureReport : std::string()};
}

MHD_Result notFound(PreviewServer::State& st, MHD_Connection* connection) {
  const MhdCalls& mhd = st.mhd;
  Snapshot now = snapshotOf(st, false);
  std::string page = withScript(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Not found</title>\n</head>\n"
      "<body>\n<h1>Not found</h1>\n<p>The site has no page here.</p>\n</body>\n</html>\n",
      liveReloadScript(now.generation, false));
  return queue(mhd, connection, MHD_HTTP_NOT_FOUND, textResponse(mhd, page, "text/html; charset=utf-8"));
}

MHD_Result openStream(PreviewServer::State& st, MHD_Connection* connection) {
  const MhdCalls& mhd = st.mhd;
  auto* s = new Stream;
  s->state = &st;
  s->connection = connection;
  const char* since = mhd.lookupValue(connection, MHD_GET_ARGUMENT_KIND, "since");
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.stopping) {
      delete s;
      return queue(mhd, connection, MHD_HTTP_SERVICE_UNAVAILABLE, textResponse(mhd, "stopping\n", "text/plain; charset=utf-8"));
    }
    uint64_t value = since == nullptr ? st.generation : std::strtoull(since, nullptr, 10);
    s->seen = std::min(value, st.generation);
    s->pingSeen = st.pingGeneration;
  }
  MHD_Response* r = mhd.responseFromCallback(MHD_SIZE_UNKNOWN, 1024, readStream, s, freeStream);
  if (r == nullptr) {
    delete s;
    return MHD_NO;
  }
  mhd.addHeader(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  mhd.addHeader(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  return queue(mhd, connection, MHD_HTTP_OK, r);
}

// The answer for an open file: 304, 206, 416 or 200, with the validators
// and, for a page, the script.
MHD_Result answerFile(PreviewServer::State& st, MHD_Connection* connection, int fd, const struct stat& info,
                      const std::string& name) {
  const MhdCalls& mhd = st.mhd;
  bool page = isHtmlName(name) && static_cast<uint64_t>(info.st_size) <= largestScriptedPage;
  int64_t mtimeNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  std::string etag = "\"" + hex(static_cast<uint64_t>(info.st_ino)) + "-" +
                     hex(static_cast<uint64_t>(info.st_size)) + "-" + hex(static_cast<uint64_t>(mtimeNs));
  int64_t lastModified = static_cast<int64_t>(info.st_mtim.tv_sec);
  std::string body;
  if (page) {
    Snapshot now = snapshotOf(st, false);
    // The answer is the file and the script: its validators cover both.
    etag += "-" + hex(now.generation) + "-" + st.scriptTag;
    lastModified = std::max(lastModified, now.changedAt);
    readWhole(fd, static_cast<uint64_t>(info.st_size), body);
    close(fd);
    fd = -1;
    body = withScript(body, liveReloadScript(now.generation, false));
  }
  etag += "\"";
  std::string lastModifiedText = httpDate(lastModified);
  uint64_t size = page ? body.size() : static_cast<uint64_t>(info.st_size);
  auto finish = [&](MHD_Response* r) {
    if (r == nullptr) return r;
    mhd.addHeader(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    mhd.addHeader(r, MHD_HTTP_HEADER_ETAG, etag.c_str());
    mhd.addHeader(r, MHD_HTTP_HEADER_LAST_MODIFIED, lastModifiedText.c_str());
    mhd.addHeader(r, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    return r;
  };
  auto emptyAnswer = [&](unsigned status, const std::string& contentRange) {
    if (fd >= 0) close(fd);
    MHD_Response* r = finish(mhd.responseFromBuffer(0, nullptr, MHD_RESPMEM_PERSISTENT));
    if (r != nullptr && !contentRange.empty()) mhd.addHeader(r, MHD_HTTP_HEADER_CONTENT_RANGE, contentRange.c_str());
    return queue(mhd, connection, status, r);
  };

  std::string value;
  if (header(mhd, connection, MHD_HTTP_HEADER_IF_NONE_MATCH, value)) {
    if (noneMatchHits(value, etag)) return emptyAnswer(MHD_HTTP_NOT_MODIFIED, "");
  } else if (header(mhd, connection, MHD_HTTP_HEADER_IF_MODIFIED_SINCE, value)) {
    std::optional<int64_t> since = parseHttpDate(value);
    if (since && lastModified <= *since) return emptyAnswer(MHD_HTTP_NOT_MODIFIED, "");
  }

  ByteRange range;
  std::string rangeValue;
  if (header(mhd, connection, MHD_HTTP_HEADER_RANGE, rangeValue)) {
    // If-Range: the part only of the version the client holds.
    std::string ifRange;
    bool sameVersion = !header(mhd, connection, MHD_HTTP_HEADER_IF_RANGE, ifRange) || ifRange == etag ||
                       parseHttpDate(ifRange) == std::optional<int64_t>(lastModified);
    if (sameVersion) range = parseRange(rangeValue, size);
  }
  if (range.kind == ByteRange::unsatisfiable) return emptyAnswer(MHD_HTTP_RANGE_NOT_SATISFIABLE, "bytes */" + std::to_string(size));
  uint64_t first = range.kind == ByteRange::part ? range.first : 0;
  uint64_t length = range.kind == ByteRange::part ? range.last - range.first + 1 : size;
  MHD_Response* r = nullptr;
  if (page || length == 0) {
    if (fd >= 0) close(fd);
    r = mhd.responseFromBuffer(length, body.data() + (page ? first : 0), MHD_RESPMEM_MUST_COPY);
  } else {
    // Sent from this descriptor alone (the library closes it): the file
    // renamed over meanwhile is another file, this one stays whole.
    r = mhd.responseFromFile(length, fd, first);
    if (r == nullptr) close(fd);
  }
  r = finish(r);
  if (r == nullptr) return MHD_NO;
  mhd.addHeader(r, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(contentTypeFor(name)).c_str());
  if (range.kind == ByteRange::part) {
    std::string contentRange =
        "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
    mhd.addHeader(r, MHD_HTTP_HEADER_CONTENT_RANGE, contentRange.c_str());
  }
  return queue(mhd, connection, range.kind == ByteRange::part ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, r);
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, size_t* uploadSize, void** requestState) {
  PreviewServer::State& st = *static_cast<PreviewServer::State*>(cls);
  const MhdCalls& mhd = st.mhd;
  // The first call comes with the headers; an answer queued then would
  // close the connection, since the body (if any) is still unread. The
  // answer goes with the last call, once the request is whole.
  if (*requestState == nullptr) {
    *requestState = connection;  // any mark will do
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;  // a body is read and dropped: no method answered here takes one
    return MHD_YES;
  }
  std::string_view verb = method;
  if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
    MHD_Response* r = textResponse(mhd, "method not allowed\n", "text/plain; charset=utf-8");
    if (r != nullptr) mhd.addHeader(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    return queue(mhd, connection, MHD_HTTP_METHOD_NOT_ALLOWED, r);
  }
  std::string_view rawPath = url;
  if (rawPath == eventsPath) return openStream(st, connection);
  std::optional<RequestTarget> target = parseRequestPath(rawPath);
  if (!target || (!target->relative.empty() && !mayServe(target->relative, st.config.rules)))
    return notFound(st, connection);
  std::string name = target->relative;
  bool pageLike = name.empty() || target->trailingSlash || isHtmlName(name) ||
                  name.find('.', name.rfind('/') + 1) == std::string::npos;
  if (pageLike) {
    Snapshot now = snapshotOf(st, true);
    if (now.errorPages)
      return queue(mhd, connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                   textResponse(mhd, buildErrorPage(now.report, now.generation), "text/html; charset=utf-8"));
  }
  struct stat info {};
  int fd = openServed(st, name.empty() ? st.rootReal : st.rootReal + "/" + name, info);
  if (fd < 0) return notFound(st, connection);
  if (S_ISDIR(info.st_mode)) {
    close(fd);
    if (!target->trailingSlash && !name.empty()) {
      // Relative links in the folder's page resolve against the folder only
      // when its address ends in a slash.
      MHD_Response* r = textResponse(mhd, "", "text/plain; charset=utf-8");
      if (r != nullptr) mhd.addHeader(r, MHD_HTTP_HEADER_LOCATION, (percentEncodedPath(name) + "/").c_str());
      return queue(mhd, connection, MHD_HTTP_MOVED_PERMANENTLY, r);
    }
    name = name.empty() ? "index.html" : name + "/index.html";
    fd = openServed(st, st.rootReal + "/" + name, info);
    if (fd < 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0) close(fd);
      return notFound(st, connection);
    }
  }
  return answerFile(st, connection, fd, info, name);
}

// The library's threads take no signal the program acts on: the watch loop
// reads those from its own descriptor, and a closed connection is an error
// of one write, never a broken-pipe signal.
class QuietThreads {
 public:
  QuietThreads() {
    sigset_t quiet;
    sigemptyset(&quiet);
    for (int signalNumber : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&quiet, signalNumber);
    pthread_sigmask(SIG_BLOCK, &quiet, &before_);
  }
  ~QuietThreads() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_{};
};

// As many descriptors as the system lets this process have: each open page
// holds one.
unsigned raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  rlim_t usable = limit.rlim_cur > 128 ? limit.rlim_cur - 64 : 64;
  return static_cast<unsigned>(std::min<rlim_t>(usable, maxConnections));
}

}  // namespace

std::vector<Stream*> PreviewServer::State::takeSuspended() {
  std::vector<Stream*> taken(suspended.begin(), suspended.end());
  for (Stream* stream : taken) stream->suspended = false;
  suspended.clear();
  return taken;
}

void PreviewServer::State::resume(const std::vector<Stream*>& streams) const {
  for (Stream* stream : streams) mhd.resumeConnection(stream->connection);
}

PreviewServer::PreviewServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

PreviewServer::~PreviewServer() { stop(); }

std::variant<std::unique_ptr<PreviewServer>, Error> PreviewServer::start(ServeConfig config) {
  auto st = std::make_unique<State>();
  std::variant<MhdCalls, std::string> library = loadMhd();
  if (std::holds_alternative<std::string>(library)) {
    close(config.listener);
    Error e;
    e.text = "serve: cannot load the HTTP library: " + std::get<std::string>(library);
    e.details = "hint: the preview server needs libmicrohttpd; on Debian: apt-get install libmicrohttpd12\n";
    return e;
  }
  st->mhd = std::get<MhdCalls>(library);
  char* real = realpath(config.root.c_str(), nullptr);
  if (real == nullptr) {
    Error e = fileError("serve", config.root, errno);
    close(config.listener);
    return e;
  }
  st->rootReal = real;
  std::free(real);
  st->config = std::move(config);
  st->port = boundPort(st->config.listener);
  st->scriptTag = hex(std::hash<std::string>()(liveReloadScript(0, false)) & 0xffffffffu);
  st->changedAt = nowSeconds();
  st->statusEvent = shared(eventText(goodEvent, ""));
  unsigned limit = raiseDescriptorLimit();
  {
    QuietThreads quiet;
    st->daemon = st->mhd.startDaemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, onRequest,
        st.get(), MHD_OPTION_LISTEN_SOCKET, st->config.listener, MHD_OPTION_THREAD_POOL_SIZE, threadCount,
        MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_CONNECTION_MEMORY_LIMIT, connectionMemory,
        MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds, MHD_OPTION_UNESCAPE_CALLBACK, keepEncoded, nullptr,
        MHD_OPTION_END);
    if (st->daemon != nullptr) {
      State* state = st.get();
      st->ticker = std::thread([state] {
        std::unique_lock<std::mutex> lock(state->mutex);
        while (!state->stopping) {
          if (state->tick.wait_for(lock, pingInterval) == std::cv_status::timeout && !state->stopping) {
            ++state->pingGeneration;
            std::vector<Stream*> due = state->takeSuspended();
            lock.unlock();
            state->resume(due);
            lock.lock();
          }
        }
      });
    }
  }
  if (st->daemon == nullptr) {
    close(st->config.listener);
    Error e;
    e.text = "serve: the HTTP server could not start";
    return e;
  }
  return std::unique_ptr<PreviewServer>(new PreviewServer(std::move(st)));
}

uint16_t PreviewServer::port() const { return state_->port; }

void PreviewServer::siteChanged(bool stylesOnly) {
  std::vector<Stream*> due;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->advance();
    (stylesOnly ? state_->stylesGeneration : state_->reloadGeneration) = state_->generation;
    due = state_->takeSuspended();
  }
  state_->resume(due);
}

void PreviewServer::buildFailed(std::string_view report) {
  std::vector<Stream*> due;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->advance();
    state_->lastBuildFailed = true;
    state_->failureReport = report;
    state_->statusGeneration = state_->generation;
    state_->statusEvent = shared(eventText(failedEvent, report));
    due = state_->takeSuspended();
  }
  state_->resume(due);
}

void PreviewServer::buildSucceeded() {
  std::vector<Stream*> due;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    bool wasFailing = state_->lastBuildFailed;
    state_->lastBuildFailed = false;
    state_->anyBuildSucceeded = true;
    if (!wasFailing) return;
    state_->advance();
    state_->failureReport.clear();
    state_->statusGeneration = state_->generation;
    state_->statusEvent = shared(eventText(goodEvent, ""));
    due = state_->takeSuspended();
  }
  state_->resume(due);
}

void PreviewServer::stop() {
  if (state_ == nullptr || state_->daemon == nullptr) return;
  std::vector<Stream*> due;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    due = state_->takeSuspended();
  }
  state_->resume(due);
  state_->tick.notify_all();
  if (state_->ticker.joinable()) state_->ticker.join();
  // The daemon closes the listening socket it was given as it stops. It is
  // not quiesced first: with a pool of threads on epoll, the library's
  // quiesce takes the socket out of each worker's set while the worker may
  // be doing the same, and a failure there ends the process ("Failed to
  // remove listen FD from epoll set").
  state_->mhd.stopDaemon(state_->daemon);
  state_->daemon = nullptr;
}
