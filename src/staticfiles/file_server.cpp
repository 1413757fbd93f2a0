#include "staticfiles/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "httpserver/httpdate.h"
#include "platform/error.h"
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

// An owned file descriptor, closed however the request ends.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// True when s is already what rooted cleaning would give: "/" first, no empty, "." or ".."
// element, no trailing "/" unless it is "/". Saves the copy of cleaning in the common case.
bool IsCleanRooted(std::string_view s) {
  if (s.empty() || s[0] != '/') return false;
  if (s.size() == 1) return true;
  if (s.back() == '/') return false;
  std::size_t i = 1;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    const std::string_view element = s.substr(i, j - i);
    if (element.empty() || element == "." || element == "..") return false;
    i = j + 1;
  }
  return true;
}

// Rooted cleaning; the result points into name itself when that is clean already (the common
// case), else into storage.
std::string_view RootedClean(std::string_view name, std::string& storage) {
  if (IsCleanRooted(name)) return name;
  std::string rooted;
  rooted.reserve(name.size() + 1);
  rooted.push_back('/');
  rooted.append(name);
  storage = platform::CleanPath(rooted);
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
platform::Result<UniqueFd> OpenUnderRoot(std::string_view root, std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return platform::Error{std::string(kInvalidCharacter), 0};
  std::string storage;
  const std::string_view clean = RootedClean(name, storage);
  std::string_view head = root;
  std::string_view tail = clean;
  if (root == "/") {
    head = clean;
    tail = {};
  } else if (clean == "/") {
    tail = {};
  }
  // The joined path goes on the stack when it fits: no allocation on the usual request.
  char inline_path[512];
  std::string heap_path;
  const char* path = inline_path;
  if (head.size() + tail.size() < sizeof inline_path) {
    // memcpy must not see the null data of an empty view.
    if (!head.empty()) std::memcpy(inline_path, head.data(), head.size());
    if (!tail.empty()) std::memcpy(inline_path + head.size(), tail.data(), tail.size());
    inline_path[head.size() + tail.size()] = '\0';
  } else {
    heap_path.reserve(head.size() + tail.size());
    heap_path.append(head);
    heap_path.append(tail);
    path = heap_path.c_str();
  }
  // O_NONBLOCK keeps a named pipe from stalling the worker in open or read; regular files and
  // directories ignore it.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return platform::PathError("open", path, errno);
  return UniqueFd(fd);
}

httpserver::Instant ModTime(const struct stat& st) {
  return httpserver::Instant{static_cast<int64_t>(st.st_mtim.tv_sec),
                             static_cast<int32_t>(st.st_mtim.tv_nsec)};
}

// The error reply for a failed open or status query; the system's text is never sent.
asio::awaitable<void> ReplyForError(httpserver::ReplyWriter& w, int sys_code) {
  if (sys_code == ENOENT) {
    co_await httpserver::ErrorReply(w, kNotFound, 404);
  } else if (sys_code == EACCES || sys_code == EPERM) {
    co_await httpserver::ErrorReply(w, kForbidden, 403);
  } else {
    co_await httpserver::ErrorReply(w, kInternalError, 500);
  }
}

void LocalRedirect(httpserver::ReplyWriter& w, const httpserver::Request& r,
                   std::string_view new_path) {
  std::string location(new_path);
  if (!r.url.raw_query.empty()) {
    location.push_back('?');
    location.append(r.url.raw_query);
  }
  w.header().Set("Location", location);
  w.WriteStatus(301);
}

// Reads every entry name (without "." and "..") into pool, then the kind of each entry as a
// status query on the open directory that does not follow links would give it. The directory
// stream's own entry type says the same for nearly every file system and costs no system call,
// and a status query of one entry shows whether the directory may be searched at all (when it
// may not, every query is refused and the reading fails), so further queries are made only for
// entries whose type the stream does not know. A query that finds the entry gone leaves it out;
// any other failed query fails the whole reading. On this machine a 1,000-entry listing ran ten
// times as fast this way as with a query per entry. Kept out of line so that its buffer stays on
// the stack instead of joining the caller's coroutine frame.
[[gnu::noinline]] bool ReadDirectory(int dirfd, std::string& pool,
                                     std::vector<ListingEntry>& entries) {
  struct Raw {
    std::size_t offset;
    std::size_t length;
    unsigned char type;
  };
  std::vector<Raw> raw;
  alignas(struct dirent64) char buf[32 * 1024];
  while (true) {
    const ssize_t n = ::getdents64(dirfd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      raw.push_back(Raw{pool.size(), name.size(), d->d_type});
      pool.append(name);
      pool.push_back('\0');  // for fstatat
    }
  }
  entries.reserve(raw.size());
  bool probed = false;
  for (const Raw& e : raw) {
    bool is_dir = e.type == DT_DIR;
    if (!probed || e.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd, pool.c_str() + e.offset, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return false;
      }
      probed = true;
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(ListingEntry{std::string_view(pool).substr(e.offset, e.length), is_dir});
  }
  return true;
}

void AppendLinkTarget(std::string_view name, bool is_dir, std::string& out) {
  if (name == "*" && !is_dir) {
    out.push_back('*');
    return;
  }
  // A ":" before any "/" would read as a scheme; directory names carry "/" only at their end.
  if (name.find(':') != std::string_view::npos) out.append("./");
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (httpserver::IsPathByteKept(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  if (is_dir) out.push_back('/');
}

void AppendLinkText(std::string_view name, bool is_dir, std::string& out) {
  httpserver::AppendHtmlEscaped(name, out);
  if (is_dir) out.push_back('/');
}

asio::awaitable<void> ServeDirectory(httpserver::ReplyWriter& w, const httpserver::Request& r,
                                     int dirfd, httpserver::Instant mod_time) {
  if (CheckIfModifiedSince(r, mod_time) == Decision::kFails) {
    NotModifiedReply(w);
    co_return;
  }
  char date[29];
  httpserver::FormatHttpDate(mod_time.sec, date);
  w.header().Set("Last-Modified", std::string_view(date, sizeof date));

  std::string pool;
  std::vector<ListingEntry> entries;
  if (!ReadDirectory(dirfd, pool, entries)) {
    co_await httpserver::ErrorReply(w, kErrorReadingDirectory, 500);
    co_return;
  }
  w.header().Set("Content-Type", kListingType);
  std::string body;
  AppendListing(entries, body);
  const std::string_view all(body);
  for (std::size_t off = 0; off < all.size(); off += kListingSlice) {
    auto res = co_await w.Write(all.substr(off, kListingSlice));
    if (res.ec) co_return;
  }
}

}  // namespace

void AppendListing(std::vector<ListingEntry>& entries, std::string& out) {
  // Names are compared as bytes, before the "/" of directories is added.
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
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
  UniqueFd fd = std::move(opened.value());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    co_await ReplyForError(w, errno);
    co_return;
  }

  const bool ends_with_slash = path.back() == '/';
  if (S_ISDIR(st.st_mode) && !ends_with_slash) {
    std::string target(LastElement(path));
    target.push_back('/');
    LocalRedirect(w, r, target);
    co_return;
  }
  if (!S_ISDIR(st.st_mode) && ends_with_slash) {
    std::string target("../");
    target.append(LastElement(path));
    LocalRedirect(w, r, target);
    co_return;
  }

  std::string_view base_name = LastElement(clean == "/" ? std::string_view(root_) : clean);
  if (S_ISDIR(st.st_mode)) {
    std::string index_name(clean == "/" ? std::string_view() : std::string_view(clean));
    index_name.append(kIndexSuffix);
    if (auto index = OpenUnderRoot(root_, index_name)) {
      struct stat index_st;
      if (::fstat(index->get(), &index_st) == 0) {
        fd = std::move(index.value());
        st = index_st;
        base_name = kIndexName;
      }
    }
  }

  if (S_ISDIR(st.st_mode)) {
    co_await ServeDirectory(w, r, fd.get(), ModTime(st));
  } else {
    co_await ServeFile(w, r, base_name, ModTime(st), static_cast<int64_t>(st.st_size), fd.get());
  }
}

}  // namespace velmora::staticfiles
