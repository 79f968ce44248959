#include "httpapi/handlers/searchadmin/searchadmin.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/dbsetting/dbsetting.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "kit/sysmem/sysmem.h"

namespace tavmo::handlers::searchadmin {

namespace {

constexpr std::string_view kIndexWide = "the search index is one instance-wide index";
constexpr size_t kPatchLimit = 64 << 10;

using ordered = nlohmann::ordered_json;

// "host" or "container" for the index's memory source; empty for anything
// else and when no figure was known.
std::string memoryKind(const search::MemoryBudget& b) {
  if (b.GivenBytes == 0) return {};
  if (b.From == sysmem::kSourceHost) return "host";
  if (b.From == sysmem::kSourceCgroupV1 || b.From == sysmem::kSourceCgroupV2) return "container";
  return {};
}

// The answer of GET and PATCH settings.
ordered snapshot(const SearchAdmin& h, const base::Context& ctx) {
  dbsetting::StoreOf<db::SettingsStore> g(*h.Store);
  const search::SettingSpecs& s = h.Specs;
  search::MemoryBudget budget;
  uint64_t extractBytes = 0;
  bool extractAuto = false;
  if (h.Index) {
    budget = h.Index->AppliedMemoryBudget();
    std::tie(extractBytes, extractAuto) = h.Index->ExtractMemory(ctx, &g, *s.ExtractMemoryMB);
  }
  ordered j;
  j["content"] = s.Content->Resolve(ctx, &g);
  j["content_max_mb"] = s.ContentMaxMB->Resolve(ctx, &g);
  j["content_max_mb_min"] = s.ContentMaxMB->Min;
  j["content_max_mb_max"] = s.ContentMaxMB->Max;
  j["memory_percent"] = s.MemoryPercent->Resolve(ctx, &g);
  j["memory_percent_min"] = s.MemoryPercent->Min;
  j["memory_percent_max"] = s.MemoryPercent->Max;
  j["memory_budget_bytes"] = budget.Bytes;
  j["memory_given_bytes"] = budget.GivenBytes;
  j["memory_from"] = h.Index ? budget.From : std::string();
  j["memory_from_kind"] = memoryKind(budget);
  j["auto_rebuild"] = s.AutoRebuild->Resolve(ctx, &g);
  j["extract_memory_mb"] = s.ExtractMemoryMB->Resolve(ctx, &g);
  j["extract_memory_mb_min"] = s.ExtractMemoryMB->Min;
  j["extract_memory_mb_max"] = s.ExtractMemoryMB->Max;
  j["extract_memory_bytes"] = extractBytes;
  j["extract_memory_auto"] = extractAuto;
  j["index_enabled"] = h.Index != nullptr;
  return j;
}

// One settings change as read from the body.
struct patchValue {
  std::string jsonKey;
  std::string settingKey;
  std::string text;
};

}  // namespace

void SearchAdmin::Stats(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kIndexWide)) return;
  if (!Index) {
    kit::WriteJSON(w, 200, ordered{{"enabled", false}, {"document_count", 0}, {"index_size_bytes", 0}});
    return;
  }
  search::IndexStats st = Index->Stats();
  ordered j;
  j["enabled"] = true;
  j["document_count"] = st.DocCount;
  j["file_count"] = st.Files;
  j["folder_count"] = st.Folders;
  j["index_size_bytes"] = st.SizeBytes;
  j["last_updated_at"] = st.LastUpdated;
  j["last_built_at"] = st.LastBuilt;
  j["needs_rebuild"] = st.NeedsRebuild;
  j["rebuilding"] = st.Rebuilding;
  j["last_rebuild_finished_at"] = st.LastRebuildAt ? ordered(base::FormatRFC3339(*st.LastRebuildAt)) : ordered();
  j["last_rebuild_error"] = st.LastRebuildError;
  kit::WriteJSON(w, 200, j);
}

void SearchAdmin::Rebuild(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kIndexWide)) return;
  if (!Index) return kit::WriteErrorText(w, 400, "search index disabled");
  std::string content = r.QueryValue("content");
  bool reExtract = content == "1" || base::EqualFold(content, "true");
  search::NodeLister lister = Lister;
  if (!lister) {
    lister = [store = Store](const base::Context& ctx, int64_t after, int64_t limit) {
      return store->AllNodesForIndex(ctx, after, limit);
    };
  }
  search::RebuildOptions opts;
  opts.ReExtract = reExtract;
  opts.ExtractMissing = false;
  opts.Reason = "admin";
  if (auto st = Index->StartRebuild(std::move(lister), opts); !st) {
    if (base::Is(st.error(), search::ErrRebuildInProgress)) {
      return kit::WriteErrorText(w, 409, "rebuild already in progress");
    }
    return kit::WriteErrorText(w, 400, st.error().message());
  }
  kit::WriteJSON(w, 202, ordered{{"ok", true},
                                 {"note", reExtract ? "rebuild started in background (content extraction re-enqueued)"
                                                    : "rebuild started in background"}});
}

