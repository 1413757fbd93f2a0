#pragma once
// Console output: standard-output lines and the logger. Nothing is buffered; every line is one
// write request. Linux: write(2), continued after partial writes and EINTR; EPIPE on
// stdout/stderr ends the process by SIGPIPE. Windows: a stream that is a console (settled at
// start) gets the UTF-8 decoded and written as UTF-16 by WriteConsoleW, an incomplete sequence
// at the end held back for the next write; any other stream gets the bytes unchanged by
// WriteFile; failures are ignored; each stream has a lock of its own.
// Log lines: "YYYY/MM/DD hh:mm:ss " header in the local zone, one write under a lock.
#include <string>
#include <string_view>

#include "platform/localtime.h"

namespace velmora::platform {

// Standard-output line: the text and one LF, in one write.
void PrintLine(std::string_view text);

// Raw bytes to standard error in one write, no header (the option parser's messages).
void WriteStderr(std::string_view bytes);

// Logger, plain form: the message is text + LF (so a text ending in LF gives an empty line).
void LogPrint(std::string_view text);

// Logger, formatted form: the caller has already formatted the message; an LF is added unless
// the message ends in one.
void LogMessage(std::string_view message);

// Logger, fatal form: writes the message like LogMessage, then ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view message);

// The whole log line for a message at a local time: header, message, and an LF unless the
// message ends in one. (The plain form passes its text with an LF already appended.)
std::string LogLine(const CivilTime& local, std::string_view message);

// Writes all bytes to a descriptor (1 or 2: standard output or standard error, by the rules
// above). Linux: continues after partial writes and EINTR, and on EPIPE ends the process by
// SIGPIPE.
void WriteAll(int fd, std::string_view bytes);

}  // namespace velmora::platform
