#include "content/appstore/canonical.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_quote.h"
#include "base/strings.h"
#include "content/appstore/patterns.h"
#include "lib/crypto/hash.h"
#include "lib/json/raw.h"

namespace tavmo::appstore {
namespace {

base::Error notCanonical(std::string_view why) {
  return base::Error(std::string(kErrNotCanonical.message()) + ": " + std::string(why)).WithSentinel(kErrNotCanonical);
}

// The string rule (the quote and backslash escaped, \b \t \n \f \r,
// \u00xx in lower-case hex for the other bytes below 0x20, every byte from
// 0x20 up as it is, the solidus never escaped) is JSON's own.
void writeString(std::string& out, std::string_view s) { base::AppendQuotedJSON(out, s); }

base::Status canonValue(std::string& out, const json::RawValue& v);

base::Status canonObject(std::string& out, const json::RawValue& v) {
  std::vector<const std::pair<std::string, json::RawValue>*> members;
  members.reserve(v.members.size());
  for (const auto& m : v.members) members.push_back(&m);
  // std::string compares its bytes as unsigned char: UTF-8 byte order.
  std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (size_t i = 1; i < members.size(); i++) {
    if (members[i]->first == members[i - 1]->first) {
      return base::Fail(notCanonical("duplicated key " + base::Quote(members[i]->first)));
    }
  }
  out += '{';
  for (size_t i = 0; i < members.size(); i++) {
    if (i) out += ',';
    writeString(out, members[i]->first);
    out += ':';
    TRY(canonValue(out, members[i]->second));
  }
  out += '}';
  return base::Ok();
}

base::Status canonArray(std::string& out, const json::RawValue& v) {
  out += '[';
  for (size_t i = 0; i < v.items.size(); i++) {
    if (i) out += ',';
    TRY(canonValue(out, v.items[i]));
  }
  out += ']';
  return base::Ok();
}

base::Status canonValue(std::string& out, const json::RawValue& v) {
  switch (v.kind) {
    case json::RawKind::kNull: out += "null"; return base::Ok();
    case json::RawKind::kBool: out += v.text; return base::Ok();
    case json::RawKind::kNumber:
      if (!matchNumber(v.text)) return base::Fail(notCanonical("number " + base::Quote(v.text)));
      out += v.text;
      return base::Ok();
    case json::RawKind::kString: writeString(out, v.text); return base::Ok();
    case json::RawKind::kArray: return canonArray(out, v);
    case json::RawKind::kObject: return canonObject(out, v);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> Canonical(std::string_view document) {
  if (!base::ValidUTF8(document)) return base::Fail(notCanonical("invalid UTF-8"));
  // The reader decodes strings (escapes resolved, a lone surrogate escape
  // as U+FFFD) and keeps each number's literal text.
  size_t end = 0;
  auto value = json::ParseRawPrefix(document, end);
  if (!value) return base::Fail(notCanonical(value.error().message()));
  if (end != document.size()) return base::Fail(notCanonical("data after the value"));
  std::string out;
  out.reserve(document.size());
  TRY(canonValue(out, *value));
  return out;
}

base::Result<std::string> PayloadSHA256(std::string_view payload) {
  std::string canon = TRY(Canonical(payload));
  return sha256Hex(canon);
}

std::string sha256Hex(std::string_view bytes) { return crypto::Sha256Hex(bytes); }

}  // namespace tavmo::appstore
