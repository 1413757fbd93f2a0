#include "platform/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace velmora::platform {

namespace {

std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}

[[noreturn]] void DieOfBrokenPipe() {
  // The reader of our console stream is gone: end the way a default SIGPIPE would, even when
  // we were started with it ignored (or ignore it ourselves for the sake of the sockets).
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

}  // namespace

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
  WriteAll(STDOUT_FILENO, line);
}

void WriteStderr(std::string_view bytes) { WriteAll(STDERR_FILENO, bytes); }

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
  ::_exit(1);
}

}  // namespace velmora::platform
