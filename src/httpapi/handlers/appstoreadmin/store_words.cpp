#include "httpapi/handlers/appstoreadmin/store_words.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::handlers::appstoreadmin {
namespace {

using njson = nlohmann::json;

constexpr std::string_view kWordsPrefix = "server.store.";

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A detail entry read as JSON; none when absent or unreadable.
std::optional<njson> detailValue(const appstore::Error& e, std::string_view name) {
  auto it = e.Detail.find(std::string(name));
  if (it == e.Detail.end()) return std::nullopt;
  njson v = njson::parse(it->second, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// A detail text, "-" when absent, not text or blank.
std::string detailTextOrDash(const appstore::Error& e, std::string_view name) {
  auto v = detailValue(e, name);
  if (!v || !v->is_string() || isBlank(v->get_ref<const std::string&>())) return "-";
  return v->get<std::string>();
}

// An installed-source record of the detail; every field empty when it is
// absent or of another shape.
struct sourceFields {
  std::string store, repo, version, source_url;
};
sourceFields sourceOf(const appstore::Error& e, std::string_view name) {
  sourceFields out;
  auto v = detailValue(e, name);
  if (!v || !v->is_object()) return out;
  auto text = [&](const char* key) {
    auto it = v->find(key);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.store = text("store");
  out.repo = text("repo");
  out.version = text("version");
  out.source_url = text("source_url");
  return out;
}

bool inEnglish(const std::string& key) {
  const auto* en = srvtext::BuiltinPack("en");
  return en != nullptr && en->find(key) != en->end();
}

}  // namespace

std::string storeSourceText(std::string_view lang, std::string_view store, std::string_view repo,
                            std::string_view source_url) {
  std::string shown(repo.empty() ? source_url : repo);
  if (isBlank(shown)) shown = "-";
  if (!store.empty()) {
    return srvtext::Text(lang, "server.store.source_store", {{"store", std::string(store)}, {"repo", shown}});
  }
  if (!repo.empty()) return srvtext::Text(lang, "server.store.source_direct", {{"repo", shown}});
  return srvtext::Text(lang, "server.store.source_other", {{"repo", shown}});
}

std::string storeSentence(std::string_view lang, const appstore::Error& e) {
  std::string key = std::string(kWordsPrefix) + e.Code;
  srvtext::Vars vars;
  // Two refusals say more than their code's sentence: a store the
  // configuration trusts, and store screen settings that broke a rule
  // (detail "view" names it); their variables are the detail's texts.
  std::optional<std::string> refined;
  if (e.Detail.contains("configured")) {
    refined = "server.store.store_configured";
  } else if (auto rule = detailValue(e, "view"); rule && rule->is_string()) {
    refined = std::string(kWordsPrefix) + "view_" + rule->get<std::string>();
  }
  if (refined && inEnglish(*refined)) {
    for (const auto& [name, text] : e.Detail) {
      njson v = njson::parse(text, nullptr, false);
      if (v.is_string()) vars[name] = v.get<std::string>();
    }
    return srvtext::Text(lang, *refined, vars);
  }

  if (e.Code == "store_refused") {
    vars["reason"] = isBlank(e.Message) ? std::string("-") : e.Message;
  } else if (e.Code == "intent_pin_mismatch") {
    std::vector<std::string> fields;
    if (auto list = detailValue(e, "mismatches"); list && list->is_array()) {
      for (const auto& m : *list) {
        if (!m.is_object()) continue;
        auto f = m.find("field");
        if (f != m.end() && f->is_string()) fields.push_back(f->get<std::string>());
      }
    }
    bool commit = false;
    std::string joined;
    for (const std::string& f : fields) {
      commit = commit || f == "commit";
      if (!joined.empty()) joined += ", ";
      joined += f;
    }
    if (commit) key += "_commit";
    vars["fields"] = isBlank(joined) ? std::string("-") : joined;
  } else if (e.Code == "store_source_changed") {
    sourceFields installed = sourceOf(e, "installed");
    sourceFields link = sourceOf(e, "link");
    vars["version"] = isBlank(installed.version) ? std::string("-") : installed.version;
    vars["installed"] = storeSourceText(lang, installed.store, installed.repo, installed.source_url);
    vars["link"] = storeSourceText(lang, link.store, link.repo, link.source_url);
  } else if (e.Code == "intent_wrong_instance") {
    auto invalid = detailValue(e, "public_url_invalid");
    if (invalid && invalid->is_boolean() && invalid->get<bool>()) {
      key += "_public_url";
    } else {
      vars["link"] = detailTextOrDash(e, "tavmo_origin");
      vars["here"] = detailTextOrDash(e, "this_tavmo");
    }
  } else if (e.Code == "intent_version_rollback") {
    vars["installed"] = detailTextOrDash(e, "installed");
    vars["link"] = detailTextOrDash(e, "link");
  }
  if (!inEnglish(key)) return "";
  return srvtext::Text(lang, key, vars);
}

appstore::Error storeSaid(std::string_view lang, const appstore::Error& e) {
  if (!e.Message.empty()) {
    auto kind = detailValue(e, "kind");
    if (kind && kind->is_string() && kind->get<std::string>() == "storage") return e;
  }
  std::string sentence = storeSentence(lang, e);
  if (sentence.empty()) return e;
  appstore::Error out{e.Code, sentence, e.Detail};
  if (!e.Message.empty() && e.Message != sentence) out.Detail["reason"] = njson(e.Message).dump();
  return out;
}

}  // namespace tavmo::handlers::appstoreadmin
