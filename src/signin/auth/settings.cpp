#include "signin/auth/settings.h"

#include <memory>

#include "signin/auth/test_account_note.h"

#include <ostream>

#include "base/strings.h"
#include "edge/outbound/outbound.h"
#include "lib/http/client.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::auth {
namespace {

const base::ValueKey<std::string> kProbeLangKey{"auth.probe_lang"};
// Shared, so that a passing probe can note the tested address for its caller.
const base::ValueKey<std::shared_ptr<TestAccount>> kTestAccountKey{"auth.test_account"};

const Settings* member(const Settings& settings, std::string_view key) {
  if (!settings.is_object()) return nullptr;
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return nullptr;
  return &*it;
}

bool known(std::string_view key) { return srvtext::Text("en", key) != key; }

}  // namespace

std::string CfgString(const Settings& settings, std::string_view key) {
  const Settings* v = member(settings, key);
  if (v == nullptr) return "";
  if (v->is_string()) return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
  if (v->is_array()) {
    std::vector<std::string> parts;
    for (const auto& e : *v)
      if (e.is_string()) parts.push_back(e.get<std::string>());
    return base::Join(parts, ",");
  }
  return "";
}

bool CfgBool(const Settings& settings, std::string_view key) {
  const Settings* v = member(settings, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    std::string t = base::ToLower(base::TrimSpace(v->get_ref<const std::string&>()));
    return t == "1" || t == "on" || t == "yes" || t == "true";
  }
  return false;
}

