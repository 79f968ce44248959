#include "content/notify/event.h"

#include "base/strings.h"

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
  return t;
}

void to_json(nlohmann::ordered_json& j, const Event& e) {
  j = nlohmann::ordered_json::object();
  j["event"] = e.Event;
  if (!e.Severity.empty()) j["severity"] = e.Severity;
  if (!e.Title.empty()) j["title"] = e.Title;
  if (!e.Body.empty()) j["body"] = e.Body;
  if (!e.Meta.empty()) j["meta"] = nlohmann::ordered_json::parse(e.Meta.dump());
  if (!e.TS.empty()) j["ts"] = e.TS;
  if (e.At) j["at"] = base::FormatRFC3339Nano(*e.At);
  if (e.Node) {
    auto& n = j["node"];
    n["storage_id"] = e.Node->StorageID;
    n["path"] = e.Node->Path;
    n["name"] = e.Node->Name;
    if (e.Node->Size != 0) n["size"] = e.Node->Size;
  }
  if (!e.Share.is_null()) j["share"] = nlohmann::ordered_json::parse(e.Share.dump());
  if (e.Actor) j["actor"] = {{"id", e.Actor->ID}, {"email", e.Actor->Email}};
  if (e.Target) {
    auto& t = j["target"];
    t["kind"] = e.Target->Kind;
    if (!e.Target->Storage.empty()) t["storage"] = e.Target->Storage;
    if (!e.Target->Path.empty()) t["path"] = e.Target->Path;
    if (!e.Target->ID.empty()) t["id"] = e.Target->ID;
  }
  if (!e.I18n.is_null()) j["i18n"] = nlohmann::ordered_json::parse(e.I18n.dump());
}

}  // namespace tavmo::notify
