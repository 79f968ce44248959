#include "kit/e2eformat/tve.h"

#include <set>

#include "kit/e2eformat/e2eformat.h"
#include "lib/json/raw.h"

namespace tavmo::e2eformat {
namespace {

std::optional<json::RawValue> HeaderOf(std::string_view head) {
  if (head.size() < kTvePrefixSize || head.substr(0, 8) != kTveMagic || head[8] != 1) return std::nullopt;
  uint32_t h = 0;
  for (size_t i = 9; i < 13; i++) h = h << 8 | static_cast<unsigned char>(head[i]);
  if (h == 0 || h > kMaxTveHeader || head.size() - kTvePrefixSize < h) return std::nullopt;
  auto v = json::ParseRaw(head.substr(kTvePrefixSize, h));
  if (!v || v->kind != json::RawKind::kObject) return std::nullopt;
  return std::move(*v);
}

const char* SlotClass(std::string_view member) {
  if (member == "salt" || member == "iter" || member == "verify" || member == "fmk_pw") return "password";
  if (member == "rk") return "recovery_key";
  if (member == "esc") return "escrow";
  if (member == "dek" || member == "nonce" || member == "size" || member == "chunk") return "content";
  if (member == "name") return "name";
  return "other";
}

}  // namespace

std::optional<std::map<std::string, std::string>> ReadFileHeader(std::string_view head) {
  auto v = HeaderOf(head);
  if (!v) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, m] : v->members) out[name] = json::Canonical(m);
  return out;
}

FileHeaderDiff DiffFileHeaders(std::string_view prev, std::string_view cur) {
  FileHeaderDiff out;
  auto c = HeaderOf(cur);
  if (!c) return out;
  out.Current = true;
  auto p = HeaderOf(prev);
  if (!p) return out;
  out.Previous = true;
  std::set<std::string_view> names;
  for (const auto* h : {&*p, &*c}) {
    for (const auto& [name, v] : h->members) names.insert(name);
  }
  std::set<std::string> classes;
  for (std::string_view name : names) {
    const json::RawValue* a = p->Find(name);
    const json::RawValue* b = c->Find(name);
    if (a == nullptr || b == nullptr || !json::Equal(*a, *b)) classes.insert(SlotClass(name));
  }
  out.Classes.assign(classes.begin(), classes.end());
  out.SecretChanged = classes.count("password") || classes.count("recovery_key");
  return out;
}

bool SameFileKey(std::string_view a, std::string_view b) {
  auto ha = HeaderOf(a);
  auto hb = HeaderOf(b);
  if (!ha || !hb) return false;
  const json::RawValue* da = ha->Find("dek");
  const json::RawValue* db = hb->Find("dek");
  return da != nullptr && db != nullptr && da->kind == json::RawKind::kString && db->kind == json::RawKind::kString &&
         !da->text.empty() && da->text == db->text;
}

bool RetiredSecret(std::string_view prev, std::string_view cur) {
  return SameFileKey(prev, cur) && DiffFileHeaders(prev, cur).SecretChanged;
}

}  // namespace tavmo::e2eformat
