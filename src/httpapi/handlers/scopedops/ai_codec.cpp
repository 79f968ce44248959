// The JSON forms of the records the AI file operations answer (scopedops.h):
// every encoder of the family's records is here, so that the units of the
// operations themselves never parse the JSON library.
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "httpapi/handlers/scopedops/internal.h"
#include "httpapi/handlers/shares/share_handler.h"

namespace tavmo::handlers::scopedops {

void to_json(nlohmann::json& j, const AIEntry& e) {
  j = nlohmann::json{{"path", e.path}, {"name", e.name}, {"type", e.type}, {"size", e.size}};
  if (!e.mime.empty()) j["mime"] = e.mime;
  if (e.last_modified != 0) j["last_modified"] = e.last_modified;
  if (!e.left_behind.empty()) {
    auto& list = j["left_behind"] = nlohmann::json::array();
    for (const auto& l : e.left_behind) list.push_back({{"path", l.path}, {"reason", l.reason}});
  }
  if (e.source_kept) j["source_kept"] = true;
  if (e.encrypted) j["encrypted"] = true;
  if (!e.e2e_root.empty()) j["e2e_root"] = e.e2e_root;
  if (e.unavailable) j["unavailable"] = true;
  if (!e.unavailable_reason.empty()) j["unavailable_reason"] = e.unavailable_reason;
}

void to_json(nlohmann::json& j, const aiRootInfo& r) {
  j = nlohmann::json{{"confined", r.confined}};
  if (!r.root.empty()) j["root"] = r.root;
  if (!r.adapter.empty()) j["adapter"] = r.adapter;
  j["storages"] = r.storages;
  j["hint"] = r.hint;
}

void to_json(nlohmann::json& j, const aiShareResult& r) {
  j = nlohmann::json{{"url", r.url}, {"token", r.token}, {"path", r.path}, {"has_pin", r.has_pin}};
  if (!r.pin.empty()) j["pin"] = r.pin;
  if (r.expires_at) j["expires_at"] = base::FormatRFC3339(*r.expires_at);
  if (r.max_downloads) j["max_downloads"] = *r.max_downloads;
  if (r.encrypted) j["encrypted"] = true;
  if (r.download_command) j["download_command"] = nlohmann::json::parse(r.download_command->dump());
}

void to_json(nlohmann::json& j, const uploadTicketInfo& t) {
  j = nlohmann::json{{"url", t.url},
                     {"ticket", t.ticket},
                     {"path", t.path},
                     {"max_bytes", t.max_bytes},
                     {"expires_at", t.expires_at},
                     {"curl", t.curl},
                     {"powershell", t.powershell},
                     {"next", t.next}};
}

void to_json(nlohmann::json& j, const MemberSkips& s) {
  auto list = nlohmann::json::array();
  for (const auto& m : s.List) list.push_back({{"name", m.Name}, {"reason", m.Reason}});
  j = nlohmann::json{{"skipped", std::move(list)}, {"more", s.More}};
}

void to_json(nlohmann::json& j, const aiTagItem& t) {
  j = nlohmann::json{{"name", t.name}, {"kind", t.kind}};
  if (!t.key.empty()) j["key"] = t.key;
}

void to_json(nlohmann::json& j, const aiTagsResult& t) {
  j = nlohmann::json{{"path", t.path}, {"tags", t.tags}, {"can_edit_team", t.can_edit_team}};
}

std::shared_ptr<const nlohmann::ordered_json> aiDownloadCommand(std::string_view url, std::string_view pin,
                                                                std::string_view name, bool folder) {
  auto cmd = shares::DownloadCommandFor(url, pin, name, folder);
  if (!cmd) return nullptr;
  return std::make_shared<const nlohmann::ordered_json>(std::move(*cmd));
}

}  // namespace tavmo::handlers::scopedops