bool CfgBoolDefault(const Settings& settings, std::string_view key, bool def) {
  const Settings* v = member(settings, key);
  if (v == nullptr) return def;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    if (base::TrimSpace(v->get_ref<const std::string&>()).empty()) return def;
    return CfgBool(settings, key);
  }
  return def;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& item : base::Split(text, ",")) {
    std::string_view t = base::TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

void to_json(nlohmann::json& j, const ProbeCheck& c) {
  j = nlohmann::json{{"id", c.ID}, {"status", c.Status}};
  if (!c.Params.empty()) j["params"] = c.Params;
  if (!c.Text.empty()) j["text"] = c.Text;
}

void from_json(const nlohmann::json& j, ProbeCheck& c) {
  c = ProbeCheck{};
  if (j.contains("id") && j["id"].is_string()) c.ID = j["id"].get<std::string>();
  if (j.contains("status") && j["status"].is_string()) c.Status = j["status"].get<std::string>();
  if (j.contains("params") && j["params"].is_object()) {
    for (const auto& [k, v] : j["params"].items())
      if (v.is_string()) c.Params[k] = v.get<std::string>();
  }
  if (j.contains("text") && j["text"].is_string()) c.Text = j["text"].get<std::string>();
}

void DirectorySyncReport::Problem(std::string_view what, const base::Error& err) {
  if (Problems.size() >= kMaxProblems) return;
  Problems.push_back(fmt::format("{}: {}", what, err.message()));
}

void to_json(nlohmann::json& j, const DirectorySyncReport& r) {
  j = nlohmann::json{{"provider", r.Provider},
                     {"trigger", r.Trigger},
                     {"started_at", base::FormatRFC3339Nano(r.StartedAt)},
                     {"finished_at", base::FormatRFC3339Nano(r.FinishedAt)},
                     {"found", r.Found},
                     {"created", r.Created},
                     {"updated", r.Updated},
                     {"skipped", r.Skipped},
                     {"missing", r.Missing},
                     {"disabled", r.Disabled},
                     {"enabled", r.Enabled},
                     {"emails_changed", r.EmailsChanged},
                     {"groups_found", r.GroupsFound},
                     {"groups_created", r.GroupsCreated},
                     {"groups_renamed", r.GroupsRenamed},
                     {"groups_restored", r.GroupsRestored},
                     {"groups_removed", r.GroupsRemoved},
                     {"groups_linked_by_hand", r.GroupsLinkedByHand}};
  if (!r.Problems.empty()) j["problems"] = r.Problems;
  if (!r.Error.empty()) j["error"] = r.Error;
}

bool ProbeOKAll(const std::vector<ProbeCheck>& checks) {
  bool ok = false;
  for (const auto& c : checks) {
    if (c.Status == "fail") return false;
    if (c.Status == "ok") ok = true;
  }
  return ok;
}

std::string NetReason(const std::optional<base::Error>& err) {
  if (!err) return "";
  if (base::Is(*err, kErrNetDNS)) return "dns";
  if (base::Is(*err, kErrNetTLS)) return "tls";
  if (base::Is(*err, outbound::kErrPrivate)) return "internal";
  if (base::Is(*err, base::kErrDeadlineExceeded)) return "timeout";
  if (base::Is(*err, kErrNetTimeout) || base::Is(*err, http::kErrClientTimeout)) return "timeout";
  std::string t = base::ToLower(err->message());
  if (base::Contains(t, "connection refused") || base::Contains(t, "actively refused")) return "refused";
  if (base::Contains(t, "no such host")) return "dns";
  if (base::Contains(t, "timeout") || base::Contains(t, "deadline")) return "timeout";
  if (base::Contains(t, "certificate") || base::Contains(t, "x509") || base::Contains(t, "tls")) return "tls";
  return "other";
}

void SayChecks(std::string_view lang, std::vector<ProbeCheck>& checks) {
  const std::string chosen = srvtext::Pick({std::string(lang)});
  for (ProbeCheck& c : checks) {
    if (c.Status == "fail") {
      auto hint = c.Params.find("hint");
      if (hint != c.Params.end() && !base::TrimSpace(hint->second).empty()) {
        c.Text = hint->second;
        continue;
      }
    }
    srvtext::Vars vars(c.Params.begin(), c.Params.end());
    if (auto f = vars.find("fields"); f != vars.end() && !f->second.empty()) {
      std::vector<std::string> names;
      for (const std::string& raw : base::Split(f->second, ",")) {
        std::string name(base::TrimSpace(raw));
        std::string key = "server.auth_provider.field." + name;
        names.push_back(known(key) ? srvtext::Text(chosen, key) : name);
      }
      f->second = base::Join(names, ", ");
    }
    if (auto r = vars.find("reason"); r != vars.end() && !r->second.empty()) {
      std::string key = "server.auth_provider.reason." + r->second;
      if (known(key)) r->second = srvtext::Text(chosen, key, vars);
    }
    vars["env"] = "TAVMO_SECRET_KEY";
    std::string key = "server.auth_provider.check." + c.ID + "." + c.Status;
    if (!known(key)) {
      c.Text = c.ID + ": " + c.Status;
      continue;
    }
    std::string n;
    if (auto it = vars.find("n"); it != vars.end()) n = std::string(base::TrimSuffix(it->second, "+"));
    bool whole = !n.empty() && n.size() < 19 && std::all_of(n.begin(), n.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    c.Text = whole ? srvtext::Plural(chosen, key, std::stoll(n), vars) : srvtext::Text(chosen, key, vars);
  }
}

base::Context WithProbeLang(const base::Context& ctx, std::string lang) {
  return base::WithValue(ctx, kProbeLangKey, std::move(lang));
}

std::string ProbeLangFrom(const base::Context& ctx) {
  const std::string* l = base::Value(ctx, kProbeLangKey);
  return l ? *l : "";
}

std::ostream& operator<<(std::ostream& os, const TestAccount& a) { return os << a.String(); }

std::optional<TestAccount> ParseTestAccount(const Settings& settings) {
  const Settings* v = member(settings, "test_account");
  if (v == nullptr || !v->is_object()) return std::nullopt;
  TestAccount a;
  auto text = [&](const char* key) -> std::string {
    auto it = v->find(key);
    return it != v->end() && it->is_string() ? it->get<std::string>() : "";
  };
  a.Username = std::string(base::TrimSpace(text("username")));
  if (a.Username.empty()) return std::nullopt;
  a.Password = text("password");
  a.Email = text("email");
  return a;
}

base::Context WithTestAccount(const base::Context& ctx, const std::optional<TestAccount>& account) {
  if (!account || base::TrimSpace(account->Username).empty()) return ctx;
  return base::WithValue(ctx, kTestAccountKey, std::make_shared<TestAccount>(*account));
}

void NoteTestAccountEmail(const base::Context& ctx, std::string email) {
  if (const auto* a = base::Value(ctx, kTestAccountKey); a != nullptr && *a) (*a)->Email = std::move(email);
}

std::optional<TestAccount> TestAccountFrom(const base::Context& ctx) {
  const auto* a = base::Value(ctx, kTestAccountKey);
  if (a == nullptr || !*a) return std::nullopt;
  return **a;
}

}  // namespace tavmo::auth
