/*
 * Unit tests for the path helpers: lexical cleaning of slash paths and of Windows paths, directory
 * parts of program paths in both forms, turning a directory into an absolute form, and the texts
 * of system errors. Each cleaning case is also run through the cleaner twice, to show that a
 * cleaned path comes back unchanged. On Windows the absolute form is compared with what the system
 * reports as the current directory. Elsewhere a fixture enters a temporary directory through a
 * symbolic link, so that the rule for using PWD can be seen, and it restores the old working
 * directory afterwards.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/utf16.h"
#include "platform/syserror.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Repeated slashes collapse and "." elements drop. A ".." removes the element before it, but a
// rooted path cannot climb above "/": "/../a/b/../c" gives "/a/c". A relative path keeps its
// leading ".." elements, and an empty result becomes ".". Names such as "..." or "..a" are
// ordinary elements.
TEST(CleanPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a/..", ".."},
      {"../../x", "../../x"},
      {"a/b/../../..", ".."},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a/b/../c", "/a/c"},
      {"/a/b/c/../../..", "/"},
      {"a/../b/../c", "c"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/b..", "..a/b.."},
      {"/abc/def/../..//", "/"},
      {"abc/./../def", "def"},
      {"./..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.out) << '"' << c.in << '"';
    // The output must be a fixed point, so a caller may clean an already cleaned path without
    // changing it.
    EXPECT_EQ(CleanPath(CleanPath(c.in)), c.out) << "idempotent: " << c.in;
  }
}

// The last element is dropped and the rest is cleaned. For "a//b/" the last element is empty,
// which leaves "a//b" and then "a/b".
TEST(DirectoryPart, OfProgramPaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"velmora", "."},
      {"", "."},
      {"./velmora", "."},
      {"/velmora", "/"},
      {"/usr/local/bin/velmora", "/usr/local/bin"},
      {"pages/../site/velmora", "site"},
      {"a//b/", "a/b"},
      {"../x/velmora", "../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinuxDirectoryPart(c.in), c.out) << c.in;
}

// The length is that of a drive letter and colon (2, for letters only, so "1:" gives 0) or of a
// "\\server\share" prefix written with either slash. Both names must be present, and neither may
// start with a separator or ".". For "\\server\share\x" the count is 2+6+1+5 = 14, which excludes
// the separator that follows. Anything else gives 0.
TEST(WindowsPaths, VolumeNames) {
  struct Case {
    const char* in;
    std::size_t len;
  };
  const Case cases[] = {
      {"C:\\site", 2},
      {"c:", 2},
      {"z:x", 2},
      {"1:\\x", 0},
      {"\\\\server\\share\\x", 14},
      {"//server/share", 14},
      {"\\\\server/share/", 14},
      {"\\\\s\\h", 5},  // five characters at least
      {"\\\\s\\", 0},   // no share name
      {"\\\\a\\", 0},
      {"\\\\\\a\\b", 0},  // the server name may not begin with a separator
      {"\\\\.\\C:", 0},   // nor with "."
      {"\\\\s\\.x", 0},   // nor the share name
      {"\\\\s\\\\x", 0},
      {"\\\\server", 0},
      {"\\site", 0},
      {"velmora.exe", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsVolumeNameLength(c.in), c.len) << c.in;
}

// Separators become backslashes and the volume is kept as written. ".." cannot climb past a rooted
// drive or a share. A drive followed by nothing relative keeps its relative form "C:.".
TEST(WindowsPaths, CleaningWritesBackslashesAndKeepsTheVolume) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"C:/a/../b/", "C:\\b"},
      {"C:\\..\\..", "C:\\"},
      {"C:", "C:."},
      {"C:..\\x", "C:..\\x"},
      {"c:/", "c:\\"},
      {"a/b\\c", "a\\b\\c"},
      {"a\\..\\..\\b", "..\\b"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"//server/share/x/..", "\\\\server\\share\\"},
      {"\\\\server\\share\\..\\..", "\\\\server\\share\\"},  // ".." stops at the share
      {"\\\\.\\x", "\\x"},                                   // no volume: an ordinary rooted path
      {"", "."},
      {"/", "\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanWindowsPath(c.in), c.out) << c.in;
    EXPECT_EQ(CleanWindowsPath(CleanWindowsPath(c.in)), c.out) << "idempotent: " << c.in;
  }
}

// The same cut-and-clean rule as on Linux. The root of a share or a drive keeps its trailing
// backslash, and "C:velmora.exe" gives the drive-relative "C:.".
TEST(WindowsPaths, DirectoryPartOfProgramPaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"C:\\site\\velmora.exe", "C:\\site"},
      {"C:/site/velmora.exe", "C:\\site"},
      {"velmora.exe", "."},
      {"\\\\server\\share\\velmora.exe", "\\\\server\\share\\"},
      {"//server/share/velmora.exe", "\\\\server\\share\\"},
      {"C:velmora.exe", "C:."},
      {"C:\\velmora.exe", "C:\\"},
      {".\\bin/../site\\velmora.exe", "site"},
      {"\\velmora.exe", "\\"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsDirectoryPart(c.in), c.out) << c.in;
}

#ifdef _WIN32

TEST(WindowsPaths, AbsoluteFormFromTheSystem) {
  struct Case {
    const char* dir;
    const char* want;
  };
  const Case cases[] = {
      {"C:\\site", "C:\\site"},
      {"C:\\", "C:\\"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
  };
  for (const auto& c : cases) {
    auto r = AbsolutePath(c.dir);
    // When the call fails, the error text is printed so the failing directory can be seen.
    ASSERT_TRUE(r.ok()) << c.dir << ": " << r.error().text;
    EXPECT_EQ(*r, c.want);
  }
  // "." is the current directory, as the system reports it.
  wchar_t cwd[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
  auto dot = AbsolutePath(".");
  ASSERT_TRUE(dot.ok());
  // The system answer is UTF-16; it is converted and cleaned before comparing, as AbsolutePath's
  // result is in cleaned UTF-8.
  EXPECT_EQ(*dot, CleanWindowsPath(Utf16ToUtf8(reinterpret_cast<const char16_t*>(cwd))));
  // Assumes the tests run from a drive-letter directory rather than a share.
  EXPECT_EQ(dot->substr(1, 2), ":\\");
  // A program started by bare name must resolve to the same directory as ".".
  EXPECT_EQ(*dot, *AbsolutePath(DirectoryPart("velmora.exe")));
}

#else

// Runs the body in a fresh working directory and comes back afterwards.
class WorkDir : public ::testing::Test {
 protected:
  // Removes anything left by an earlier run with the same process id. Then it builds real/site, a
  // link named link pointing to real, and other.
  void SetUp() override {
    old_ = fs::current_path();
    base_ = fs::temp_directory_path() / ("vm_paths_" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "real" / "site");
    fs::create_directory_symlink(base_ / "real", base_ / "link");
    fs::create_directories(base_ / "other");
    // Entering through the link leaves the system's working directory at real, while the path used
    // to enter names link.
    fs::current_path(base_ / "link");
  }
  // The old directory is restored first, so the process does not stand inside the tree that is
  // being removed.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(base_);
  }
  fs::path old_, base_;
};

TEST_F(WorkDir, AbsoluteFormAndThePwdRule) {
  const std::string link = (base_ / "link").string();
  // Canonical, because the system reports the working directory with every link resolved,
  // including any in the temporary directory path.
  const std::string real = fs::canonical(base_ / "real").string();
  const std::string other = (base_ / "other").string();
  struct Case {
    const char* dir;
    std::optional<std::string> pwd;
    std::string want;
  };
  // PWD is used only when it is absolute and names the current directory. The directory is then
  // joined to it lexically, so ".." gives base_. In every other case the system's working
  // directory, real, is used. An absolute directory needs neither.
  const Case cases[] = {
      {".", link, link},  // PWD names "." through the link
      {"site", link, link + "/site"},
      {"..", link, base_.string()},      // lexical: the link's parent
      {".", std::nullopt, real},         // unset: the system's answer
      {".", std::string("link"), real},  // relative PWD is not used
      {".", other, real},                // another directory
      {".", std::string("/no/such/dir"), real},
      {"/usr/local/bin", std::string("/nowhere"), "/usr/local/bin"},  // no working dir needed
      {"/", std::nullopt, "/"},
  };
  for (const auto& c : cases) {
    auto r = AbsolutePathWith(c.dir, c.pwd);
    ASSERT_TRUE(r.ok()) << c.dir << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.dir << " with PWD " << c.pwd.value_or("(unset)");
  }
}

TEST_F(WorkDir, RemovedWorkingDirectory) {
  // Deleting the directory the process stands in makes the working-directory lookup fail with
  // ENOENT, even though PWD still names that path.
  fs::current_path(base_ / "other");
  fs::remove(base_ / "other");
  const auto r = AbsolutePathWith(".", std::string((base_ / "other").string()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "getwd: no such file or directory");
  // An absolute directory part never needs the working directory.
  EXPECT_TRUE(AbsolutePathWith("/srv", std::nullopt).ok());
}

TEST(SysError, DescriptionsAndForms) {
  // The descriptions are lowercase. PathError forms "op path: text" and keeps the error number in
  // sys_code; SyscallError forms "op: text".
  EXPECT_EQ(SysErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(SysErrorText(ERANGE), "numerical result out of range");
  EXPECT_EQ(SysErrorText(EACCES), "permission denied");
  EXPECT_EQ(SysErrorText(EADDRINUSE), "address already in use");
  EXPECT_EQ(PathError("stat", ".", EACCES).text, "stat .: permission denied");
  EXPECT_EQ(PathError("open", "/x y", ENOENT).sys_code, ENOENT);
  EXPECT_EQ(SyscallError("getwd", ENOENT).text, "getwd: no such file or directory");
}

#endif

}  // namespace
}  // namespace velmora::platform
