/*
 * Sets up the process's signal handling on Linux: some signals keep or get their default action,
 * SIGPIPE is ignored, others get a handler that does nothing, and crash-like signals print a dump
 * to standard error and exit with status 2. A dump writes the signal name, the stack of the thread
 * that received it and its registers, then asks each other thread in turn through SIGURG to print
 * its own stack. g_dumping lets only the first dump proceed, and g_stacks_done counts the threads
 * that have answered.
 */
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/posix/broken_pipe.h"
#include "platform/process.h"

namespace velmora::platform {

namespace {

// Everything below runs inside signal handlers: only async-signal-safe calls, no allocation.

void Put(const char* s, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void Put(const char* s) { Put(s, std::strlen(s)); }

// Digits are collected least significant first and copied back in reverse after "0x"; 255 gives
// "0xff", and the do loop still writes one digit for 0.
void PutHex(uint64_t v) {
  char buf[19] = "0x";
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  int k = 2;
  while (n > 0) buf[k++] = digits[--n];
  Put(buf, static_cast<size_t>(k));
}

// Twenty digits hold any 64-bit value.
void PutDec(uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char buf[20];
  int k = 0;
  while (n > 0) buf[k++] = digits[--n];
  Put(buf, static_cast<size_t>(k));
}

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

const char* SignalName(int sig) {
  switch (sig) {
    case SIGQUIT:
      return "SIGQUIT: quit";
    case SIGABRT:
      return "SIGABRT: abort";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGTRAP:
      return "SIGTRAP: trace trap";
    case SIGSYS:
      return "SIGSYS: bad system call";
#ifdef SIGSTKFLT
    case SIGSTKFLT:
      return "SIGSTKFLT: stack fault";
#endif
  }
  return "signal";
}

void PutStack(const char* title) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  Put("\nthread ");
  PutDec(static_cast<uint64_t>(Tid()));
  Put(title);
  Put(":\n");
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void PutRegisters(const ucontext_t* uc) {
  if (uc == nullptr) return;
  Put("\nregisters:\n");
#if defined(__x86_64__)
  static constexpr struct {
    const char* name;
    int reg;
  } kRegs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX},    {"rcx", REG_RCX},  {"rdx", REG_RDX},
               {"rdi", REG_RDI}, {"rsi", REG_RSI},    {"rbp", REG_RBP},  {"rsp", REG_RSP},
               {"r8", REG_R8},   {"r9", REG_R9},      {"r10", REG_R10},  {"r11", REG_R11},
               {"r12", REG_R12}, {"r13", REG_R13},    {"r14", REG_R14},  {"r15", REG_R15},
               {"rip", REG_RIP}, {"rflags", REG_EFL}, {"cs", REG_CSGSFS}};
#elif defined(__i386__)
  static constexpr struct {
    const char* name;
    int reg;
  } kRegs[] = {{"eax", REG_EAX}, {"ebx", REG_EBX},    {"ecx", REG_ECX}, {"edx", REG_EDX},
               {"edi", REG_EDI}, {"esi", REG_ESI},    {"ebp", REG_EBP}, {"esp", REG_ESP},
               {"eip", REG_EIP}, {"eflags", REG_EFL}, {"cs", REG_CS},   {"fs", REG_FS},
               {"gs", REG_GS}};
#endif
#if defined(__x86_64__) || defined(__i386__)
  for (const auto& r : kRegs) {
    Put(r.name);
    // Pads each name to eight columns; every name in the tables has at most six characters.
    Put("        ", 8 - std::strlen(r.name));
    PutHex(static_cast<uint64_t>(uc->uc_mcontext.gregs[r.reg]));
    Put("\n");
  }
#else
  Put("(not available on this processor)\n");
#endif
}

// Other threads print their own stacks when asked with SIGURG during a dump; the dumping
// thread asks them one at a time and waits a little for each.
std::atomic<int> g_dumping{0};
std::atomic<int> g_stacks_done{0};

// Prints only while a dump runs, and restores errno because it can interrupt any code.
void OnStackRequest(int) {
  if (g_dumping.load() == 0) return;
  const int saved = errno;
  PutStack("");
  g_stacks_done.fetch_add(1);
  errno = saved;
}

// Finds thread ids by reading /proc/self/task as raw getdents64 records, skipping names that are
// not numbers, such as "." and "..", and the dumping thread itself.
void DumpOtherThreads() {
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const pid_t self = Tid();
  const pid_t pid = ::getpid();
  alignas(8) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Entry*>(buf + off);
      off += e->reclen;
      pid_t tid = 0;
      // An empty name is not a number; any non-digit clears the flag, and the value accumulated so
      // far is then ignored.
      bool number = e->name[0] != '\0';
      for (const char* p = e->name; *p; ++p) {
        if (*p < '0' || *p > '9') number = false;
        tid = tid * 10 + (*p - '0');
      }
      if (!number || tid == self) continue;
      // The count read before signalling lets the wait below notice this thread's answer.
      const int before = g_stacks_done.load();
      if (::syscall(SYS_tgkill, pid, tid, SIGURG) != 0) continue;
      // Waits at most about 100 ms per thread in 1 ms steps, so a thread that cannot answer does
      // not hold up the dump.
      for (int i = 0; i < 100 && g_stacks_done.load() == before; ++i) {
        const timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
      }
    }
  }
  ::close(dir);
}

