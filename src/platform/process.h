#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"

// Linux: signal dispositions the program runs with, set once at the start of main before any
// thread.
//   SIGINT, SIGHUP: default (the process dies by the signal) unless started ignored.
//   SIGTERM: default, even when started ignored.
//   SIGQUIT, SIGABRT, SIGILL, SIGTRAP, SIGSYS, SIGSTKFLT: a diagnostic dump on standard error
//     (the signal, every thread's stack as far as it can be had, the registers of the thread
//     that got the signal), then exit status 2.
//   SIGPIPE: ignored, so that writes to a gone peer fail with EPIPE (console streams re-raise it).
//   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR, SIGIO, and the
//     real-time signals from 34 up: received by a handler that does nothing.
// Signals blocked by the parent are unblocked.
// Windows: a console control handler instead: Ctrl+C and Ctrl+Break end the process at once
// with status 2 and print nothing; close, log-off and shut-down keep the system's handling.

namespace velmora::platform {

void InstallSignalDispositions();

// The process arguments, the program path first.
//   Linux: the entries of argv, unchanged.
//   Windows: the command line (GetCommandLineW) split by the system's rules
//   (CommandLineToArgvW), each element cut after kMaxArgumentUnits UTF-16 units and converted to
//   UTF-8 (U+FFFD for an unpaired surrogate); argv is not used.
std::vector<std::string> ProcessArguments(int argc, char** argv);

inline constexpr std::size_t kMaxArgumentUnits = 8192;

// One Windows argument as the program takes it: cut, then converted. Pure, for every system.
std::string ArgumentFromUtf16(std::u16string_view arg);

#ifdef _WIN32
// A command line split by the system's rules, each element taken by ArgumentFromUtf16.
std::vector<std::string> SplitCommandLine(std::u16string_view command_line);
#endif

// The process's default option set: named after the first argument, writing to standard error.
void InitCommandLine(std::string program_path);
OptionSet& CommandLine();
// Parses the process arguments after the first with the default set; ends the process with
// status 2 on a failure or a request for help.
void ParseCommandLine(const std::vector<std::string>& args);

// Ends the process at once with the status: nothing of ours is buffered, and other threads
// must not see static objects torn down under them.
[[noreturn]] void Exit(int status);

}  // namespace velmora::platform
