#include "httpserver/http/request.h"

#include "base/encoding.h"

namespace velmora::httpserver {

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Canonicalises a name in place (see CanonicalHeaderKey).
void Canonicalize(std::string& name) {
  // Most names come canonical already: one pass finds the first letter in the wrong case, if
  // any, and checks the bytes before it.
  const std::size_t first = FirstCaseFault(name);
  if (first == std::string_view::npos || first == name.size()) return;
  bool upper = first == 0 || name[first - 1] == '-';
  for (std::size_t i = first + 1; i < name.size(); ++i) {
    if (!IsTokenByte(static_cast<unsigned char>(name[i]))) return;
  }
  for (std::size_t i = first; i < name.size(); ++i) {
    char& c = name[i];
    if (upper && IsLower(c))
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && IsUpper(c))
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  Canonicalize(out);
  return out;
}

namespace {

constexpr auto& EqualFold = platform::EqualFoldAscii;

bool AllTokenBytes(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// Whether a stored (canonical) name is the canonical form of `name`. A name of token bytes has
// the canonical form of every name equal to it but for letter case, and no name with another
// byte compares equal to it that way; other names are their own canonical form. So lookups
// need no canonical copy of the name asked for.
template <typename Fields>
auto FindIn(Fields& fields, std::string_view name) -> decltype(&fields.front()) {
  // Names are mostly asked for in their canonical form: an exact match settles it, and the
  // bytes of the name are looked at only for a stored name of its length that differs.
  enum { kUnknown, kToken, kOther } kind = kUnknown;
  for (auto& f : fields) {
    if (f.name.size() != name.size()) continue;
    if (f.name == name) return &f;
    if (kind == kUnknown) kind = AllTokenBytes(name) ? kToken : kOther;
    if (kind == kToken && EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

}  // namespace

Header::Field* Header::Find(std::string_view name) { return FindIn(fields_, name); }

const Header::Field* Header::Find(std::string_view name) const { return FindIn(fields_, name); }

void Header::Set(std::string_view name, std::string_view value) {
  if (Field* f = Find(name)) {
    ReplaceValues(*f, value);
    return;
  }
  AppendField(name, value);
}

void Header::ReplaceValues(Field& f, std::string_view value) {
  if (f.values.empty()) {
    f.values.emplace_back(value);
    return;
  }
  // Into the first value's storage; the others go only after it, as `value` may be one of them.
  f.values.front().assign(value);
  f.values.erase(f.values.begin() + 1, f.values.end());
}

void Header::Set(FieldName name, std::string_view value) {
  // Stored names are canonical, and so is this one: equal bytes are the only match.
  for (Field& f : fields_) {
    if (f.name == name.text()) {
      ReplaceValues(f, value);
      return;
    }
  }
  AppendField(name.text(), value, NameForm::kCanonical);
}

void Header::Add(std::string_view name, std::string_view value) {
  if (Field* f = Find(name)) {
    f->values.emplace_back(value);
    return;
  }
  AppendField(name, value);
}

void Header::AppendField(std::string_view name, std::string_view value, NameForm form) {
  // Spare storage only while no field moves: `name` or `value` may point into one.
  if (spare_.fields.empty() || fields_.size() == fields_.capacity()) {
    fields_.push_back(Field{std::string(name), {std::string(value)}});
  } else {
    AddValue(NewField(name), value);
  }
  if (form == NameForm::kAsGiven) Canonicalize(fields_.back().name);
}

void Header::Clear() {
  for (auto& f : fields_) Keep(f);
  fields_.clear();
}

Header::Field& Header::NewField(std::string_view canonical_name) {
  if (spare_.fields.empty()) {
    fields_.push_back(Field{std::string(canonical_name), {}});
  } else {
    fields_.push_back(std::move(spare_.fields.back()));
    spare_.fields.pop_back();
    fields_.back().name.assign(canonical_name);
  }
  return fields_.back();
}

void Header::AddValue(Field& field, std::string_view value) {
  if (spare_.values.empty()) {
    field.values.emplace_back(value);
    return;
  }
  std::string& v = field.values.emplace_back(std::move(spare_.values.back()));
  spare_.values.pop_back();
  v.assign(value);
}

void Header::AddCanonical(std::string name, std::string value) {
  for (auto& f : fields_) {
    if (f.name == name) {
      f.values.push_back(std::move(value));
      return;
    }
  }
  fields_.push_back(Field{std::move(name), {std::move(value)}});
}

std::string_view Header::Get(std::string_view name) const {
  const Field* f = Find(name);
  if (f == nullptr || f->values.empty()) return {};
  return f->values.front();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  const Field* f = Find(name);
  return f ? &f->values : nullptr;
}

bool Header::Has(std::string_view name) const { return Find(name) != nullptr; }

void Header::Del(std::string_view name) {
  if (Field* f = Find(name)) Remove(*f);
}

void Header::Remove(Field& field) {
  // Its storage is kept like that of a cleared field: a field removed from every request (the
  // head reader's "Host") would otherwise be freed and made anew each time.
  Keep(field);
  fields_.erase(fields_.begin() + (&field - fields_.data()));
}

void Header::Keep(Field& f) {
  for (auto& v : f.values) {
    if (spare_.values.size() < kSpareLimit && v.capacity() <= kSpareCapacity) {
      spare_.values.push_back(std::move(v));
    }
  }
  if (spare_.fields.size() < kSpareLimit && f.name.capacity() <= kSpareCapacity &&
      f.values.capacity() <= kSpareLimit) {
    f.values.clear();
    spare_.fields.push_back(std::move(f));
  }
}

static bool IsTokenBoundary(char c) { return c == ' ' || c == '\t' || c == ','; }

bool HasToken(std::string_view v, std::string_view token) {
  if (token.size() > v.size()) return false;
  for (std::size_t i = 0; i + token.size() <= v.size(); ++i) {
    if (!EqualFold(v.substr(i, token.size()), token)) continue;
    bool left = i == 0 || IsTokenBoundary(v[i - 1]);
    std::size_t end = i + token.size();
    bool right = end == v.size() || IsTokenBoundary(v[end]);
    if (left && right) return true;
  }
  return false;
}

namespace {

// A kept request keeps each text's storage up to this size: a long target is not carried along
// for every later request.
constexpr std::size_t kKeptTextCapacity = 1024;

void ClearKeeping(std::string& s) {
  if (s.capacity() > kKeptTextCapacity) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

void Url::Reset() {
  ClearKeeping(scheme);
  ClearKeeping(user_info);
  has_user_info = false;
  ClearKeeping(host);
  ClearKeeping(path);
  ClearKeeping(raw_query);
  force_query = false;
}

void Request::Reset() {
  ClearKeeping(method);
  ClearKeeping(target);
  ClearKeeping(proto);
  proto_major = 1;
  proto_minor = 1;
  url.Reset();
  ClearKeeping(host);
  header.Clear();
  content_length = 0;
  chunked = false;
  trailer_names.clear();
  ClearKeeping(remote_addr);
  body = nullptr;
  half_close_after_reply = false;
}

}  // namespace velmora::httpserver
