#include "catalogue/model/sharing.h"

#include <algorithm>

#include "base/strings.h"
#include "catalogue/model/json.h"

namespace tavmo::model {

namespace {

bool Reached(const std::optional<int64_t>& cap, int64_t count) { return cap && count >= *cap; }

}  // namespace

bool Share::IsApp() const { return PluginID > 0 && !PageID.empty(); }

int64_t Share::CappedCount() const { return IsApp() ? VisitCount : DownloadCount; }

bool Share::IsDrop() const { return Kind == "drop"; }

bool Share::Opens(LinkDoor door) const {
  if (door == ShareDoor) return !IsDrop();
  if (door == DropDoor) return IsDrop();
  return false;
}

bool Share::PinLocked(base::Time now) const { return LockedUntil && now < *LockedUntil; }

bool Share::IsExpired(base::Time now) const {
  return (ExpiresAt && now > *ExpiresAt) || Reached(MaxDownloads, CappedCount()) ||
         Reached(MaxUploads, UploadCount);
}

std::string Share::StateAt(base::Time now) const {
  if (RevokedAt) return "revoked";
  if (ExpiresAt && now > *ExpiresAt) return "expired";
  if (Reached(MaxDownloads, CappedCount()) || Reached(MaxUploads, UploadCount)) return "exhausted";
  return "active";
}

std::optional<NotificationTarget> TargetFromMeta(std::string_view meta) {
  if (meta.empty()) return std::nullopt;
  try {
    auto doc = nlohmann::ordered_json::parse(meta);
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("target");
    if (it == doc.end() || !it->is_object()) return std::nullopt;
    NotificationTarget target;
    from_json(*it, target);
    if (target.Kind.empty() || target.Kind == "none") return std::nullopt;
    return target;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Notification::HydrateTarget() { Target = TargetFromMeta(MetaJSON.text); }

std::vector<std::string> NotificationSettings::MutedList() const {
  std::vector<std::string> out;
  if (base::TrimSpace(MutedEventsRaw.text).empty()) return out;
  try {
    auto doc = nlohmann::ordered_json::parse(MutedEventsRaw.text);
    if (!doc.is_array()) return {};
    for (const auto& e : doc) {
      std::string_view name = base::TrimSpace(e.get_ref<const std::string&>());
      if (!name.empty()) out.emplace_back(name);
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

bool NotificationSettings::IsMuted(std::string_view event) const {
  std::vector<std::string> muted = MutedList();
  return std::ranges::find(muted, event) != muted.end();
}

std::optional<std::map<std::string, bool>> NotificationSettings::UrgentOverrides() const {
  if (base::TrimSpace(UrgentOverridesRaw.text).empty()) return std::nullopt;
  try {
    auto doc = nlohmann::ordered_json::parse(UrgentOverridesRaw.text);
    if (!doc.is_object()) return std::nullopt;
    std::map<std::string, bool> out;
    for (const auto& [k, v] : doc.items()) {
      bool flag = v.get<bool>();
      std::string_view key = base::TrimSpace(k);
      if (!key.empty()) out[std::string(key)] = flag;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool DigestFilter::IsQuiet(const Notification& n) const {
  if (n.ID <= After) return false;
  return std::ranges::find(Quiet, n.Event) != Quiet.end();
}

std::vector<std::string> WebhookTarget::EventList() const {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(Events, ",")) {
    std::string_view p = base::TrimSpace(piece);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

bool WebhookTarget::MatchesEvent(std::string_view event) const {
  std::vector<std::string> events = EventList();
  return events.empty() || std::ranges::find(events, event) != events.end();
}

}  // namespace tavmo::model
