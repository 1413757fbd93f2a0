#include "httpserver/http/request.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"

namespace velmora::httpserver {

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Canonicalises a name in place (see CanonicalHeaderKey); true when it is a token name, which
// is what a canonical form is made for.
bool Canonicalize(char* name, std::size_t size) {
  // Most names come canonical already: one pass finds the first letter in the wrong case, if
  // any, and checks the bytes before it.
  const std::size_t first = FirstCaseFault(std::string_view(name, size));
  if (first == std::string_view::npos) return false;
  if (first == size) return size > 0;
  bool upper = first == 0 || name[first - 1] == '-';
  for (std::size_t i = first + 1; i < size; ++i) {
    if (!IsTokenByte(static_cast<unsigned char>(name[i]))) return false;
  }
  for (std::size_t i = first; i < size; ++i) {
    char& c = name[i];
    if (upper && IsLower(c))
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && IsUpper(c))
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  CanonicalizeInto(name, out);
  return out;
}

bool CanonicalizeInto(std::string_view name, std::string& out) {
  out.assign(name);
  return Canonicalize(out.data(), out.size());
}

namespace {

constexpr auto& EqualFold = platform::EqualFoldAscii;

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
    if (f.name().size() != name.size()) continue;
    if (f.name() == name) return &f;
    if (kind == kUnknown) kind = IsTokenName(name) ? kToken : kOther;
    if (kind == kToken && EqualFold(f.name(), name)) return &f;
  }
  return nullptr;
}

template <typename Fields>
auto FindExact(Fields& fields, std::string_view canonical) -> decltype(&fields.front()) {
  for (auto& f : fields) {
    if (f.name() == canonical) return &f;
  }
  return nullptr;
}

// A header keeps this much of its text storage, and room for this many fields and further
// values, for the next request; what a larger head needed is freed.
constexpr std::size_t kKeptText = 4096;
constexpr std::size_t kKeptEntries = 64;
// The first block: a usual head's names and values.
constexpr std::size_t kFirstBlock = 512;

template <typename T>
void ClearKeepingSmall(std::vector<T>& v) {
  if (v.capacity() > kKeptEntries) {
    std::vector<T>().swap(v);
  } else {
    v.clear();
  }
}

}  // namespace

Header::Text::Text(Text&& o) noexcept
    : block_(std::move(o.block_)),
      used_(std::exchange(o.used_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      full_(std::move(o.full_)) {}

Header::Text& Header::Text::operator=(Text&& o) noexcept {
  if (this != &o) {
    block_ = std::move(o.block_);
    used_ = std::exchange(o.used_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    full_ = std::move(o.full_);
  }
  return *this;
}

void Header::Text::Grow(std::size_t n) {
  if (used_ > 0) full_.push_back(std::move(block_));
  capacity_ = std::max({2 * capacity_, n, kFirstBlock});
  block_ = std::make_unique_for_overwrite<char[]>(capacity_);
  used_ = 0;
}

void Header::Text::Clear() {
  full_.clear();
  used_ = 0;
  if (capacity_ > kKeptText) {
    block_.reset();
    capacity_ = 0;
  }
}

Header::Header(const Header& other) { *this = other; }

Header& Header::operator=(const Header& other) {
  if (this == &other) return *this;
  Clear();
  fields_.reserve(other.fields_.size());
  for (const Field& f : other.fields_) {
    Field& copy = AddField(f.name(), f.value());
    copy.token_ = f.token_;
    bool first = true;
    for (std::string_view v : other.Values(f)) {
      if (!first) AddValue(copy, v);
      first = false;
    }
  }
  return *this;
}

Header::Field* Header::Find(std::string_view name) { return FindIn(fields_, name); }

const Header::Field* Header::Find(std::string_view name) const { return FindIn(fields_, name); }

Header::Field* Header::FindCanonical(std::string_view canonical) {
  return FindExact(fields_, canonical);
}

const Header::Field* Header::FindCanonical(std::string_view canonical) const {
  return FindExact(fields_, canonical);
}

void Header::Set(std::string_view name, std::string_view value) {
  if (Field* f = Find(name)) {
    ReplaceValues(*f, value);
    return;
  }
  AppendField(name, value, NameForm::kAsGiven);
}

void Header::Set(FieldName name, std::string_view value) {
  // Stored names are canonical, and so is this one: equal bytes are the only match.
  if (Field* f = FindCanonical(name.text())) {
    ReplaceValues(*f, value);
    return;
  }
  AppendField(name.text(), value, NameForm::kCanonical);
}

void Header::ReplaceValues(Field& f, std::string_view value) {
  // The text copied never moves, so `value` may be one of the field's own; the values it
  // replaces stay unreachable until Clear.
  f.value_ = CopyText(value);
  f.count_ = 1;
  f.more_ = kNoValue;
  f.last_ = kNoValue;
}

void Header::Add(std::string_view name, std::string_view value) {
  if (Field* f = Find(name)) {
    AddValue(*f, value);
    return;
  }
  AppendField(name, value, NameForm::kAsGiven);
}

void Header::AppendField(std::string_view name, std::string_view value, NameForm form) {
  char* copied = text_.Copy(name);
  // A built-in name is a token name by construction.
  const bool token = form == NameForm::kCanonical || Canonicalize(copied, name.size());
  fields_.push_back(Field(std::string_view(copied, name.size()), CopyText(value),
                          token ? Field::Token::kYes : Field::Token::kNo));
}

Header::Field& Header::AddField(std::string_view canonical_name, std::string_view value) {
  fields_.push_back(Field(CopyText(canonical_name), CopyText(value), Field::Token::kUnknown));
  return fields_.back();
}

void Header::AddValue(Field& field, std::string_view value) {
  const auto at = static_cast<uint32_t>(more_.size());
  more_.push_back(More{CopyText(value), kNoValue});
  if (field.last_ == kNoValue) {
    field.more_ = at;
  } else {
    more_[field.last_].next = at;
  }
  field.last_ = at;
  ++field.count_;
}

void Header::Clear() {
  ClearKeepingSmall(fields_);
  ClearKeepingSmall(more_);
  text_.Clear();
}

std::string_view Header::Get(std::string_view name) const {
  const Field* f = Find(name);
  return f == nullptr ? std::string_view() : f->value();
}

bool Header::Has(std::string_view name) const { return Find(name) != nullptr; }

void Header::Del(std::string_view name) {
  if (Field* f = Find(name)) Remove(*f);
}

void Header::Remove(const Field& field) {
  fields_.erase(fields_.begin() + (&field - fields_.data()));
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
