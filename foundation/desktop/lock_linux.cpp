// Linux form of the instance lock: an exclusive, non-blocking flock on
// "<state>/<role>.lock", held by the open descriptor for the life of the
// process. The kernel releases it on any exit, like a named mutex, and two
// spellings of one directory meet on the same inode, so paths need no folding.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "core/http/client.h"
#include "core/json/json.h"
#include "core/modules/configfile/configfile.h"
#include "foundation/desktop/lock.h"

namespace ostrel::desktop {

namespace {

std::string endpointFile(const std::string& stateDir, std::string_view role) {
  return stateDir + "/" + std::string(role) + "-endpoint.json";
}

// Asks the instance named by the endpoint file to show its window. Every
// failure is ignored: the caller ends with "already running" regardless.
void signalRunning(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  auto e = decodeEndpoint(ss.str());
  if (!e || !e->url.starts_with("http://127.0.0.1:")) return;
  http::Client client(http::ClientOptions{std::chrono::seconds(3), 1 << 20});
  http::OutgoingRequest req;
  req.method = "POST";
  req.url = e->url + "/api/local/show";
  req.headers.set("X-Ostrel-Token", e->token);
  req.hasBody = true;
  (void)client.send(Context::background(), req);
}

}  // namespace

std::string encodeEndpoint(const Endpoint& e) {
  json::Value v = json::Value::object();
  v["url"] = e.url;
  v["token"] = e.token;
  return json::dump(v);
}

Result<Endpoint> decodeEndpoint(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("endpoint: not a JSON object");
  // Members of the wrong type fail like a strict typed decode would.
  for (const char* key : {"url", "token"}) {
    auto it = v->find(key);
    if (it != v->end() && !it->is_string() && !it->is_null()) return fail(strf("endpoint: %s is not a string", key));
  }
  return Endpoint{json::getString(*v, "url"), json::getString(*v, "token")};
}

Result<std::unique_ptr<Lock>> Acquire(const std::string& stateDir, std::string_view role) {
  std::string lockFile = stateDir + "/" + std::string(role) + ".lock";
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error(strf("open %s", lockFile.c_str()), Error::fromErrno(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      signalRunning(endpointFile(stateDir, role));
      return fail(Error::of(Errc::alreadyRunning, kAlreadyRunning));
    }
    return fail(Error(strf("lock %s", lockFile.c_str()), Error::fromErrno(err)));
  }
  return std::unique_ptr<Lock>(new Lock(fd, endpointFile(stateDir, role)));
}

Result<> Lock::Publish(const std::string& url, const std::string& token) {
  return configfile::Write(path_, encodeEndpoint({url, token}), 0600);
}

void Lock::Close() {
  if (handle_ < 0) return;
  ::unlink(path_.c_str());
  ::close(handle_);
  handle_ = -1;
}

Lock::~Lock() { Close(); }

}  // namespace ostrel::desktop
