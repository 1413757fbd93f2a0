#include "staticfiles/mime_types.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "base/encoding.h"
#include "base/utf8.h"

namespace velmora::staticfiles {
namespace {

// Built-in rows; their text types already name a charset, so they enter the tables unchanged.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kBuiltinTypes = {{
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".js", "application/x-javascript"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".xml", "text/xml; charset=utf-8"},
}};

constexpr std::array<const char*, 3> kSystemTables = {"/etc/mime.types", "/etc/apache2/mime.types",
                                                      "/etc/apache/mime.types"};

// A line of a system table holds at most this many bytes before its line feed.
constexpr size_t kMaxLine = 65535;

using platform::UnicodeSpaceAt;

std::string_view TrimSpace(std::string_view s) { return platform::TrimUnicodeSpace(s); }

// ---- media types ------------------------------------------------------------------------

bool IsTokenChar(unsigned char c) {
  if (c < 0x21 || c > 0x7E) return false;
  constexpr std::string_view kSeparators = "()<>[]@,;:\\\"/?=";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// Percent-decoding; a malformed escape gives the empty text.
std::string PercentDecode(std::string_view s) {
  std::string out;
  if (!platform::AppendPercentDecoded(s, out)) return {};
  return out;
}

// An extended value: charset "'" language "'" percent-encoded text. Only the two character sets
// that need no conversion are decoded; the others, and malformed values, give the empty text.
std::string DecodeExtendedValue(std::string_view v) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return {};
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return {};
  const std::string_view charset = v.substr(0, q1);
  if (!platform::EqualFoldAscii(charset, "us-ascii") &&
      !platform::EqualFoldAscii(charset, "utf-8")) {
    return {};
  }
  return PercentDecode(v.substr(q2 + 1));
}

// Joins the RFC 2231 forms of the parameter `base` found in `pieces`; false when there are none.
bool JoinContinuations(const std::map<std::string, std::string>& pieces, const std::string& base,
                       std::string* out) {
  if (auto it = pieces.find(base + "*"); it != pieces.end()) {
    *out = DecodeExtendedValue(it->second);
    return true;
  }
  bool found = false;
  out->clear();
  for (int n = 0;; ++n) {
    const std::string name = base + "*" + std::to_string(n);
    if (auto it = pieces.find(name); it != pieces.end()) {
      *out += it->second;
    } else if (auto enc = pieces.find(name + "*"); enc != pieces.end()) {
      *out += n == 0 ? DecodeExtendedValue(enc->second) : PercentDecode(enc->second);
    } else {
      break;
    }
    found = true;
  }
  return found;
}

// Reads the parameter run of a media type from `s` (which begins at the first ";").
class ParamReader {
 public:
  explicit ParamReader(std::string_view s) : s_(s) {}

  bool Read(std::map<std::string, std::string>* plain, std::map<std::string, std::string>* pieces) {
    std::set<std::string> seen;
    for (;;) {
      SkipSpace();
      if (i_ == s_.size()) return true;
      if (s_[i_] != ';') return false;
      ++i_;
      // A lone trailing ";" ends the run.
      if (TrimSpace(s_.substr(i_)).empty()) return true;
      SkipSpace();
      std::string name(Token());
      if (name.empty()) return false;
      SkipSpace();
      if (i_ == s_.size() || s_[i_] != '=') return false;
      ++i_;
      SkipSpace();
      std::string value;
      if (i_ < s_.size() && s_[i_] == '"') {
        if (!QuotedString(&value)) return false;
      } else {
        value = Token();
        if (value.empty()) return false;
      }
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      if (!seen.insert(name).second) return false;
      auto& target = name.find('*') == std::string::npos ? *plain : *pieces;
      target[name] = std::move(value);
    }
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size()) {
      const size_t n = UnicodeSpaceAt(s_, i_);
      if (n == 0) return;
      i_ += n;
    }
  }

  std::string_view Token() {
    const size_t start = i_;
    while (i_ < s_.size() && IsTokenChar(static_cast<unsigned char>(s_[i_]))) ++i_;
    return s_.substr(start, i_ - start);
  }

  bool QuotedString(std::string* out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (i_ + 1 == s_.size()) return false;
        const char next = s_[i_ + 1];
        if (IsTokenChar(static_cast<unsigned char>(next))) {
          *out += c;  // the backslash stands for itself; the token character follows as usual
          ++i_;
        } else {
          *out += next;
          i_ += 2;
        }
        continue;
      }
      if (c == '\r' || c == '\n') return false;
      *out += c;
      ++i_;
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

void AppendParamValue(std::string* out, std::string_view value) {
  if (IsToken(value)) {
    *out += value;
    return;
  }
  *out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '"';
}

}  // namespace

