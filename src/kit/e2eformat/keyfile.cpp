#include "kit/e2eformat/keyfile.h"

#include <algorithm>
#include <set>

#include "kit/e2eformat/vault.h"
#include "lib/json/raw.h"

namespace tavmo::e2eformat {
namespace {

// A JSON object holding both v and salt, whatever their values.
std::optional<json::RawValue> ParseKeyFile(std::string_view bytes) {
  auto v = json::ParseRaw(bytes);
  if (!v || v->kind != json::RawKind::kObject || v->Find("v") == nullptr || v->Find("salt") == nullptr) {
    return std::nullopt;
  }
  return std::move(*v);
}

bool SameField(std::string_view srcA, const json::RawValue& a, std::string_view srcB, const json::RawValue& b,
               std::string_view name) {
  const json::RawValue* x = a.Find(name);
  const json::RawValue* y = b.Find(name);
  if (x == nullptr || y == nullptr) return x == y;
  return json::Compact(srcA, *x) == json::Compact(srcB, *y);
}

bool Lists(const json::RawValue& file, std::string_view feature) {
  const json::RawValue* req = file.Find("req");
  if (req == nullptr || req->kind != json::RawKind::kArray) return false;
  for (const auto& item : req->items) {
    if (item.kind == json::RawKind::kString && item.text == feature) return true;
  }
  return false;
}

bool IsV3(const json::RawValue& file) {
  const json::RawValue* v = file.Find("v");
  auto d = v != nullptr ? json::RawDouble(*v) : std::nullopt;
  return d && *d == 3;
}

bool CarriesVault(std::string_view bytes) { return ParseVaultKeyFile(bytes).Vault; }

}  // namespace

KeyFileDiff DiffKeyFiles(std::string_view prev, std::string_view cur) {
  KeyFileDiff out;
  auto c = ParseKeyFile(cur);
  if (!c) return out;
  out.KeyFile = true;
  auto p = prev.empty() ? std::nullopt : ParseKeyFile(prev);
  if (!p) {
    out.Classes = {"created"};
    return out;
  }
  std::set<std::string> classes;
  auto check = [&](std::initializer_list<std::string_view> members, const char* cls) {
    for (std::string_view m : members) {
      if (!SameField(prev, *p, cur, *c, m)) classes.insert(cls);
    }
  };
  check({"salt", "verify", "fmk_pw", "iter"}, "password");
  check({"rk"}, "recovery_key");
  check({"esc"}, "escrow");
  check({"names"}, "level");
  check({"rekey", "fmk"}, "rekey");
  check({"conv"}, "conversion");
  if (!classes.count("level") && !classes.count("rekey") && !classes.count("conversion")) check({"req", "v"}, "other");
  static const std::set<std::string_view> kNamed = {"v",  "salt", "verify", "fmk_pw", "iter",  "rk",
                                                    "esc", "names", "req",   "rekey",  "fmk", "conv"};
  std::set<std::string_view> others;
  for (const auto* f : {&*p, &*c}) {
    for (const auto& [name, v] : f->members) {
      if (!kNamed.count(name)) others.insert(name);
    }
  }
  for (std::string_view name : others) {
    if (!SameField(prev, *p, cur, *c, name)) classes.insert("other");
  }
  out.Classes.assign(classes.begin(), classes.end());
  out.SecretChanged = classes.count("password") || classes.count("recovery_key");
  return out;
}

bool ConversionPending(std::string_view keyFile) {
  auto f = json::ParseRaw(keyFile);
  if (!f || f->kind != json::RawKind::kObject || !IsV3(*f) || !Lists(*f, "conv")) return false;
  const json::RawValue* conv = f->Find("conv");
  if (conv == nullptr || conv->kind != json::RawKind::kObject) return false;
  const json::RawValue* pending = conv->Find("pending");
  return pending != nullptr && pending->kind == json::RawKind::kBool && pending->text == "true";
}

bool NamesEncrypted(std::string_view keyFile) {
  auto f = json::ParseRaw(keyFile);
  if (!f || f->kind != json::RawKind::kObject || !IsV3(*f) || !Lists(*f, "names")) return false;
  const json::RawValue* names = f->Find("names");
  return names != nullptr && !names->IsNull();
}

bool KeepsVaultBlock(std::optional<std::string_view> prev, std::string_view cur) {
  bool now = CarriesVault(cur);
  if (!prev) return !now;
  bool before = CarriesVault(*prev);
  if (!now && !before) return true;
  if (now != before) return false;
  return SameVaultBlock(*prev, cur);
}

}  // namespace tavmo::e2eformat
