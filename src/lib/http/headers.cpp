#include "lib/http/headers.h"

#include <array>

#include "base/strings.h"

namespace tavmo::http {
namespace {
// The bytes of an HTTP token, one entry per byte value.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; c++)
    t[c] = std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
  return t;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }
bool IsCanonical(std::string_view s) {
  bool upper = true;
  for (char c : s) {
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}
}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  if (IsCanonical(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFold(f.name, name)) return f.value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (base::EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFold(f.name, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  bool done = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (base::EqualFold(it->name, name)) {
      if (!done) {
        it->value = std::string(value);
        done = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Most requests and answers carry a handful of fields: room for them at
  // once instead of growing one by one.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.push_back({CanonicalHeaderKey(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFold(f.name, name); });
}

}  // namespace tavmo::http
