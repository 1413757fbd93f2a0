#include "platform/log.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "base/utf16.h"
#else
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/broken_pipe.h"
#endif

#include <cstdio>
#include <mutex>

namespace velmora::platform {

namespace {

std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}

#ifdef _WIN32

// A console takes UTF-16 through WriteConsoleW, in pieces of at most this many characters.
constexpr std::size_t kConsoleChunkChars = 16000;

// One standard stream: its handle and console flag, settled at start, and the bytes of an
// incomplete UTF-8 sequence held back from the previous write, under the stream's own lock.
struct StdStream {
  explicit StdStream(DWORD which) : handle(::GetStdHandle(which)) {
    DWORD mode;
    console =
        handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
  }
  HANDLE handle;
  bool console;
  std::mutex mutex;
  std::string held;
};

StdStream& Stdout() {
  static StdStream s(STD_OUTPUT_HANDLE);
  return s;
}
StdStream& Stderr() {
  static StdStream s(STD_ERROR_HANDLE);
  return s;
}
// Both streams are looked at when the program starts, not at their first write.
[[maybe_unused]] const bool g_streams_settled = (Stdout(), Stderr(), true);

void WriteHandle(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (::WriteFile(handle, bytes.data(), size, &n, nullptr) == 0 || n == 0) return;
    bytes.remove_prefix(n);
  }
}

void WriteConsole(StdStream& s, std::string_view bytes) {
  std::string data = std::move(s.held);
  s.held.clear();
  data.append(bytes);
  std::u16string wide;
  wide.reserve(data.size());
  const std::size_t used = DecodeUtf8Prefix(data, &wide);
  s.held.assign(data, used, std::string::npos);
  std::u16string_view rest = wide;
  while (!rest.empty()) {
    const std::size_t n = ChunkUnits(rest, kConsoleChunkChars);
    std::u16string_view chunk = rest.substr(0, n);
    while (!chunk.empty()) {
      DWORD taken = 0;
      if (::WriteConsoleW(s.handle, chunk.data(), static_cast<DWORD>(chunk.size()), &taken,
                          nullptr) == 0 ||
          taken == 0) {
        return;  // the rest of this write is dropped
      }
      chunk.remove_prefix(std::min<std::size_t>(taken, chunk.size()));
    }
    rest.remove_prefix(n);
  }
}

void WriteStream(StdStream& s, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.console) {
    WriteConsole(s, bytes);
  } else {
    WriteHandle(s.handle, bytes);
  }
}

int64_t NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

void WriteLog(int64_t now, std::string_view message) {
  std::lock_guard<std::mutex> lock(LogMutex());
  WriteStream(Stderr(), LogLine(LocalZone().ToLocal(now), message));
}

#else

[[noreturn]] void DieOfBrokenPipe() {
  // The reader of our console stream is gone: end the way a default SIGPIPE would, even when
  // we were started with it ignored (or ignore it ourselves for the sake of the sockets).
  g_broken_pipe_ignored.store(false, std::memory_order_relaxed);
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGPIPE);
  ::_exit(2);
}

int64_t NowSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;  // tv_nsec is never negative, so this truncates towards the past
}

void WriteLog(int64_t now, std::string_view message) {
  std::lock_guard<std::mutex> lock(LogMutex());
  WriteAll(STDERR_FILENO, LogLine(LocalZone().ToLocal(now), message));
}

#endif

}  // namespace

#ifdef _WIN32

void WriteAll(int fd, std::string_view bytes) {
  if (fd == 1) return WriteStream(Stdout(), bytes);
  if (fd == 2) return WriteStream(Stderr(), bytes);
  const intptr_t handle = ::_get_osfhandle(fd);
  if (handle != -1) WriteHandle(reinterpret_cast<HANDLE>(handle), bytes);
}

#else

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) DieOfBrokenPipe();
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking stream handed to us by the parent: wait until it takes more.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;  // other write failures are not reported
  }
}

#endif

std::string LogLine(const CivilTime& t, std::string_view message) {
  char header[64];
  const int n =
      std::snprintf(header, sizeof header, "%04lld/%02d/%02d %02d:%02d:%02d ",
                    static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(header, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void PrintLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  WriteAll(1, line);
}

void WriteStderr(std::string_view bytes) { WriteAll(2, bytes); }

void LogPrint(std::string_view text) {
  const int64_t now = NowSeconds();
  std::string message;
  message.reserve(text.size() + 1);
  message.append(text);
  message.push_back('\n');
  WriteLog(now, message);
}

void LogMessage(std::string_view message) { WriteLog(NowSeconds(), message); }

void LogFatal(std::string_view message) {
  WriteLog(NowSeconds(), message);
  // No clean-up: other threads may still be running, so static destructors must not run.
#ifdef _WIN32
  ::ExitProcess(1);
#else
  ::_exit(1);
#endif
}

}  // namespace velmora::platform
