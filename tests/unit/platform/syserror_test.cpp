/*
 * Checks how system error codes turn into text. WindowsMessageText is tested on every platform
 * with given UTF-16 messages. SysErrorText, PathError and SyscallError are tested against the
 * running system's own messages.
 */
#include "platform/syserror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::platform {
namespace {

TEST(WindowsMessageText, TrailingLineBreaksGoAndEmptyFallsBack) {
  struct Case {
    std::u16string message;
    uint32_t code;
    std::string text;
  } cases[] = {
      {u"The system cannot find the file specified.\r\n", 2,
       "The system cannot find the file specified."},
      {u"Access is denied.\n\r\n", 5, "Access is denied."},
      {u"Two\r\nlines\r\n", 7, "Two\r\nlines"},  // only the trailing breaks go
      {u"Fichier introuvable \u00e9", 2, "Fichier introuvable \xc3\xa9"},
      {u"", 1234, "winapi error #1234"},
      {u"\r\n", 10048, "winapi error #10048"},
      {u"", 0xE0000001u, "winapi error #3758096385"},  // written unsigned
  };
  // Each row gives a message, its code and the UTF-8 text expected. A message that is empty, or
  // holds only line breaks, gives the numbered fallback.
  for (const auto& c : cases) EXPECT_EQ(WindowsMessageText(c.message, c.code), c.text);
}

#ifdef _WIN32
TEST(SysErrorText, WindowsMessagesOrTheFallback) {
  const std::string not_found = SysErrorText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(not_found.empty());
  EXPECT_NE(not_found.back(), '\n');
  EXPECT_NE(not_found.back(), '\r');
  // A code no message table holds.
  EXPECT_EQ(SysErrorText(0x2FFFFFFF), "winapi error #805306367");
  EXPECT_EQ(PathError("open", "C:\\x", ERROR_ACCESS_DENIED).sys_code, ERROR_ACCESS_DENIED);
  EXPECT_EQ(PathError("open", "C:\\x", 0x2FFFFFFF).text, "open C:\\x: winapi error #805306367");
}
#else
TEST(SysErrorText, LowerCaseDescriptions) {
  // POSIX descriptions are expected in lower case.
  EXPECT_EQ(SysErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(SyscallError("getwd", ERANGE).text, "getwd: numerical result out of range");
}
#endif

}  // namespace
}  // namespace velmora::platform
