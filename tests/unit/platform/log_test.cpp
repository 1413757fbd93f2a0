#include "platform/log.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

TEST(LogLine, HeaderAndLineEnd) {
  const CivilTime t{2024, 3, 4, 7, 5, 9};
  struct Case {
    CivilTime t;
    std::string message, line;
  };
  const Case cases[] = {
      {t, "hello", "2024/03/04 07:05:09 hello\n"},
      {t, "", "2024/03/04 07:05:09 \n"},                // empty message: header and LF
      {t, "ends\n", "2024/03/04 07:05:09 ends\n"},      // no second LF
      {t, "ends\n\n", "2024/03/04 07:05:09 ends\n\n"},  // a plain-form text ending in LF
      {t, "a\nb", "2024/03/04 07:05:09 a\nb\n"},        // only the first line has a header
      {{12345, 12, 31, 23, 59, 59}, "x", "12345/12/31 23:59:59 x\n"},
      {{7, 1, 1, 0, 0, 0}, "x", "0007/01/01 00:00:00 x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogLine(c.t, c.message), c.line);
  // The header is 20 bytes for a four-digit year.
  EXPECT_EQ(LogLine(t, "").size(), 21u);
}

#ifndef _WIN32
// Captures what is written to standard error while the body runs. (The Windows streams are
// settled at start; the end-to-end tests look at them there.)
std::string CaptureStderr(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  body();
  dup2(saved, STDERR_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);
  return out;
}

TEST(Logger, FormsAndConcurrentLinesStayWhole) {
  const std::string out = CaptureStderr([] {
    LogPrint("plain");
    LogPrint("plain\n");
    LogMessage("formatted\n");
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
      threads.emplace_back([k] {
        // Long lines, so that a torn write would show.
        const std::string body(5000 + k, static_cast<char>('a' + k));
        for (int i = 0; i < 50; ++i) LogMessage(body);
      });
    }
    for (auto& t : threads) t.join();
  });
  std::istringstream in(out);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u + 8 * 50);
  EXPECT_EQ(lines[0].substr(20), "plain");
  EXPECT_EQ(lines[1].substr(20), "plain");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3].substr(20), "formatted");
  for (size_t i = 4; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_GT(l.size(), 20u);
    EXPECT_EQ(l[4], '/');
    EXPECT_EQ(l[19], ' ');
    const char c = l[20];
    EXPECT_EQ(l.size() - 20, 5000u + (c - 'a'));
    EXPECT_EQ(l.find_first_not_of(c, 20), std::string::npos) << "torn line " << i;
  }
}
#endif

}  // namespace
}  // namespace velmora::platform
