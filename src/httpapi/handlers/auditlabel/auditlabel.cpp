#include "httpapi/handlers/auditlabel/auditlabel.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/demomask/demomask.h"
#include "httpapi/handlers/kit/lang.h"
#include "lib/http/request.h"

namespace tavmo::handlers::auditlabel {

namespace {

constexpr std::string_view kResource = "server.audit.resource.";
constexpr std::string_view kVerb = "server.audit.verb.";
constexpr std::string_view kTarget = "server.audit.target.";

// Whether a key exists: the English pack decides.
bool auditHasKey(const std::string& key) {
  const auto* en = srvtext::BuiltinPack("en");
  return en != nullptr && en->find(key) != en->end();
}

std::optional<int64_t> auditPositiveID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

bool auditAllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The metadata's "target_name" when it is a non-empty text.
std::string auditMetaName(const model::AuditEntry& e) {
  if (e.Metadata.empty()) return {};
  auto meta = nlohmann::json::parse(e.Metadata.text, nullptr, false);
  if (!meta.is_object()) return {};
  auto it = meta.find("target_name");
  if (it == meta.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string auditHidden(std::string_view lang, std::string_view v) {
  if (v == demomask::kMask) return srvtext::Text(lang, "server.audit.hidden_address");
  return std::string(v);
}

// Byte order for labels the collator cannot order (it could not be made).
bool auditLabelLess(const icu::Collator* coll, const auditResourceOption& a, const auditResourceOption& b) {
  if (coll != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    auto order = coll->compareUTF8(a.label, b.label, status);
    if (U_SUCCESS(status) && order != UCOL_EQUAL) return order == UCOL_LESS;
    if (U_SUCCESS(status)) return a.value < b.value;
  }
  if (a.label != b.label) return a.label < b.label;
  return a.value < b.value;
}

}  // namespace

std::string readerLang(const http::Request& r) {
  std::vector<std::string> preferred;
  if (auto lang = r.QueryValue("lang"); !lang.empty()) preferred.push_back(std::move(lang));
  return kit::RequestLang(r, preferred);
}

std::string auditKey(std::string_view word) {
  std::string out(word);
  std::replace(out.begin(), out.end(), '.', '_');
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string auditReadable(std::string_view word) {
  std::string out;
  bool run = false;
  for (char c : word) {
    if (c == '.' || c == '_' || c == '-') {
      if (!run) out.push_back(' ');
      run = true;
      continue;
    }
    run = false;
    out.push_back(c);
  }
  return std::string(base::TrimSpace(out));
}

std::pair<std::string, std::string> auditSplit(std::string_view action) {
  auto dot = action.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(action), ""};
  return {std::string(action.substr(0, dot)), std::string(action.substr(dot + 1))};
}

std::string auditResource(std::string_view lang, std::string_view word) {
  std::string key = std::string(kResource) + auditKey(word);
  if (auditHasKey(key)) return srvtext::Text(lang, key);
  if (word.starts_with("ai.") && word.size() >= 4) {
    return srvtext::Text(lang, "server.audit.via_ai", {{"resource", auditResource(lang, word.substr(3))}});
  }
  return auditReadable(word);
}

std::string auditActionLabel(std::string_view lang, std::string_view action) {
  if (action.empty()) return "-";
  auto [resource, verb] = auditSplit(action);
  std::string what = auditResource(lang, resource);
  if (verb.empty()) return what;
  std::string key = std::string(kVerb) + auditKey(verb);
  std::string done = auditHasKey(key) ? srvtext::Text(lang, key) : auditReadable(verb);
  return srvtext::Text(lang, "server.audit.phrase", {{"resource", what}, {"verb", done}});
}

std::string auditTargetLabel(std::string_view lang, std::string_view target_type, std::string_view target_id,
                             std::string_view target_name) {
  std::string id = auditHidden(lang, target_id);
  std::string name = auditHidden(lang, target_name);
  std::string kind;
  if (!target_type.empty()) {
    std::string target = std::string(kTarget) + auditKey(target_type);
    std::string resource = std::string(kResource) + auditKey(target_type);
    if (auditHasKey(target)) {
      kind = srvtext::Text(lang, target);
    } else if (auditHasKey(resource)) {
      kind = srvtext::Text(lang, resource);
    } else {
      kind = auditReadable(target_type);
    }
  }
  if (!name.empty()) {
    if (kind.empty()) return name;
    return srvtext::Text(lang, "server.audit.target_named", {{"kind", kind}, {"name", name}});
  }
  if (target_type.empty()) return id;
  if (id.empty()) return kind;
  if (auditAllDigits(id)) return srvtext::Text(lang, "server.audit.target_numbered", {{"kind", kind}, {"id", id}});
  return srvtext::Text(lang, "server.audit.target_named", {{"kind", kind}, {"name", id}});
}

const std::map<std::string, std::vector<std::string>, std::less<>>& auditResourceAliases() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> aliases = {
      {"login_security", {"login_security", "login-security"}},
      {"ai_file", {"ai.file"}},
      {"ai_share", {"ai.share"}},
      {"ai_tokens", {"ai-tokens"}},
      {"replication_targets", {"replication-targets"}},
      {"auth_providers", {"auth-providers"}},
      {"app_plugins", {"app-plugins"}},
      {"plugin_requests", {"plugin-requests"}},
      {"webhook_config", {"webhook-config"}},
      {"smtp_test", {"smtp-test"}},
      {"file_types", {"file-types"}},
      {"instance_settings", {"instance-settings"}},
  };
  return aliases;
}

std::vector<auditResourceOption> auditResourceOptions(std::string_view lang) {
  std::string picked = srvtext::Pick({std::string(lang)});
  const auto& aliases = auditResourceAliases();
  std::map<std::string, std::vector<std::string>> prefixes;  // text -> prefixes
  for (const auto& [word, text] : srvtext::Table(picked, kResource)) {
    // Plural variants are not words of their own.
    const auto* en = srvtext::BuiltinPack("en");
    if (en == nullptr || en->find(std::string(kResource) + word) == en->end()) continue;
    auto alias = aliases.find(word);
    std::vector<std::string> forms = alias != aliases.end() ? alias->second : std::vector<std::string>{word};
    auto& list = prefixes[text];
    for (const auto& f : forms) {
      std::string p = f + ".";
      if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
    }
  }
  std::vector<auditResourceOption> out;
  out.reserve(prefixes.size());
  for (auto& [text, list] : prefixes) {
    std::sort(list.begin(), list.end());
    out.push_back({base::Join(list, ","), text});
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> coll(icu::Collator::createInstance(icu::Locale(picked.c_str()), status));
  if (U_FAILURE(status)) coll.reset();
  std::stable_sort(out.begin(), out.end(), [&](const auditResourceOption& a, const auditResourceOption& b) {
    return auditLabelLess(coll.get(), a, b);
  });
  return out;
}

const std::map<int64_t, std::string>& auditNamer::storages() {
  if (!storages_) {
    storages_.emplace();
    if (store_ != nullptr) {
      if (auto list = store_->ListStorages(ctx_)) {
        for (const auto& s : *list) (*storages_)[s.ID] = s.Name;
      }
    }
  }
  return *storages_;
}

std::string auditNamer::nodeName(int64_t id) {
  if (auto it = nodes_.find(id); it != nodes_.end()) return it->second;
  std::string name;
  auto node = store_->GetNode(ctx_, id);
  if (node) {
    const auto& known = storages();
    auto st = known.find(node->StorageID);
    if (st != known.end() && !st->second.empty()) name = node->Path;
  } else if (!db::IsNotFound(node.error())) {
    return {};  // not remembered: a later row may read it
  }
  nodes_[id] = name;
  return name;
}

std::string auditNamer::name(const model::AuditEntry* entry) {
  if (entry == nullptr) return {};
  if (std::string meta = auditMetaName(*entry); !meta.empty()) return meta;
  auto id = auditPositiveID(entry->TargetID);
  if (!id || store_ == nullptr) return {};
  const std::string& type = entry->TargetType;
  if (type == "user") {
    if (!users_) {
      users_.emplace();
      if (auto list = store_->ListUsers(ctx_)) {
        for (const auto& u : *list) (*users_)[u.ID] = u.Email;
      }
    }
    auto it = users_->find(*id);
    return it == users_->end() ? std::string() : it->second;
  }
  if (type == "storage") {
    const auto& known = storages();
    auto it = known.find(*id);
    return it == known.end() ? std::string() : it->second;
  }
  if (type == "node") return nodeName(*id);
  if (type == "share") {
    if (auto it = shares_.find(*id); it != shares_.end()) return it->second;
    auto share = store_->GetShareByID(ctx_, *id);
    if (!share && !db::IsNotFound(share.error())) return {};
    std::string name = share ? nodeName(share->NodeID) : std::string();
    shares_[*id] = name;
    return name;
  }
  return {};
}

}  // namespace tavmo::handlers::auditlabel