// Runs on the alternate stack with all signals blocked and never returns; _exit(2) ends the
// process without running atexit handlers or flushing stdio buffers.
void OnDumpSignal(int sig, siginfo_t*, void* context) {
  // A second dumping signal while one dump runs (another thread crashing, say) just waits.
  if (g_dumping.exchange(1) != 0) {
    for (;;) ::pause();
  }
  Put(SignalName(sig));
  Put("\n");
  PutStack(" (received the signal)");
  PutRegisters(static_cast<const ucontext_t*>(context));
  DumpOtherThreads();
  ::_exit(2);
}

void OnIgnoredSignal(int) {}

void SetHandler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

// True when the signal is already ignored at install time, as inherited from the parent process,
// so that choice is kept.
bool StartedIgnored(int sig) {
  struct sigaction old {};
  return ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

}  // namespace

void InstallSignalDispositions() {
  // backtrace() loads its unwinder on first use, which must not happen inside a handler.
  void* warm[2];
  ::backtrace(warm, 2);

  // An alternate stack, so that a dump still works when the main stack is exhausted.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);

  // Interrupt and hangup keep an inherited ignore; termination always gets its default action.
  if (!StartedIgnored(SIGINT)) SetHandler(SIGINT, SIG_DFL);
  if (!StartedIgnored(SIGHUP)) SetHandler(SIGHUP, SIG_DFL);
  SetHandler(SIGTERM, SIG_DFL);
  // Sends to a gone peer then fail with EPIPE instead of ending the process, and the flag tells
  // the socket code it can skip its signal mask around sendfile.
  SetHandler(SIGPIPE, SIG_IGN);
  g_broken_pipe_ignored.store(true, std::memory_order_relaxed);

  const int dumping[] = {SIGQUIT,  SIGABRT, SIGILL, SIGTRAP, SIGSYS,
#ifdef SIGSTKFLT
                         SIGSTKFLT
#endif
  };
  for (int sig : dumping) {
    struct sigaction sa {};
    sa.sa_sigaction = OnDumpSignal;
    // SA_ONSTACK uses the alternate stack set up above; the full mask keeps other signals out
    // while the dump runs.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  SetHandler(SIGURG, OnStackRequest);

  const int received[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                          SIGXCPU, SIGXFSZ, SIGPWR,  SIGIO};
  // A handler that does nothing keeps these signals from ending the process through their default
  // actions.
  for (int sig : received) SetHandler(sig, OnIgnoredSignal);
  for (int sig = 34; sig <= SIGRTMAX; ++sig) SetHandler(sig, OnIgnoredSignal);

  // Unblocks every signal in the calling thread, whatever mask it inherited.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void Exit(int status) { ::_exit(status); }

}  // namespace velmora::platform
