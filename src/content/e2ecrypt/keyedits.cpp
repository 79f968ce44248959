#include "content/e2ecrypt/keyedits.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/marker.h"
#include "lib/json/raw.h"

namespace tavmo::e2ecrypt {
namespace {

// Member name to its value's JSON text (white space removed).
using RawFields = std::map<std::string, std::string>;

base::Result<RawFields> ReadFields(std::string_view bytes) {
  auto v = json::ParseRaw(bytes);
  if (!v || v->kind != json::RawKind::kObject) return base::Fail(kErrNotMarker);
  RawFields out;
  for (const auto& [name, m] : v->members) out[name] = json::Compact(bytes, m);
  return out;
}

std::vector<std::string> Req(const RawFields& f) {
  std::vector<std::string> out;
  auto it = f.find("req");
  if (it == f.end()) return out;
  auto v = json::ParseRaw(it->second);
  if (!v || v->kind != json::RawKind::kArray) return out;
  for (const auto& item : v->items) {
    if (item.kind == json::RawKind::kString) out.push_back(item.text);
  }
  return out;
}

void SetReq(RawFields& f, const std::vector<std::string>& req) {
  if (req.empty()) {
    f.erase("req");
    f["v"] = "2";
    return;
  }
  std::string list = "[";
  for (size_t i = 0; i < req.size(); i++) {
    if (i) list += ",";
    list += json::QuoteString(req[i]);
  }
  f["req"] = list + "]";
  f["v"] = "3";
}

base::Result<std::string> Done(const RawFields& f) {
  std::string out = "{";
  for (const auto& [name, value] : f) {
    if (out.size() > 1) out += ",";
    out += json::QuoteString(name) + ":" + value;
  }
  out += "}";
  auto check = ParseMarker(out);
  if (!check) return base::Fail(base::Wrap(check.error(), "e2e: the rewritten key file does not read back"));
  return out;
}

std::string IsoMillis(base::Time t) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  std::time_t secs = std::chrono::system_clock::to_time_t(ms);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  int millis = static_cast<int>(ms.time_since_epoch().count() % 1000);
  if (millis < 0) millis += 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace

base::Result<std::string> StartConversion(std::string_view keyFile, base::Time started,
                                          std::optional<Cleanup> cleanup) {
  RawFields f = TRY(ReadFields(keyFile));
  auto req = Req(f);
  if (std::find(req.begin(), req.end(), "conv") == req.end()) req.push_back("conv");
  std::string conv = "{";
  if (cleanup) {
    conv += fmt::format("\"cleanup\":{{\"versions\":{},\"trash\":{}}},", cleanup->Versions, cleanup->Trash);
  }
  conv += "\"pending\":true,\"started\":" + json::QuoteString(IsoMillis(started)) + "}";
  f["conv"] = conv;
  SetReq(f, req);
  return Done(f);
}

std::optional<Cleanup> ConversionCleanup(std::string_view keyFile) {
  auto v = json::ParseRaw(keyFile);
  if (!v || v->kind != json::RawKind::kObject) return std::nullopt;
  const json::RawValue* conv = v->Find("conv");
  if (conv == nullptr || conv->kind != json::RawKind::kObject) return std::nullopt;
  const json::RawValue* c = conv->Find("cleanup");
  if (c == nullptr || c->kind != json::RawKind::kObject) return std::nullopt;
  Cleanup out;
  for (auto [name, field] : {std::pair{"versions", &out.Versions}, std::pair{"trash", &out.Trash}}) {
    const json::RawValue* b = c->Find(name);
    if (b == nullptr || b->IsNull()) continue;
    if (b->kind != json::RawKind::kBool) return std::nullopt;
    *field = b->text == "true";
  }
  return out;
}

base::Result<std::string> FinishConversion(std::string_view keyFile) {
  RawFields f = TRY(ReadFields(keyFile));
  f.erase("conv");
  auto req = Req(f);
  std::erase(req, std::string("conv"));
  SetReq(f, req);
  return Done(f);
}

base::Result<std::string> FinishNames(std::string_view keyFile) {
  RawFields f = TRY(ReadFields(keyFile));
  auto it = f.find("names");
  if (it == f.end()) return base::Fail("e2e: this folder has no encrypted names");
  auto names = json::ParseRaw(it->second);
  if (!names || names->kind != json::RawKind::kObject) return base::Fail(kErrNotMarker);
  std::map<std::string, std::string> members;
  for (const auto& [name, m] : names->members) {
    if (name != "pending") members[name] = json::Compact(it->second, m);
  }
  std::string slot = "{";
  for (const auto& [name, value] : members) {
    if (slot.size() > 1) slot += ",";
    slot += json::QuoteString(name) + ":" + value;
  }
  it->second = slot + "}";
  return Done(f);
}

}  // namespace tavmo::e2ecrypt
