/*
 * Stores header fields and provides the token checks the HTTP code uses. Header keeps its fields
 * in insertion order, each under a canonical name together with all of its values. Every lookup
 * canonicalises the name it is given, and Find scans the fields in order. AddCanonical skips
 * canonicalisation for callers that already hold a canonical name. HasToken looks for a token,
 * ignoring ASCII case, between commas or whitespace.
 */
#include "httpserver/request.h"

namespace velmora::httpserver {

// A token byte is a letter, a digit or one of the fifteen marks listed. Spaces, control bytes and
// bytes at 0x80 or above are not.
bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// A name containing any non-token byte is returned as it is. Otherwise each letter at the start or
// after '-' is uppercased and every other letter lowercased; for example, "x-b3-id" becomes
// "X-B3-Id".
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Header::Field* Header::Find(std::string_view canonical) {
  for (auto& f : fields_) {
    if (f.name == canonical) return &f;
  }
  return nullptr;
}

const Header::Field* Header::Find(std::string_view canonical) const {
  for (const auto& f : fields_) {
    if (f.name == canonical) return &f;
  }
  return nullptr;
}

// Set replaces every existing value with one value, whereas Add appends another value to the
// field.
void Header::Set(std::string_view name, std::string_view value) {
  std::string key = CanonicalHeaderKey(name);
  if (Field* f = Find(key)) {
    f->values.assign(1, std::string(value));
    return;
  }
  fields_.push_back(Field{std::move(key), {std::string(value)}});
}

void Header::Add(std::string_view name, std::string_view value) {
  AddCanonical(CanonicalHeaderKey(name), std::string(value));
}

// The name is stored as given without any check, so it must already be canonical or later lookups
// will miss it.
void Header::AddCanonical(std::string name, std::string value) {
  if (Field* f = Find(name)) {
    f->values.push_back(std::move(value));
    return;
  }
  fields_.push_back(Field{std::move(name), {std::move(value)}});
}

std::string_view Header::Get(std::string_view name) const {
  const Field* f = Find(CanonicalHeaderKey(name));
  // A missing field gives an empty view, which looks the same as an empty value; Has or Values
  // tell the two apart.
  if (f == nullptr || f->values.empty()) return {};
  return f->values.front();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  const Field* f = Find(CanonicalHeaderKey(name));
  return f ? &f->values : nullptr;
}

bool Header::Has(std::string_view name) const { return Find(CanonicalHeaderKey(name)) != nullptr; }

// Removes the whole field, with all of its values.
void Header::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (it->name == key) {
      fields_.erase(it);
      return;
    }
  }
}

static bool IsTokenBoundary(char c) { return c == ' ' || c == '\t' || c == ','; }

static bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// For example, in "keep-alive, Upgrade" the token "upgrade" matches at index 12 because a space
// comes before it and the end of the string after it. "upgraded" would fail the right boundary.
bool HasToken(std::string_view v, std::string_view token) {
  if (token.size() > v.size()) return false;
  // Every start position is tried, so a match that fails its boundary check does not stop a later
  // match.
  for (std::size_t i = 0; i + token.size() <= v.size(); ++i) {
    if (!EqualFold(v.substr(i, token.size()), token)) continue;
    bool left = i == 0 || IsTokenBoundary(v[i - 1]);
    std::size_t end = i + token.size();
    bool right = end == v.size() || IsTokenBoundary(v[end]);
    if (left && right) return true;
  }
  return false;
}

}  // namespace velmora::httpserver
