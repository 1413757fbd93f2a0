/*
 * Unit tests for the platform file layer. Pure rule checks for refused names, error classes and
 * separators run under both the Linux and Windows rule sets on any host. FileTest cases open,
 * stat, read and list real files in a fresh temporary directory, wrapping each opened handle in
 * UniqueFile right after the checked open. Every path is handed over as UTF-8 through U8Path and
 * U8, so non-ASCII names compare byte for byte. Registry content-type tests run only on Windows,
 * against a private key under HKEY_CURRENT_USER; elsewhere the registry calls must return no
 * value.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Paths as the file layer takes them: UTF-8 on every system.
fs::path U8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
// The inverse of U8Path: going through u8string yields UTF-8 bytes whatever the native narrow
// encoding is.
std::string U8(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Both rule sets are checked for every case, so the expectations hold on any host. Entries with an
// embedded NUL need the s suffix: a plain literal would stop at the NUL, turning "/a\0b" into "/a"
// and "\0" into "", which is not refused.
TEST(FileRules, RefusedNames) {
  struct Case {
    std::string name;
    bool linux_refused;
    bool windows_refused;
  };
  const Case cases[] = {
      {"/notes.txt", false, false},
      {"/", false, false},
      {"", false, false},
      {"/a\0b"s, true, true},
      {"\0"s, true, true},
      {"/a\\b", false, true},
      {"/..\\..\\x", false, true},
      // Device names in every form the system reads as the device.
      {"/CON", false, true},
      {"/con", false, true},
      {"/Con.txt", false, true},
      {"/nul.tar.gz", false, true},
      {"/aux", false, true},
      {"/PRN.", false, true},
      {"/prn. . ", false, true},
      {"/NUL ", false, true},
      {"/nul .txt", false, true},
      {"/com1", false, true},
      {"/COM9.log", false, true},
      {"/lpt1", false, true},
      {"/Lpt9.x", false, true},
      {"/com0", false, true},
      {"/COM\xC2\xB9", false, true},
      {"/lpt\xC2\xB3.txt", false, true},
      {"/CONIN$", false, true},
      {"/conout$.x", false, true},
      {"/nul:", false, true},
      {"/con:stream", false, true},
      // As any element, and also where cleaning would remove it.
      {"/con/x.txt", false, true},
      {"/a/b/aux.html/", false, true},
      {"/x/CON/../y", false, true},
      {"CON", false, true},
      // Names that merely look alike.
      {"/CONX", false, false},
      {"/xcon", false, false},
      {"/co", false, false},
      {"/conference.txt", false, false},
      {"/com10", false, false},
      {"/COM", false, false},
      {"/lpt", false, false},
      {"/COM\xC2\xB4", false, false},
      {"/ con", false, false},
      {"/.con", false, false},
      {"/con_x", false, false},
      {"/a.con", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRefusedName(c.name, FileRules::kLinux), c.linux_refused);
    EXPECT_EQ(IsRefusedName(c.name, FileRules::kWindows), c.windows_refused);
  }
}

// One integer means different things per system, so each code is classified under both rule sets.
// 0 and -1 show that success and values outside any table fall to kOther.
TEST(FileRules, ErrorClasses) {
  struct Case {
    int code;
    FileErrorClass linux_class;
    FileErrorClass windows_class;
  };
  constexpr auto kNotFound = FileErrorClass::kNotFound;
  constexpr auto kForbidden = FileErrorClass::kForbidden;
  constexpr auto kOther = FileErrorClass::kOther;
  const Case cases[] = {
      {0, kOther, kOther},       {1, kForbidden, kOther},  // EPERM; ERROR_INVALID_FUNCTION
      {2, kNotFound, kNotFound},                           // ENOENT; ERROR_FILE_NOT_FOUND
      {3, kOther, kNotFound},                              // ESRCH; ERROR_PATH_NOT_FOUND
      {5, kOther, kForbidden},                             // EIO; ERROR_ACCESS_DENIED
      {13, kForbidden, kOther},                            // EACCES; ERROR_INVALID_DATA
      {20, kOther, kOther},                                // ENOTDIR
      {36, kOther, kOther},                                // ENAMETOOLONG
      {40, kOther, kOther},                                // ELOOP
      {53, kOther, kNotFound},                             // ENOANO; ERROR_BAD_NETPATH
      {123, kOther, kOther},                               // ERROR_INVALID_NAME
      {1113, kOther, kOther},                              // ERROR_NO_UNICODE_TRANSLATION
      {-1, kOther, kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ClassifyFileError(c.code, FileRules::kLinux), c.linux_class);
    EXPECT_EQ(ClassifyFileError(c.code, FileRules::kWindows), c.windows_class);
  }
}

TEST(FileRules, Separators) {
  EXPECT_TRUE(IsPathSeparator('/', FileRules::kLinux));
  EXPECT_FALSE(IsPathSeparator('\\', FileRules::kLinux));
  EXPECT_TRUE(IsPathSeparator('/', FileRules::kWindows));
  EXPECT_TRUE(IsPathSeparator('\\', FileRules::kWindows));
  // kPathSeparator must agree with the native rules: backslash only where they are the Windows
  // rules.
  EXPECT_EQ(kPathSeparator, kNativeFileRules == FileRules::kWindows ? '\\' : '/');
}

// A fresh directory per test.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name plus the current second keeps directories of different tests apart.
    dir_ = fs::temp_directory_path() /
           ("vm_file_"s + info->name() + "_" + std::to_string(std::time(nullptr)));
    // Clears a leftover from an earlier run that started in the same second.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / U8Path(name);
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return U8(p);
  }
  std::string Path(const std::string& name) const { return U8(dir_ / U8Path(name)); }

  fs::path dir_;
};

TEST_F(FileTest, ReadsAFile) {
  const std::string path = Write("data.bin", "0123456789");
  auto opened = OpenForReading(path.c_str());
  ASSERT_TRUE(opened) << opened.error().text;
  UniqueFile f(opened.value());

  FileStatus st;
  int err = 0;
  ASSERT_TRUE(StatFile(f.get(), &st, &err)) << err;
  EXPECT_FALSE(st.is_dir);
  EXPECT_EQ(st.size, 10);
  // Counted from the Unix epoch, not from the system's own.
  EXPECT_LT(std::abs(st.mtime_sec - static_cast<int64_t>(std::time(nullptr))), 600);
  EXPECT_GE(st.mtime_nsec, 0);
  EXPECT_LT(st.mtime_nsec, 1000000000);

  char buf[16];
  // Sequential reads share the handle's position. Of the 10 bytes, this takes 4, the next takes
  // the remaining 6 though 16 were asked for, and the third returns 0 at end of file.
  EXPECT_EQ(ReadFile(f.get(), buf, 4, &err), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(ReadFile(f.get(), buf, sizeof buf, &err), 6);
  EXPECT_EQ(ReadFile(f.get(), buf, sizeof buf, &err), 0);
  // After the rewind, reading starts again from byte 0.
  ASSERT_TRUE(RewindFile(f.get(), &err)) << err;
  EXPECT_EQ(ReadFile(f.get(), buf, 3, &err), 3);
  EXPECT_EQ(std::string(buf, 3), "012");

  // ReadFileAt reads from an explicit offset. Offset 6 gives "6789", offset 8 gives only the last
  // 2 bytes, and offset 10, equal to the size, gives 0.
  EXPECT_EQ(ReadFileAt(f.get(), buf, 4, 6, &err), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(ReadFileAt(f.get(), buf, sizeof buf, 8, &err), 2);
  EXPECT_EQ(ReadFileAt(f.get(), buf, sizeof buf, 10, &err), 0);
  // 5 << 32 is 21474836480. Cut to 32 bits it would be 0 and would read "0123…", so a result of 0
  // shows the full 64-bit offset is kept.
  EXPECT_EQ(ReadFileAt(f.get(), buf, sizeof buf, int64_t{5} << 32, &err), 0);
}

TEST_F(FileTest, OpensADirectory) {
  // A directory opens through the same call as a file, and StatFile reports it as one.
  auto opened = OpenForReading(U8(dir_).c_str());
  ASSERT_TRUE(opened) << opened.error().text;
  UniqueFile f(opened.value());
  FileStatus st;
  int err = 0;
  ASSERT_TRUE(StatFile(f.get(), &st, &err)) << err;
  EXPECT_TRUE(st.is_dir);
}

TEST_F(FileTest, OpenFailures) {
  Write("file.txt", "x");
  struct Case {
    std::string path;
    FileErrorClass want;
  };
  // Each failure must be classified as not found under the native rules, through the one-argument
  // ClassifyFileError. Its text must begin with "open <path>: ". An empty path is not found rather
  // than some other error.
  const Case cases[] = {
      {Path("missing.txt"), FileErrorClass::kNotFound},
      // The file attempt's error counts on Windows too, where a directory attempt follows.
      {Path("missing-dir") + "/x.txt", FileErrorClass::kNotFound},
      {"", FileErrorClass::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = OpenForReading(c.path.c_str());
    ASSERT_FALSE(opened);
    EXPECT_EQ(ClassifyFileError(opened.error().sys_code), c.want) << opened.error().sys_code;
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(opened.error().text.rfind("open " + c.path + ": ", 0), 0u) << opened.error().text;
  }
}

TEST_F(FileTest, ReadWholeFile) {
  std::string big;
  // Lines "0\n" to "9999\n" make 20 + 270 + 3600 + 45000 = 48890 bytes.
  for (int i = 0; i < 10000; ++i) big += std::to_string(i) + "\n";
  const std::string path = Write("big.txt", big);
  // The content must come back unchanged whether wipe is false or true.
  for (bool wipe : {false, true}) {
    auto data = platform::ReadWholeFile(path, wipe);
    ASSERT_TRUE(data) << data.error().text;
    EXPECT_EQ(data.value(), big);
  }
  auto empty = platform::ReadWholeFile(Write("empty.txt", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), "");

  const std::string missing = Path("missing.pem");
  auto absent = platform::ReadWholeFile(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text.rfind("open " + missing + ": ", 0), 0u) << absent.error().text;
  EXPECT_EQ(ClassifyFileError(absent.error().sys_code), FileErrorClass::kNotFound);

  auto unnamed = platform::ReadWholeFile("");
  ASSERT_FALSE(unnamed);
  // With an empty name the prefix is "open : ", with nothing between the two words.
  EXPECT_EQ(unnamed.error().text.rfind("open : ", 0), 0u) << unnamed.error().text;
  EXPECT_EQ(ClassifyFileError(unnamed.error().sys_code), FileErrorClass::kNotFound);

  // A directory opens but cannot be read.
  const std::string dir = U8(dir_);
  // For a directory the error comes from the read step, not the open. Only on Linux is the whole
  // text fixed; other systems are held to the prefix.
  auto folder = platform::ReadWholeFile(dir, true);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text.rfind("read " + dir + ": ", 0), 0u) << folder.error().text;
  if (kNativeFileRules == FileRules::kLinux) {
    EXPECT_EQ(folder.error().text, "read " + dir + ": is a directory");
  }
}

// Maps each entry name to its is_dir flag. A failed emplace reports a name listed twice. If the
// open fails, the result is an empty map and *ok is left as the caller set it. Names are copied
// into the map, so the result does not depend on pool or entries after return.
std::map<std::string, bool> ListDirectory(const std::string& path, bool* ok) {
  auto opened = OpenForReading(path.c_str());
  EXPECT_TRUE(opened) << opened.error().text;
  std::map<std::string, bool> out;
  if (!opened) return out;
  UniqueFile f(opened.value());
  std::string pool;
  std::vector<DirectoryEntry> entries;
  *ok = ReadDirectory(f.get(), pool, entries);
  for (const DirectoryEntry& e : entries) {
    EXPECT_TRUE(out.emplace(std::string(e.name), e.is_dir).second) << e.name;
  }
  return out;
}

TEST_F(FileTest, ListsEveryEntryWithItsKind) {
  Write("a.txt", "a");
  Write(".hidden", "h");
  Write("\xC3\xA9t\xC3\xA9.txt", "");
  fs::create_directory(dir_ / "sub");
  fs::create_directory(dir_ / "sub" / "inner");
  // The comparison below is exact, so only direct children may appear. "inner" under sub must not
  // be listed, and neither may "." or "..".
  std::map<std::string, bool> want = {
      {"a.txt", false}, {".hidden", false}, {"\xC3\xA9t\xC3\xA9.txt", false}, {"sub", true}};
#ifdef _WIN32
  // Hidden and system entries are listed like any other; kinds come from the attributes.
  const std::string hidden = Write("attr-hidden.txt", "");
  // The narrow path from Write is turned back into a wide one through U8Path, so the attribute
  // call reaches the same file.
  ASSERT_TRUE(::SetFileAttributesW(U8Path(hidden).wstring().c_str(),
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  fs::create_directory(dir_ / "hidden-dir");
  ASSERT_TRUE(::SetFileAttributesW((dir_ / "hidden-dir").wstring().c_str(),
                                   FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN));
  want["attr-hidden.txt"] = false;
  want["hidden-dir"] = true;
#else
  // A link is never a directory in a listing, wherever it leads.
  fs::create_directory_symlink("sub", dir_ / "link-to-dir");
  want["link-to-dir"] = false;
#endif
  // 600 extra files with long names make the listing large. They are checked by count, then erased
  // so the remaining entries can be compared exactly.
  for (int i = 0; i < 600; ++i) Write("many-" + std::to_string(i) + "-with-a-long-name.txt", "");
  bool ok = false;
  std::map<std::string, bool> got = ListDirectory(U8(dir_), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.size(), want.size() + 600);
  for (int i = 0; i < 600; ++i) got.erase("many-" + std::to_string(i) + "-with-a-long-name.txt");
  EXPECT_EQ(got, want);

  // An empty directory must list successfully with no entries at all.
  std::map<std::string, bool> empty = ListDirectory(Path("sub/inner"), &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(empty.empty());
}

#ifdef _WIN32
// Writes a key of its own below HKEY_CURRENT_USER and removes it afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kRoot = L"Software\\VelmoraRegistryTest";
  // Deleting in SetUp too removes a tree left behind by an aborted earlier run.
  void SetUp() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, kRoot); }
  void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, kRoot); }

  // Creates kRoot\name and, unless with_value is false, sets its "Content Type" value. REG_DWORD
  // stores 7. Other types store text with its terminating NUL counted, so L"text/x-vmt" (10
  // characters) takes 22 bytes.
  void Key(const std::wstring& name, DWORD type = REG_NONE, const std::wstring& text = L"",
           bool with_value = true) {
    HKEY k = nullptr;
    const std::wstring path = std::wstring(kRoot) + L"\\" + name;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &k, nullptr),
              ERROR_SUCCESS);
    if (with_value) {
      if (type == REG_DWORD) {
        const DWORD v = 7;
        ::RegSetValueExW(k, L"Content Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                         sizeof v);
      } else {
        ::RegSetValueExW(k, L"Content Type", 0, type, reinterpret_cast<const BYTE*>(text.data()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
      }
    }
    ::RegCloseKey(k);
  }
};

TEST_F(RegistryTest, ContentTypesOfExtensionKeys) {
  Key(L".vmt", REG_SZ, L"text/x-vmt");
  Key(L".VmUpper", REG_SZ, L"image/x-upper");
  Key(L".vmx", REG_EXPAND_SZ, L"%SystemRoot%/x");  // not expanded
  // Stores a/b, an embedded NUL, then c. The expected "a/b" shows reading stops at the first NUL.
  Key(L".vmnul", REG_SZ, std::wstring(L"a/b\0c", 5));
  Key(L".vmdword", REG_DWORD);
  Key(L".vmnone", REG_SZ, L"", /*with_value=*/false);
  Key(L".\u00e9", REG_SZ, L"image/x-e");
  Key(L"novmdot", REG_SZ, L"image/x-nodot");
  Key(L".", REG_SZ, L"image/x-dot");
  // The subkey is named with a narrow string, while the keys were written through the wide API.
  auto got = RegistryContentTypesUnderUserKey("Software\\VelmoraRegistryTest");
  ASSERT_TRUE(got.has_value());
  std::map<std::string, std::string> pairs;
  for (const auto& e : *got) pairs[e.extension] = e.media_type;
  const std::map<std::string, std::string> want = {{".vmt", "text/x-vmt"},
                                                   {".VmUpper", "image/x-upper"},
                                                   {".vmx", "%SystemRoot%/x"},
                                                   {".vmnul", "a/b"},
                                                   {".\xC3\xA9", "image/x-e"}};
  EXPECT_EQ(pairs, want);

  // A missing key gives no value at all, not an empty list.
  EXPECT_FALSE(RegistryContentTypesUnderUserKey("Software\\VelmoraNoSuchKey").has_value());
  // The system's own classes read through as well.
  EXPECT_TRUE(RegistryContentTypes().has_value());
}
#else
TEST(Registry, NoneOffWindows) {
  // Off Windows, both calls report no value instead of an empty result.
  EXPECT_FALSE(RegistryContentTypes().has_value());
  EXPECT_FALSE(RegistryContentTypesUnderUserKey("Software").has_value());
}
#endif

}  // namespace
}  // namespace velmora::platform