std::string_view ExtensionOf(std::string_view name, platform::FileRules rules) {
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (platform::IsPathSeparator(c, rules)) break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

bool ParseMediaType(std::string_view text, MediaType* out) {
  const size_t semi = text.find(';');
  std::string type = UnicodeLower(TrimSpace(text.substr(0, semi)));
  const size_t slash = type.find('/');
  if (!IsToken(std::string_view(type).substr(0, slash))) return false;
  if (slash != std::string::npos && !IsToken(std::string_view(type).substr(slash + 1))) {
    return false;
  }
  std::map<std::string, std::string> plain, pieces;
  if (semi != std::string_view::npos && !ParamReader(text.substr(semi)).Read(&plain, &pieces)) {
    return false;
  }
  // RFC 2231 forms become one parameter under their base name.
  std::set<std::string> bases;
  for (const auto& [name, value] : pieces) {
    const std::string base = name.substr(0, name.find('*'));
    if (!base.empty()) bases.insert(base);
  }
  for (const std::string& base : bases) {
    std::string joined;
    if (JoinContinuations(pieces, base, &joined)) plain[base] = std::move(joined);
  }
  out->type = std::move(type);
  out->params.assign(plain.begin(), plain.end());
  return true;
}

std::optional<std::string> StoredMediaType(std::string_view text) {
  MediaType mt;
  if (!ParseMediaType(text, &mt)) return std::nullopt;
  std::string stored;
  auto charset = std::find_if(mt.params.begin(), mt.params.end(),
                              [](const auto& p) { return p.first == "charset"; });
  if (text.substr(0, 5) == "text/" && (charset == mt.params.end() || charset->second.empty())) {
    constexpr std::string_view kDefaultCharset = "utf-8";
    if (charset == mt.params.end()) {
      auto at = std::lower_bound(mt.params.begin(), mt.params.end(), std::string("charset"),
                                 [](const auto& p, const std::string& n) { return p.first < n; });
      mt.params.insert(at, {"charset", std::string(kDefaultCharset)});
    } else {
      charset->second = kDefaultCharset;
    }
    // Re-formed: values outside ASCII are not tokens, so they are written quoted as they stand.
    stored = mt.type;
    for (const auto& [name, value] : mt.params) {
      stored += "; ";
      stored += name;
      stored += '=';
      AppendParamValue(&stored, value);
    }
  } else {
    stored = text;
  }
  // Decoded parameters can hold any byte; such a type must not break the reply's head.
  if (stored.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  return stored;
}

MimeTable::MimeTable(std::vector<std::string> files) : files_(std::move(files)) {}

MimeTable::MimeTable(RegistryReader reader) : registry_(reader) {}

std::string_view MimeTable::Lookup(std::string_view ext) {
  // The once flag orders the loading before every lookup, and nothing changes the tables after.
  std::call_once(loaded_, [this] { Load(); });
  if (auto it = exact_.find(ext); it != exact_.end() && !it->second.empty()) return it->second;
  const bool ascii = std::all_of(ext.begin(), ext.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  Map::const_iterator it;
  if (!ascii) {
    it = lower_.find(UnicodeLower(ext));
  } else if (std::none_of(ext.begin(), ext.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    it = lower_.find(ext);
  } else {
    std::string key(ext);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    it = lower_.find(key);
  }
  return it == lower_.end() ? std::string_view() : std::string_view(it->second);
}

void MimeTable::Load() {
  try {
    for (const auto& [ext, type] : kBuiltinTypes) {
      exact_.emplace(ext, type);
      lower_.emplace(ext, type);
    }
    for (const std::string& path : files_) {
      // A file that cannot be read to its end keeps what it gave and ends the loading.
      if (!ReadFile(path)) break;
    }
    if (registry_ != nullptr) {
      // Names that cannot all be read add nothing at all.
      if (auto entries = registry_()) {
        for (const auto& e : *entries) Add(e.extension, e.media_type);
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory while loading: the tables keep what they hold, and the loading is done.
  }
}

bool MimeTable::ReadFile(const std::string& path) {
  auto opened = platform::OpenForReading(path.c_str());
  if (!opened) return true;  // absent or not permitted: passed over
  const platform::UniqueFile f(opened.value());
  std::string line;
  std::string buf(65536, '\0');  // on the heap: the first lookup may run on a small stack
  bool ok = true;
  for (;;) {
    int err = 0;
    const int64_t n = platform::ReadFile(f.get(), buf.data(), buf.size(), &err);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) {
      if (!line.empty()) AddLine(line);
      break;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (ok && !chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      if (line.size() + piece.size() > kMaxLine) {
        ok = false;
        break;
      }
      line += piece;
      if (lf == std::string_view::npos) break;
      AddLine(line);
      line.clear();
      chunk.remove_prefix(lf + 1);
    }
    if (!ok) break;
  }
  return ok;
}

void MimeTable::AddLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < line.size();) {
    if (const size_t n = UnicodeSpaceAt(line, i); n != 0) {
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < line.size() && UnicodeSpaceAt(line, i) == 0) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 2 || fields[0][0] == '#') return;
  for (size_t k = 1; k < fields.size() && fields[k][0] != '#'; ++k) {
    Add(std::string(".") += fields[k], fields[0]);
  }
}

void MimeTable::Add(std::string_view ext, std::string_view media_type) {
  std::optional<std::string> stored = StoredMediaType(media_type);
  if (!stored) return;
  std::string lower_ext = UnicodeLower(ext);
  exact_.insert_or_assign(std::string(ext), *stored);
  lower_.insert_or_assign(std::move(lower_ext), std::move(*stored));
}

std::string_view TypeByExtension(std::string_view ext) {
  // Never destroyed: lookups may still run on other threads while the process exits.
  static MimeTable* const table =
      platform::kNativeFileRules == platform::FileRules::kWindows
          ? new MimeTable(&platform::RegistryContentTypes)
          : new MimeTable(std::vector<std::string>(kSystemTables.begin(), kSystemTables.end()));
  return table->Lookup(ext);
}

}  // namespace velmora::staticfiles
