// Every JSON table of the package, in one unit: the manifest and the state
// file.
#include <string>

#include "content/update/manifest.h"
#include "content/update/service.h"
#include "lib/json/fields.h"

namespace tavmo::update {

inline constexpr auto kAssetFields =
    json::Fields(json::F("os", &Asset::OS), json::F("arch", &Asset::Arch), json::F("url", &Asset::URL),
                 json::F("sha256", &Asset::SHA256), json::F("binary", &Asset::Binary, json::kOmitEmpty));
TAVMO_JSON_FIELDS(Asset, kAssetFields)

inline constexpr auto kReleaseFields = json::Fields(
    json::F("version", &Release::Version), json::F("date", &Release::Date), json::F("auto_ok", &Release::AutoOK),
    json::F("migrations", &Release::Migrations), json::F("min_version", &Release::MinVersion, json::kOmitEmpty),
    json::F("notes", &Release::Notes, json::kOmitEmpty), json::F("notes_url", &Release::NotesURL, json::kOmitEmpty),
    json::F("severity", &Release::Severity, json::kOmitEmpty), json::F("assets", &Release::Assets, json::kOmitEmpty),
    json::F("image", &Release::Image, json::kOmitEmpty));
TAVMO_JSON_FIELDS(Release, kReleaseFields)

inline constexpr auto kManifestFields =
    json::Fields(json::F("channel", &Manifest::Channel), json::F("releases", &Manifest::Releases));
TAVMO_JSON_FIELDS(Manifest, kManifestFields)

namespace {

// The state file writes the zero time as year 1, as other builds of the
// file do, and reads it back as the zero time.
constexpr std::string_view kStateZeroTime = "0001-01-01T00:00:00Z";

std::string stateTime(base::Time t) { return base::IsZero(t) ? std::string(kStateZeroTime) : base::FormatRFC3339Nano(t); }

base::Result<base::Time> stateTimeOf(const json::Json& j, std::string_view key) {
  auto text = TRY(json::GetOptional<std::string>(j, key));
  if (!text || text->empty() || text->starts_with("0001-01-01T")) return base::kZeroTime;
  return base::ParseRFC3339(*text);
}

base::Result<std::string> stateText(const json::Json& j, std::string_view key) {
  auto v = TRY(json::GetOptional<std::string>(j, key));
  return v.value_or("");
}

}  // namespace

base::Result<Manifest> DecodeManifest(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return base::Fail(base::Wrap(j.error(), "update manifest"));
  auto m = json::As<Manifest>(*j);
  if (!m) return base::Fail(base::Wrap(m.error(), "update manifest"));
  return std::move(*m);
}

std::string EncodeState(const State& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["last_check"] = stateTime(s.LastCheck);
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("last_error", s.LastError);
  text("latest_seen", s.LatestSeen);
  text("notified_for", s.NotifiedFor);
  text("last_applied", s.LastApplied);
  j["last_applied_at"] = stateTime(s.LastAppliedAt);
  text("last_apply_error", s.LastApplyError);
  return j.dump(2) + "\n";
}

base::Result<State> DecodeState(std::string_view text) {
  auto j = TRY(json::Parse(text));
  if (!j.is_object()) return base::Fail("update state: not an object");
  State s;
  s.LastCheck = TRY(stateTimeOf(j, "last_check"));
  s.LastError = TRY(stateText(j, "last_error"));
  s.LatestSeen = TRY(stateText(j, "latest_seen"));
  s.NotifiedFor = TRY(stateText(j, "notified_for"));
  s.LastApplied = TRY(stateText(j, "last_applied"));
  s.LastAppliedAt = TRY(stateTimeOf(j, "last_applied_at"));
  s.LastApplyError = TRY(stateText(j, "last_apply_error"));
  return s;
}

}  // namespace tavmo::update
