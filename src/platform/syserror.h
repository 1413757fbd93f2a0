#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::platform {

// The system's description of an error code.
//   Linux: the description of an errno value, first letter lowered ("no such file or directory").
//   Windows: the system's message text for a Windows error code (GetLastError, WSAGetLastError,
//   the value of an asio/std::system_category error), asked for in US English, else in the
//   system's default language, trailing line breaks removed; "winapi error #" + the code in
//   decimal where the system has no text.
std::string SysErrorText(int err);

// The Windows form from a message as the system gave it (empty when it gave none): trailing CR
// and LF removed, or "winapi error #" + code when nothing is left. Pure, for every system.
std::string WindowsMessageText(std::u16string_view message, uint32_t code);

// "op path: reason", the error of a file operation.
Error PathError(std::string_view op, std::string_view path, int err);
// "call: reason", the error of a system call.
Error SyscallError(std::string_view call, int err);

}  // namespace velmora::platform