void SearchAdmin::Settings(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kIndexWide)) return;
  kit::WriteJSON(w, 200, snapshot(*this, r.Context()));
}

void SearchAdmin::UpdateSettings(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kIndexWide)) return;
  std::string lang = kit::RequestLang(r);
  auto badJSON = [&] {
    kit::WriteJSON(w, 400, ordered{{"error", "bad json"}, {"message", srvtext::Text(lang, "server.protection.whole_number")}});
  };
  auto body = kit::ReadJSONObject(r, kPatchLimit);
  if (!body) return badJSON();
  if (kit::RefuseUnchanged(w, *body,
                           {"content", "auto_rebuild", "content_max_mb", "memory_percent", "extract_memory_mb"})) {
    return;
  }
  // Read every given key with its type first; a wrong type is refused
  // like a body that is not JSON.
  std::vector<patchValue> changes;
  std::optional<int64_t> memoryPercent;
  for (const dbsetting::BoolSpec* spec : {Specs.Content, Specs.AutoRebuild}) {
    std::string key = spec == Specs.Content ? "content" : "auto_rebuild";
    auto it = body->find(key);
    if (it == body->end()) continue;
    if (!it->is_boolean()) return badJSON();
    changes.push_back({key, spec->Key, it->get<bool>() ? "true" : "false"});
  }
  // The integers in the order their bounds are checked.
  const std::pair<const char*, const dbsetting::IntSpec*> ints[] = {
      {"content_max_mb", Specs.ContentMaxMB}, {"memory_percent", Specs.MemoryPercent},
      {"extract_memory_mb", Specs.ExtractMemoryMB}};
  std::vector<std::pair<const char*, const dbsetting::IntSpec*>> givenInts;
  std::vector<int64_t> givenValues;
  for (auto [key, spec] : ints) {
    auto it = body->find(key);
    if (it == body->end()) continue;
    if (!it->is_number_integer()) return badJSON();
    givenInts.emplace_back(key, spec);
    givenValues.push_back(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX ? INT64_MAX
                                                                                       : it->get<int64_t>());
  }
  if (changes.empty() && givenInts.empty()) return kit::WriteErrorText(w, 400, "no fields to update");
  // Every bound is checked before anything is stored.
  for (size_t i = 0; i < givenInts.size(); ++i) {
    const auto& [key, spec] = givenInts[i];
    if (auto st = spec->Validate(givenValues[i]); !st) {
      return kit::WriteOutOfRange(w, r, key, st.error().message(), spec->Min, spec->Max);
    }
    changes.push_back({key, spec->Key, std::to_string(givenValues[i])});
    if (spec == Specs.MemoryPercent) memoryPercent = givenValues[i];
  }
  for (const auto& c : changes) {
    if (auto st = Store->UpsertSetting(r.Context(), c.settingKey, c.text); !st) {
      return kit::WriteErrorText(w, 500, st.error().message());
    }
  }
  if (memoryPercent && Index) Index->ApplyMemoryPercent(*memoryPercent);
  kit::WriteJSON(w, 200, snapshot(*this, r.Context()));
}

void RegisterSearchAdmin(routes::HandlerSet& set, const std::shared_ptr<SearchAdmin>& h) {
  using Op = void (SearchAdmin::*)(http::ResponseWriter&, http::Request&) const;
  for (auto [action, op] : {std::pair<const char*, Op>{"SearchAdmin.Stats", &SearchAdmin::Stats},
                            {"SearchAdmin.Rebuild", &SearchAdmin::Rebuild},
                            {"SearchAdmin.Settings", &SearchAdmin::Settings},
                            {"SearchAdmin.UpdateSettings", &SearchAdmin::UpdateSettings}}) {
    set.Set(action, [h, op](http::ResponseWriter& w, http::Request& r) { ((*h).*op)(w, r); });
  }
}

void MountSearchAdmin(http::Router& r, const std::shared_ptr<SearchAdmin>& h) {
  r.Get("/stats", [h](http::ResponseWriter& w, http::Request& rq) { h->Stats(w, rq); });
  r.Post("/rebuild", [h](http::ResponseWriter& w, http::Request& rq) { h->Rebuild(w, rq); });
  r.Get("/settings", [h](http::ResponseWriter& w, http::Request& rq) { h->Settings(w, rq); });
  r.Patch("/settings", [h](http::ResponseWriter& w, http::Request& rq) { h->UpdateSettings(w, rq); });
}

}  // namespace tavmo::handlers::searchadmin
