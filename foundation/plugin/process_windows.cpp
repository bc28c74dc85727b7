// Windows plugin processes: anonymous pipes as CRT descriptors (the form the
// launcher maps onto the child's standard handles), blocking reads and
// writes. A request task blocked on a pipe is released by ending the
// plugin's Job, which closes the plugin's side of both pipes, so stop() ends
// the Job before it waits for the task.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/errors/macros.h"
#include "core/platform/windows_text.h"
#include "foundation/plugin/process.h"

namespace ostrel::plugin {

namespace {

// Pipe buffers: a reply line is read in pieces anyway; this only bounds how
// much either side may write ahead.
constexpr unsigned kPipeBuffer = 64 * 1024;

HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

Result<> writeAll(int fd, std::string_view data) {
  HANDLE h = osHandle(fd);
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) return fail(platform::win::LastError());
    off += n;
  }
  return {};
}

void closeFd(int& fd) {
  if (fd >= 0) _close(fd);
  fd = -1;
}

struct Pipe {
  int r = -1;
  int w = -1;
  ~Pipe() {
    closeFd(r);
    closeFd(w);
  }
  Result<> make() {
    int p[2];
    // Not inheritable: the launcher passes the child exactly the ends it maps.
    if (_pipe(p, kPipeBuffer, _O_BINARY | _O_NOINHERIT) != 0) return fail(Error::fromErrno(errno));
    r = p[0];
    w = p[1];
    return {};
  }
};

}  // namespace

Result<> LineReader::fill() {
  DWORD n = 0;
  if (ReadFile(osHandle(fd_), buf_ + w_, static_cast<DWORD>(sizeof buf_ - w_), &n, nullptr)) {
    if (n == 0) {
      eof_ = true;
    } else {
      w_ += n;
    }
    return {};
  }
  DWORD err = GetLastError();
  // The writing side closed: every process holding it has ended.
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
    eof_ = true;
    return {};
  }
  return fail(platform::win::SystemError(err));
}

Result<std::unique_ptr<Process>> Process::launch(Program program, const ContainmentOptions& containment) {
  Pipe in, out;
  OSTREL_TRY(in.make());
  OSTREL_TRY(out.make());
  program.in = in.r;
  program.out = out.w;
  OSTREL_ASSIGN_OR_RETURN(auto contained, Containment::start(program, containment));
  std::unique_ptr<Process> p(new Process(std::move(contained), in.w, out.r, -1));
  in.w = out.r = -1;  // now owned by p; the child's ends close with the Pipes
  return p;
}

Result<std::unique_ptr<Process>> Process::start(const std::string& program, const std::string& dir,
                                                const ContainmentOptions& containment) {
  std::error_code ec;
  auto u8 = std::filesystem::absolute(std::filesystem::path(platform::win::Wide(program)), ec).u8string();
  if (ec) return fail(Error::system(ec));
  std::string abs(u8.begin(), u8.end());
  Program p;
  p.path = abs;
  p.dir = dir;
  return launch(std::move(p), containment);
}

Result<std::unique_ptr<Process>> Process::startImage(std::string_view image, const std::string& dir,
                                                     const ContainmentOptions& containment) {
  // The sealed copy is a private file that nobody can change; the system
  // runs the process from it, so it is kept until the process has ended.
  OSTREL_ASSIGN_OR_RETURN(auto exe, process::Image::Seal(image));
  Program p;
  p.image = &exe;
  p.dir = dir;
  OSTREL_ASSIGN_OR_RETURN(auto proc, launch(std::move(p), containment));
  proc->image_.emplace(std::move(exe));
  return proc;
}

Process::Process(std::unique_ptr<Containment> contained, int in, int out, int wake)
    : contained_(std::move(contained)),
      in_(in),
      out_(out),
      wake_(wake),
      reader_(std::make_unique<LineReader>(out, wake)) {}

Process::~Process() { stop(); }

void Process::request(std::string line, size_t limit, std::function<void(Result<std::string>)> done) {
  if (task_.joinable()) task_.join();
  task_ = std::thread([this, line = std::move(line), limit, done = std::move(done)] {
    if (auto ok = writeAll(in_, line); !ok) {
      done(fail(ok.error()));
      return;
    }
    done(readLine(*reader_, limit));
  });
}

void Process::stop(std::chrono::milliseconds grace) {
  if (stopped_) return;
  stopped_ = true;
  // Ending the Job first releases a task blocked on either pipe.
  contained_->end(grace);
  if (task_.joinable()) task_.join();
  closeFd(in_);
  reader_.reset();
  closeFd(out_);
  image_.reset();
}

}  // namespace ostrel::plugin
