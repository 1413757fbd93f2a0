/*
 * Turns system error codes into text and wraps them, with the name of an operation or call, into
 * Error values that keep the raw code. On Windows the message is asked for in US English first,
 * and in the system's default language when that gives nothing. WindowsMessageText then strips
 * trailing line breaks, or falls back to a fixed prefix plus the code. On Linux the GNU strerror_r
 * text gets its first letter lowered.
 */
#include "platform/syserror.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <string.h>
#endif

#include "base/utf16.h"

namespace velmora::platform {

namespace {
constexpr std::string_view kNoWindowsText = "winapi error #";

#ifdef _WIN32
// The system's message for a code in one language; empty when it has none.
std::u16string SystemMessage(DWORD code, WORD lang) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::u16string text;
  // n counts UTF-16 units written, not bytes, so the text takes exactly the message.
  if (n != 0 && buf != nullptr) text.assign(reinterpret_cast<const char16_t*>(buf), n);
  // The system allocated the buffer, so it is freed here even when n is 0.
  if (buf != nullptr) ::LocalFree(buf);
  return text;
}
#endif
}  // namespace

std::string WindowsMessageText(std::u16string_view message, uint32_t code) {
  // "Access is denied.\r\n" becomes "Access is denied."; a message that is only "\r\n" becomes
  // empty and takes the fallback, such as "winapi error #1234" for code 1234.
  while (!message.empty() && (message.back() == u'\r' || message.back() == u'\n')) {
    message.remove_suffix(1);
  }
  if (message.empty()) return std::string(kNoWindowsText) + std::to_string(code);
  return Utf16ToUtf8(message);
}

#ifdef _WIN32
std::string SysErrorText(int err) {
  const auto code = static_cast<DWORD>(err);
  std::u16string text = SystemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = SystemMessage(code, MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT));
  return WindowsMessageText(text, code);
}
#else
std::string SysErrorText(int err) {
  char buf[256];
  // The GNU form returns the description, in buf or in a static table.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // Only an ASCII capital is lowered: adding 32 maps 'A'..'Z' onto 'a'..'z', so "No such file"
  // becomes "no such file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}
#endif

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += SysErrorText(err);
  // With ENOENT on Linux, PathError("open", "/x", ENOENT) reads "open /x: no such file or
  // directory".
  return Error{std::move(text), err};
}

Error SyscallError(std::string_view call, int err) {
  std::string text(call);
  text += ": ";
  text += SysErrorText(err);
  return Error{std::move(text), err};
}

}  // namespace velmora::platform
