#include "content/notify/event.h"

#include "base/json_quote.h"
#include "base/strings.h"
#include "catalogue/model/json.h"

namespace tavmo::notify {

std::string CleanTargetPath(std::string_view path) {
  std::string p = base::ReplaceAll(base::TrimSpace(path), "\\", "/");
  if (auto at = p.find("://"); at != std::string::npos) p.erase(0, at + 3);
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

model::NotificationTarget ParentDirTarget(std::string_view path) {
  model::NotificationTarget t;
  t.Kind = "dir";
  std::string clean = CleanTargetPath(path);
  if (auto slash = clean.rfind('/'); slash != std::string::npos) t.Path = clean.substr(0, slash);
  if (t.Path == "." || t.Path == "/") t.Path.clear();
  return t;
}

std::string EncodeJSON(const nlohmann::json& j) {
  return base::EscapeMarkupJSON(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

nlohmann::json PartJSON(const MessagePart& p) {
  nlohmann::json j = {{"key", p.Key}};
  if (p.Count) j["count"] = *p.Count;
  if (!p.Vars.empty()) j["vars"] = p.Vars;
  return j;
}

}  // namespace

nlohmann::json EventJSON(const Event& e) {
  nlohmann::json j = nlohmann::json::object();
  j["event"] = e.Event;
  j["severity"] = e.Severity;
  j["title"] = e.Title;
  j["body"] = e.Body;
  if (e.Meta->is_object() && !e.Meta->empty()) j["meta"] = *e.Meta;
  base::Time ts = e.TS.value_or(base::kZeroTime);
  j["ts"] = base::FormatRFC3339Nano(ts);
  j["at"] = base::FormatRFC3339Nano(e.At.value_or(ts));
  if (e.Node) {
    nlohmann::json n = {{"storage_id", e.Node->StorageID}, {"path", e.Node->Path}, {"name", e.Node->Name}};
    if (e.Node->Size != 0) n["size"] = e.Node->Size;
    j["node"] = std::move(n);
  }
  if (e.Share->is_object()) {
    nlohmann::json s = {{"token", e.Share->value("token", "")}};
    if (std::string p = e.Share->value("path", ""); !p.empty()) s["path"] = p;
    j["share"] = std::move(s);
  }
  if (e.Actor) {
    nlohmann::json a = nlohmann::json::object();
    if (e.Actor->ID != 0) a["id"] = e.Actor->ID;
    if (!e.Actor->Email.empty()) a["email"] = e.Actor->Email;
    j["actor"] = std::move(a);
  }
  if (e.Target) j["target"] = *e.Target;
  if (e.I18n) {
    nlohmann::json m = {{"lang", e.I18n->Lang}};
    if (e.I18n->Title) m["title"] = PartJSON(*e.I18n->Title);
    if (e.I18n->Body) m["body"] = PartJSON(*e.I18n->Body);
    j["i18n"] = std::move(m);
  }
  return j;
}

nlohmann::json StoredMeta(const Event& e) {
  nlohmann::json m = e.Meta->is_object() ? *e.Meta : nlohmann::json::object();
  nlohmann::json whole = EventJSON(e);
  for (const char* key : {"node", "share", "actor"})
    if (whole.contains(key)) m[key] = whole[key];
  if (e.Mail->is_object()) {
    nlohmann::json mail = nlohmann::json::object();
    if (std::string l = e.Mail->value("lang", ""); !l.empty()) mail["lang"] = l;
    if (std::string l = e.Mail->value("link", ""); !l.empty()) mail["link"] = l;
    m["mail"] = std::move(mail);
  }
  if (e.Target && !e.Target->Kind.empty() && e.Target->Kind != "none") m["target"] = *e.Target;
  return m;
}

}  // namespace tavmo::notify
