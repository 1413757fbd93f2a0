#include "staticfiles/file_server.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "base/encoding.h"
#include "base/error.h"
#include "httpserver/http/httpdate.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/syserror.h"
#include "staticfiles/file_reply.h"

namespace velmora::staticfiles {
namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kForbidden = "403 Forbidden";
constexpr std::string_view kInternalError = "500 Internal Server Error";
constexpr std::string_view kInvalidCharacter = "http: invalid character in file path";
constexpr std::string_view kErrorReadingDirectory = "Error reading directory";
constexpr std::string_view kIndexSuffix = "/index.html";
constexpr std::string_view kIndexName = "index.html";
constexpr std::string_view kListingType = "text/html; charset=utf-8";
// Listing pieces handed to the writer; it frames each piece that leaves its 2,048-byte buffer.
constexpr std::size_t kListingSlice = 2048;

// Rooted cleaning; the result points into name itself when that is clean already (the common
// case), else into storage.
std::string_view RootedClean(std::string_view name, std::string& storage) {
  if (platform::IsCleanRootedPath(name, false)) return name;
  storage = platform::CleanRootedPath(name, false);
  return storage;
}

// What follows the last "/" once trailing "/" are removed.
std::string_view LastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The only way into the file system: name is cleaned as a rooted path and joined to the root,
// which a cleaned name cannot leave (links are followed wherever they lead).
platform::Result<platform::UniqueFile> OpenUnderRoot(std::string_view root, std::string_view name) {
  if (platform::IsRefusedName(name)) return platform::Error{std::string(kInvalidCharacter), 0};
  std::string storage;
  const std::string_view clean = RootedClean(name, storage);
  // root, one separator, the clean name: a root that ends in a separator ("/", a volume's root)
  // brings its own.
  std::string_view tail = clean;
  if (clean == "/") {
    tail = {};
  } else if (!root.empty() && platform::IsPathSeparator(root.back())) {
    tail.remove_prefix(1);
  }
  // The joined path goes on the stack when it fits: no allocation on the usual request.
  char inline_path[512];
  std::string heap_path;
  char* path = inline_path;
  const std::size_t length = root.size() + tail.size();
  if (length >= sizeof inline_path) {
    heap_path.resize(length);
    path = heap_path.data();
  }
  // memcpy must not see the null data of an empty view.
  if (!root.empty()) std::memcpy(path, root.data(), root.size());
  if (!tail.empty()) std::memcpy(path + root.size(), tail.data(), tail.size());
  path[length] = '\0';
  if constexpr (platform::kPathSeparator != '/') {
    std::replace(path + root.size(), path + length, '/', platform::kPathSeparator);
  }
  auto opened = platform::OpenForReading(path);
  if (!opened) return opened.error();
  return platform::UniqueFile(opened.value());
}

httpserver::Instant ModTime(const platform::FileStatus& st) {
  return httpserver::Instant{st.mtime_sec, st.mtime_nsec};
}

// The error reply for a failed open or status query; the system's text is never sent.
asio::awaitable<void> ReplyForError(httpserver::ReplyWriter& w, int sys_code) {
  switch (platform::ClassifyFileError(sys_code)) {
    case platform::FileErrorClass::kNotFound:
      co_await httpserver::ErrorReply(w, kNotFound, 404);
      break;
    case platform::FileErrorClass::kForbidden:
      co_await httpserver::ErrorReply(w, kForbidden, 403);
      break;
    case platform::FileErrorClass::kOther:
      co_await httpserver::ErrorReply(w, kInternalError, 500);
      break;
  }
}

void LocalRedirect(httpserver::ReplyWriter& w, const httpserver::Request& r,
                   std::string_view new_path) {
  std::string location(new_path);
  if (!r.url.raw_query.empty()) {
    location.push_back('?');
    location.append(r.url.raw_query);
  }
  w.header().Set(httpserver::field::kLocation, location);
  w.WriteStatus(301);
}

void AppendLinkTarget(std::string_view name, bool is_dir, std::string& out) {
  if (name == "*" && !is_dir) {
    out.push_back('*');
    return;
  }
  // A ":" before any "/" would read as a scheme; directory names carry "/" only at their end.
  if (name.find(':') != std::string_view::npos) out.append("./");
  platform::AppendPathEscaped(name, out);
  if (is_dir) out.push_back('/');
}

void AppendLinkText(std::string_view name, bool is_dir, std::string& out) {
  platform::AppendHtmlEscaped(name, out);
  if (is_dir) out.push_back('/');
}

asio::awaitable<void> ServeDirectory(httpserver::ReplyWriter& w, const httpserver::Request& r,
                                     platform::FileHandle dir, httpserver::Instant mod_time) {
  if (CheckIfModifiedSince(r, mod_time) == Decision::kFails) {
    NotModifiedReply(w);
    co_return;
  }
  char date[29];
  httpserver::FormatHttpDate(mod_time.sec, date);
  w.header().Set(httpserver::field::kLastModified, std::string_view(date, sizeof date));

  std::string pool;
  std::vector<ListingEntry> entries;
  if (!platform::ReadDirectory(dir, pool, entries)) {
    co_await httpserver::ErrorReply(w, kErrorReadingDirectory, 500);
    co_return;
  }
  w.header().Set(httpserver::field::kContentType, kListingType);
  std::string body;
  AppendListing(entries, body);
  const std::string_view all(body);
  for (std::size_t off = 0; off < all.size(); off += kListingSlice) {
    auto res = co_await w.Write(all.substr(off, kListingSlice));
    if (res.ec) co_return;
  }
}

// The first eight bytes of a name as a big-endian number, a shorter name padded with zero bytes:
// keys compare as the names' first eight bytes do, and a short name sorts before the longer ones
// it begins, as no name holds a zero byte.
uint64_t SortKey(std::string_view name) {
  uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    key = (key << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  return key;
}

// Names in byte order. A directory gives its names in the order of its own hashing, so a sort by
// comparisons guesses wrong at half of them: the eight-byte keys are sorted by their bytes instead
// (a pass per byte, none for a byte that all keys share), and only names that share a key are
// compared as texts.
void SortByName(std::vector<ListingEntry>& entries) {
  struct Keyed {
    uint64_t key;
    ListingEntry entry;
  };
  const std::size_t n = entries.size();
  if (n < 2) return;
  std::vector<Keyed> keyed(n);
  std::vector<Keyed> spare(n);
  for (std::size_t i = 0; i < n; ++i) keyed[i] = Keyed{SortKey(entries[i].name), entries[i]};
  for (int shift = 0; shift < 64; shift += 8) {
    const auto byte = [shift](const Keyed& k) { return (k.key >> shift) & 0xFF; };
    std::array<std::size_t, 257> start{};
    for (const Keyed& k : keyed) ++start[byte(k) + 1];
    if (start[byte(keyed.front()) + 1] == n) continue;
    for (std::size_t b = 0; b < 256; ++b) start[b + 1] += start[b];
    for (const Keyed& k : keyed) spare[start[byte(k)]++] = k;
    keyed.swap(spare);
  }
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && keyed[j].key == keyed[i].key) ++j;
    if (j - i > 1) {
      std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(i),
                keyed.begin() + static_cast<std::ptrdiff_t>(j),
                [](const Keyed& a, const Keyed& b) { return a.entry.name < b.entry.name; });
    }
    i = j;
  }
  for (std::size_t i = 0; i < n; ++i) entries[i] = keyed[i].entry;
}

}  // namespace

