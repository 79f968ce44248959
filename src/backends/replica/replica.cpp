#include "backends/replica/replica.h"

#include <unicode/uchar.h>

#include <array>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"

namespace tavmo::replica {

namespace {

constexpr size_t kFolderMax = 64;
constexpr size_t kFolderClashCut = 52;

// Device names Windows keeps for itself, in lower case.
constexpr std::array<std::string_view, 22> kReserved = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool reservedName(std::string_view stem) {
  std::string low = base::ToLower(stem);
  for (auto r : kReserved)
    if (low == r) return true;
  return false;
}

// The first n characters (code points) of s.
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += base::DecodeRune(s, i).width;
  return s.substr(0, i);
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s, i).width;
  return n;
}

std::string_view trimEdges(std::string_view s) { return base::Trim(s, ". -"); }

}  // namespace

std::pair<std::shared_ptr<storage::RulesEngine>, std::shared_ptr<RulesReloader>> NewRulesEngine(
    std::shared_ptr<db::Store> store) {
  auto reloader = std::make_shared<RulesReloader>(std::move(store));
  std::weak_ptr<RulesReloader> weak = reloader;
  reloader->engine_ = storage::NewRulesEngine([weak]() -> std::pair<std::vector<storage::RuleSpec>, storage::ReplicaMode> {
    if (auto r = weak.lock()) return r->Fetch();
    return {{}, std::string(storage::kModeMirror)};
  });
  return {reloader->engine_, reloader};
}

std::pair<std::vector<storage::RuleSpec>, storage::ReplicaMode> RulesReloader::Fetch() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  std::pair<std::vector<storage::RuleSpec>, storage::ReplicaMode> out{{}, std::string(storage::kModeMirror)};
  auto rows = store_->ListReplicaRules(ctx);
  if (!rows) {
    base::DefaultLogger().Warn("replica rules: list failed; using empty cache", {{"err", rows.error()}});
    cancel();
    return out;
  }
  out.first.reserve(rows->size());
  for (const auto& r : *rows) out.first.push_back({r.ID, r.PathPattern, r.Mode, r.Priority, r.Enabled});
  if (auto s = store_->GetReplicaSettings(ctx); s && !s->DefaultMode.empty()) out.second = s->DefaultMode;
  cancel();
  return out;
}

base::Status RulesReloader::Reload(const base::Context&) {
  if (!engine_) return base::Ok();
  return engine_->Reload();
}

std::string FolderName(std::string_view storageName, int64_t storageID) {
  std::string_view in = base::TrimSpace(storageName);
  std::string kept;
  bool dash = false;
  for (size_t i = 0; i < in.size();) {
    base::DecodedRune d = base::DecodeRune(in, i);
    i += d.width;
    auto c = static_cast<UChar32>(d.rune);
    bool keep = c == ' ' || c == '.' || c == '_' || (c < 0x110000 && (u_isalpha(c) || u_isdigit(c)));
    if (keep) {
      base::AppendRune(kept, d.rune);
      dash = false;
    } else if (!dash) {
      kept.push_back('-');
      dash = true;
    }
  }
  std::string name(trimEdges(kept));
  if (runeCount(name) > kFolderMax) name = std::string(trimEdges(firstRunes(name, kFolderMax)));
  if (name.empty()) return "storage-" + std::to_string(storageID);
  size_t dot = name.find('.');
  std::string_view stem = std::string_view(name).substr(0, dot);
  if (reservedName(stem)) {
    return std::string(stem) + "-" + std::to_string(storageID) +
           (dot == std::string::npos ? std::string() : name.substr(dot));
  }
  return name;
}

std::string FolderKey(std::string_view folder) {
  std::string out;
  out.reserve(folder.size());
  for (size_t i = 0; i < folder.size();) {
    base::DecodedRune d = base::DecodeRune(folder, i);
    i += d.width;
    auto c = static_cast<UChar32>(d.rune);
    base::AppendRune(out, c < 0x110000 ? static_cast<char32_t>(u_tolower(c)) : d.rune);
  }
  return out;
}

base::Result<std::set<std::string>> TakenFolders(const base::Context& ctx, db::ReplicationStore& store,
                                                 int64_t targetID, int64_t storageID) {
  auto links = TRY(store.ListReplicaLinks(ctx));
  std::set<std::string> out;
  for (const auto& l : links)
    if (l.TargetID == targetID && l.StorageID != storageID) out.insert(l.FolderKey);
  return out;
}

base::Result<std::string> EnsureFolder(const base::Context& ctx, db::ReplicationStore& store,
                                       const model::Storage* st, int64_t targetID) {
  if (st == nullptr || targetID == 0) {
    return base::Fail(base::Error("replica: no storage or target to choose a folder for"));
  }
  auto have = TRY(store.GetReplicaLink(ctx, st->ID));
  if (have && have->TargetID == targetID && !have->Folder.empty()) return have->Folder;
  auto taken = TRY(TakenFolders(ctx, store, targetID, st->ID));
  std::string id = std::to_string(st->ID);
  std::string candidate = FolderName(st->Name, st->ID);
  if (taken.contains(FolderKey(candidate))) {
    candidate = std::string(trimEdges(firstRunes(candidate, kFolderClashCut))) + "-" + id;
    if (taken.contains(FolderKey(candidate))) candidate = "storage-" + id;
  }
  model::ReplicaLink link{st->ID, targetID, candidate, FolderKey(candidate), base::UnixSeconds(base::Now())};
  auto put = store.PutReplicaLink(ctx, link);
  if (put) return candidate;
  auto again = store.GetReplicaLink(ctx, st->ID);
  if (again && *again && (*again)->TargetID == targetID && !(*again)->Folder.empty()) return (*again)->Folder;
  return base::Fail(base::Wrapf(put.error(), "replica: keep the folder of storage {}", st->ID));
}

base::Status FailureRecorder::Record(const base::Context& ctx, std::string_view path, std::string_view op,
                                     std::string_view code, std::string_view message) {
  return store_->UpsertReplicaFailure(ctx, storageID_, path, op, code, message);
}

base::Status FailureRecorder::Resolve(const base::Context& ctx, std::string_view path, std::string_view op) {
  return store_->ResolveReplicaFailure(ctx, storageID_, path, op);
}

}  // namespace tavmo::replica
