#include <nlohmann/json.hpp>

#include "cmd/filesync/engine.h"
#include "cmd/filesync/lock.h"
#include "cmd/filesync/store_json_impl.h"
#include "lib/json/fields.h"
#include "lib/json/json.h"
#include "lib/json/text.h"

namespace tavmo::filesync {

inline constexpr auto kPairFields =
    json::Fields(json::F("id", &Pair::ID), json::F("local", &Pair::Local), json::F("remote", &Pair::Remote),
                 json::F("account", &Pair::Account, json::kOmitEmpty), json::F("paused", &Pair::Paused, json::kOmitEmpty),
                 json::F("file", &Pair::File, json::kOmitEmpty), json::F("hold_new", &Pair::HoldNew, json::kOmitEmpty),
                 json::F("held", &Pair::Held, json::kOmitEmpty));
TAVMO_JSON_FIELDS(Pair, kPairFields)

inline constexpr auto kBaselineEntryFields =
    json::Fields(json::F("local", &BaselineEntry::Local), json::F("remote", &BaselineEntry::Remote),
                 json::F("is_dir", &BaselineEntry::IsDir));
TAVMO_JSON_FIELDS(BaselineEntry, kBaselineEntryFields)

inline constexpr auto kNameReportFields =
    json::Fields(json::F("rel", &NameReport::Rel), json::F("reason", &NameReport::Reason),
                 json::F("other", &NameReport::Other, json::kOmitEmpty), json::F("why", &NameReport::Why, json::kOmitEmpty));
void to_json(nlohmann::json& j, const NameReport& r) { json::ToJSON(j, r, kNameReportFields); }
void to_json(nlohmann::ordered_json& j, const NameReport& r) { json::ToJSON(j, r, kNameReportFields); }
void from_json(const nlohmann::json& j, NameReport& r) { json::FromJSON(j, r, kNameReportFields); }
void from_json(const nlohmann::ordered_json& j, NameReport& r) { json::FromJSON(j, r, kNameReportFields); }

namespace {

struct holdFile {
  bool Holding = false;
  HeldItems Items;
};
inline constexpr auto kHoldFileFields = json::Fields(json::F("hold_new", &holdFile::Holding), json::F("held", &holdFile::Items));
TAVMO_JSON_FIELDS(holdFile, kHoldFileFields)

std::string dumpIndented(const json::OrderedJson& j) {
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string encodePairs(const std::vector<Pair>& pairs) {
  json::OrderedJson j = json::OrderedJson::array();
  for (const Pair& p : pairs) j.push_back(p);
  return dumpIndented(j);
}

base::Result<std::vector<Pair>> decodePairs(std::string_view text) {
  json::Json j = TRY(json::Parse(text));
  if (j.is_null()) return std::vector<Pair>{};
  return json::As<std::vector<Pair>>(j);
}

std::string encodeBaseline(const Baseline& b) {
  std::string out;
  out.reserve(b.size() * 64 + 2);
  out += '{';
  bool ok = true;
  for (const auto& [rel, e] : b) {
    if (!json::AppendKey(out, rel) || !json::AppendFields(out, e, kBaselineEntryFields)) {
      ok = false;
      break;
    }
  }
  out += '}';
  if (ok) return out;
  // A name that is not valid UTF-8: the tree writes it with U+FFFD.
  json::OrderedJson j = json::OrderedJson::object();
  for (const auto& [rel, e] : b) j[rel] = e;
  return json::Dump(j);
}

DecodedBaseline decodeBaseline(std::string_view text) {
  DecodedBaseline out;
  auto j = json::Parse(text);
  if (!j) return out;
  if (j->is_null()) {
    out.Found = true;
    return out;
  }
  auto rows = json::As<Baseline>(*j);
  if (!rows) return out;
  out.Rows = std::move(*rows);
  out.Found = true;
  return out;
}

std::string encodeHold(const HeldItems& items) {
  holdFile h{true, items};
  return json::Dump(json::OrderedJson(h));
}

base::Result<HoldState> decodeHold(std::string_view text) {
  json::Json j = TRY(json::Parse(text));
  if (!j.is_object()) return base::Fail("json: type must be object, but is " + std::string(j.type_name()));
  HoldState out;
  if (j.contains("hold_new")) {
    holdFile h = TRY(json::As<holdFile>(j));
    out.Holding = h.Holding;
    out.Items = std::move(h.Items);
    return out;
  }
  out.Items = TRY(json::As<HeldItems>(j));
  out.Holding = true;
  return out;
}

std::string encodeNames(const NamePairings& names) {
  json::OrderedJson j = json::OrderedJson::object();
  j["names"] = json::OrderedJson::object();
  for (const auto& [k, v] : names) j["names"][k] = v;
  return json::Dump(j);
}

NamePairings decodeNames(std::string_view text) {
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return {};
  auto it = j->find("names");
  if (it == j->end() || it->is_null()) return {};
  auto names = json::As<NamePairings>(*it);
  if (!names) return {};
  return std::move(*names);
}

LockHolder decodeHolder(std::string_view text) {
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return {};
  auto pid = json::GetOptional<int64_t>(*j, "pid");
  auto exe = json::GetOptional<std::string>(*j, "exe");
  auto since = json::GetOptional<std::string>(*j, "since");
  if (!pid || !exe || !since) return {};
  LockHolder h;
  h.PID = pid->value_or(0);
  h.Exe = exe->value_or("");
  if (*since) {
    auto t = base::ParseRFC3339(**since);
    if (!t) return {};
    h.Since = *t;
  }
  return h;
}

}  // namespace tavmo::filesync