void AppendListing(std::vector<ListingEntry>& entries, std::string& out) {
  // Names are compared as bytes, before the "/" of directories is added.
  SortByName(entries);
  std::size_t estimate = 14;
  for (const ListingEntry& e : entries) estimate += 20 + 3 * e.name.size();
  out.reserve(out.size() + estimate);
  out.append("<pre>\n");
  for (const ListingEntry& e : entries) {
    out.append("<a href=\"");
    AppendLinkTarget(e.name, e.is_dir, out);
    out.append("\">");
    AppendLinkText(e.name, e.is_dir, out);
    out.append("</a>\n");
  }
  out.append("</pre>\n");
}

FileServer::FileServer(std::string root) : root_(platform::CleanPath(root)) {}

asio::awaitable<void> FileServer::Serve(httpserver::ReplyWriter& w, httpserver::Request& r) {
  std::string& path = r.url.path;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');

  if (path.size() >= kIndexSuffix.size() &&
      std::string_view(path).substr(path.size() - kIndexSuffix.size()) == kIndexSuffix) {
    LocalRedirect(w, r, "./");
    co_return;
  }

  std::string clean_storage;
  const std::string_view clean = RootedClean(path, clean_storage);
  auto opened = OpenUnderRoot(root_, clean);
  if (!opened) {
    co_await ReplyForError(w, opened.error().sys_code);
    co_return;
  }
  platform::UniqueFile file = std::move(opened.value());
  platform::FileStatus st;
  if (int err = 0; !platform::StatFile(file.get(), &st, &err)) {
    co_await ReplyForError(w, err);
    co_return;
  }

  const bool ends_with_slash = path.back() == '/';
  if (st.is_dir && !ends_with_slash) {
    std::string target(LastElement(path));
    target.push_back('/');
    LocalRedirect(w, r, target);
    co_return;
  }
  if (!st.is_dir && ends_with_slash) {
    std::string target("../");
    target.append(LastElement(path));
    LocalRedirect(w, r, target);
    co_return;
  }

  std::string_view base_name = LastElement(clean == "/" ? std::string_view(root_) : clean);
  if (st.is_dir) {
    std::string index_name(clean == "/" ? std::string_view() : std::string_view(clean));
    index_name.append(kIndexSuffix);
    if (auto index = OpenUnderRoot(root_, index_name)) {
      platform::FileStatus index_st;
      if (int err = 0; platform::StatFile(index->get(), &index_st, &err)) {
        file = std::move(index.value());
        st = index_st;
        base_name = kIndexName;
      }
    }
  }

  if (st.is_dir) {
    co_await ServeDirectory(w, r, file.get(), ModTime(st));
  } else {
    co_await ServeFile(w, r, base_name, ModTime(st), st.size, file.get());
  }
}

}  // namespace velmora::staticfiles
