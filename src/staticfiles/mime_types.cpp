#include "staticfiles/mime_types.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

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

// ---- UTF-8 and Unicode character classes ------------------------------------------------

// Decodes the character at s[i]. Returns its length in bytes, or 0 when the byte there does not
// begin a valid UTF-8 sequence (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t n;
  char32_t v, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, v = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, v = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = v << 6 | (b(k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

void AppendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | c >> 12);
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | c >> 18);
    *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Characters with the Unicode White_Space property.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The byte length of the white-space character at s[i], 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  char32_t c;
  const size_t n = DecodeUtf8(s, i, &c);
  return n != 0 && IsUnicodeSpace(c) ? n : 0;
}

std::string_view TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = SpaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: walk back to the start of the last character and test it.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const size_t n = SpaceAt(s, start);
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

// Simple lower-case mappings of the Unicode 14.0 character database above U+007F, written by
// scripts/gen_lower_table.py, as runs: every `stride`-th character from `first` to `last` maps
// to itself plus `delta`.
struct LowerRun {
  char32_t first, last;
  int32_t delta;
  int32_t stride;
};
constexpr LowerRun kLowerRuns[] = {
    {0x00C0, 0x00D6, 32, 1},     {0x00D8, 0x00DE, 32, 1},     {0x0100, 0x012E, 1, 2},
    {0x0130, 0x0130, -199, 1},   {0x0132, 0x0136, 1, 2},      {0x0139, 0x0147, 1, 2},
    {0x014A, 0x0176, 1, 2},      {0x0178, 0x0178, -121, 1},   {0x0179, 0x017D, 1, 2},
    {0x0181, 0x0181, 210, 1},    {0x0182, 0x0184, 1, 2},      {0x0186, 0x0186, 206, 1},
    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 205, 1},    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1},     {0x018F, 0x018F, 202, 1},    {0x0190, 0x0190, 203, 1},
    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 205, 1},    {0x0194, 0x0194, 207, 1},
    {0x0196, 0x0196, 211, 1},    {0x0197, 0x0197, 209, 1},    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 211, 1},    {0x019D, 0x019D, 213, 1},    {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2},      {0x01A6, 0x01A6, 218, 1},    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 218, 1},    {0x01AC, 0x01AC, 1, 1},      {0x01AE, 0x01AE, 218, 1},
    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 217, 1},    {0x01B3, 0x01B5, 1, 2},
    {0x01B7, 0x01B7, 219, 1},    {0x01B8, 0x01B8, 1, 1},      {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1},      {0x01C5, 0x01C5, 1, 1},      {0x01C7, 0x01C7, 2, 1},
    {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 2, 1},      {0x01CB, 0x01DB, 1, 2},
    {0x01DE, 0x01EE, 1, 2},      {0x01F1, 0x01F1, 2, 1},      {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1},    {0x01F7, 0x01F7, -56, 1},    {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1},   {0x0222, 0x0232, 1, 2},      {0x023A, 0x023A, 10795, 1},
    {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, -163, 1},   {0x023E, 0x023E, 10792, 1},
    {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, -195, 1},   {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1},     {0x0246, 0x024E, 1, 2},      {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 116, 1},    {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1},     {0x038C, 0x038C, 64, 1},     {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1},     {0x03A3, 0x03AB, 32, 1},     {0x03CF, 0x03CF, 8, 1},
    {0x03D8, 0x03EE, 1, 2},      {0x03F4, 0x03F4, -60, 1},    {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1},     {0x03FA, 0x03FA, 1, 1},      {0x03FD, 0x03FF, -130, 1},
    {0x0400, 0x040F, 80, 1},     {0x0410, 0x042F, 32, 1},     {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2},      {0x04C0, 0x04C0, 15, 1},     {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2},      {0x0531, 0x0556, 48, 1},     {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1},   {0x10CD, 0x10CD, 7264, 1},   {0x13A0, 0x13EF, 38864, 1},
    {0x13F0, 0x13F5, 8, 1},      {0x1C90, 0x1CBA, -3008, 1},  {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2},      {0x1E9E, 0x1E9E, -7615, 1},  {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1},     {0x1F18, 0x1F1D, -8, 1},     {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1},     {0x1F48, 0x1F4D, -8, 1},     {0x1F59, 0x1F5F, -8, 2},
    {0x1F68, 0x1F6F, -8, 1},     {0x1F88, 0x1F8F, -8, 1},     {0x1F98, 0x1F9F, -8, 1},
    {0x1FA8, 0x1FAF, -8, 1},     {0x1FB8, 0x1FB9, -8, 1},     {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1},     {0x1FC8, 0x1FCB, -86, 1},    {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1},     {0x1FDA, 0x1FDB, -100, 1},   {0x1FE8, 0x1FE9, -8, 1},
    {0x1FEA, 0x1FEB, -112, 1},   {0x1FEC, 0x1FEC, -7, 1},     {0x1FF8, 0x1FF9, -128, 1},
    {0x1FFA, 0x1FFB, -126, 1},   {0x1FFC, 0x1FFC, -9, 1},     {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1},  {0x212B, 0x212B, -8262, 1},  {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1},     {0x2183, 0x2183, 1, 1},      {0x24B6, 0x24CF, 26, 1},
    {0x2C00, 0x2C2F, 48, 1},     {0x2C60, 0x2C60, 1, 1},      {0x2C62, 0x2C62, -10743, 1},
    {0x2C63, 0x2C63, -3814, 1},  {0x2C64, 0x2C64, -10727, 1}, {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},      {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},      {0x2CEB, 0x2CED, 1, 2},
    {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 1, 2},      {0xA680, 0xA69A, 1, 2},
    {0xA722, 0xA72E, 1, 2},      {0xA732, 0xA76E, 1, 2},      {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2},      {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},      {0xA796, 0xA7A8, 1, 2},
    {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1}, {0xA7AC, 0xA7AC, -42315, 1},
    {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1},
    {0xA7B4, 0xA7C2, 1, 2},      {0xA7C4, 0xA7C4, -48, 1},    {0xA7C5, 0xA7C5, -42307, 1},
    {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},      {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2},      {0xA7F5, 0xA7F5, 1, 1},      {0xFF21, 0xFF3A, 32, 1},
    {0x10400, 0x10427, 40, 1},   {0x104B0, 0x104D3, 40, 1},   {0x10570, 0x1057A, 39, 1},
    {0x1057C, 0x1058A, 39, 1},   {0x1058C, 0x10592, 39, 1},   {0x10594, 0x10595, 39, 1},
    {0x10C80, 0x10CB2, 64, 1},   {0x118A0, 0x118BF, 32, 1},   {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

char32_t SimpleLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const auto* run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                                     [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (run == std::begin(kLowerRuns)) return c;
  --run;
  if (c > run->last || (c - run->first) % run->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + run->delta);
}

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a malformed escape gives the empty text.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return {};
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An extended value: charset "'" language "'" percent-encoded text. Only the two character sets
// that need no conversion are decoded; the others, and malformed values, give the empty text.
std::string DecodeExtendedValue(std::string_view v) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return {};
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return {};
  const std::string_view charset = v.substr(0, q1);
  if (!EqualsIgnoringAsciiCase(charset, "us-ascii") && !EqualsIgnoringAsciiCase(charset, "utf-8")) {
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
      const size_t n = SpaceAt(s_, i_);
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

std::string UnicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t n = DecodeUtf8(text, i, &c);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    AppendUtf8(&out, SimpleLower(c));
    i += n;
  }
  return out;
}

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

std::string MimeTable::Lookup(std::string_view ext) {
  std::call_once(loaded_, [this] { Load(); });
  std::shared_lock lock(mutex_);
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
  return it == lower_.end() ? std::string() : it->second;
}

void MimeTable::Load() {
  try {
    {
      std::unique_lock lock(mutex_);
      for (const auto& [ext, type] : kBuiltinTypes) {
        exact_.emplace(ext, type);
        lower_.emplace(ext, type);
      }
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
    if (const size_t n = SpaceAt(line, i); n != 0) {
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < line.size() && SpaceAt(line, i) == 0) ++i;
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
  std::unique_lock lock(mutex_);
  exact_.insert_or_assign(std::string(ext), *stored);
  lower_.insert_or_assign(std::move(lower_ext), std::move(*stored));
}

std::string TypeByExtension(std::string_view ext) {
  // Never destroyed: lookups may still run on other threads while the process exits.
  static MimeTable* const table =
      platform::kNativeFileRules == platform::FileRules::kWindows
          ? new MimeTable(&platform::RegistryContentTypes)
          : new MimeTable(std::vector<std::string>(kSystemTables.begin(), kSystemTables.end()));
  return table->Lookup(ext);
}

}  // namespace velmora::staticfiles
