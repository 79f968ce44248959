// The state host functions (state_get, state_set, state_list) and how host
// functions name a target file: by ref, or by a path the call was handed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/hostfn.h"
#include "apps/runtime/hostfn_impl.h"
#include "apps/runtime/scope.h"
#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "kit/appclock/appclock.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::runtime {

namespace {

// The longest state value, and the longest key (every catalogue keeps
// 255 characters of a key, and a longer one must not be cut into another).
constexpr size_t kMaxStateValue = 65536;
constexpr size_t kMaxStateKey = 255;
// state_list: the page read from the catalogue and the most rows examined.
constexpr int64_t kStatePage = 500;
constexpr int64_t kStateScan = 5000;

base::Error stateUnavailable(const base::Error& err) { return HostErr(kUnavailable, "state: " + err.message()); }

base::Error noCatalogue() { return HostErr(kUnavailable, "state: the catalogue is not reachable from this call"); }

// The state file of a ref: a file of the call on its storage.
struct stateFile {
  std::string hash, rel;
};
base::Result<stateFile> stateKeyRel(const Scope& scope, std::string_view ref) {
  std::optional<ScopeFile> f = scope.File(ref);
  if (!f || f->Rel.empty()) return base::Fail(HostErr(kNotFound, "state is kept per storage file; ref is not one"));
  std::string_view rel = f->Rel;
  if (rel.starts_with('/')) rel.remove_prefix(1);
  return stateFile{PathHashOf(scope.StorageID(), rel), std::string(rel)};
}

std::string lastSegment(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

}  // namespace

std::string PathHashOf(int64_t storage_id, std::string_view rel) {
  return pathkey::Hash(storage_id, "/" + std::string(base::Trim(rel, "/")));
}

base::Error NotHanded() {
  return HostErr(kPermissionDenied,
                 "path is not a file this call was handed: name an input by ref, or a file this app keeps state on");
}

std::string CleanRelPath(std::string_view path) {
  std::vector<std::string> kept;
  std::string seg;
  auto flush = [&] {
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    seg.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      seg += c;
    }
  }
  flush();
  std::string out;
  for (const std::string& k : kept) {
    if (!out.empty()) out += '/';
    out += k;
  }
  return out;
}

base::Result<std::string> PathRel(const Scope& scope, std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return base::Fail(HostErr(kInvalid, "ref or path is required"));
  if (size_t at = p.find("://"); at != std::string_view::npos) {
    if (scope.StorageName.empty() || p.substr(0, at) != scope.StorageName)
      return base::Fail(HostErr(kPermissionDenied, "path is on another storage than this call"));
    p = p.substr(at + 3);
  }
  std::string rel(base::Trim(CleanRelPath(p), "/"));
  if (rel.empty() || rel == ".") return base::Fail(HostErr(kInvalid, "path names the storage root"));
  return rel;
}

base::Result<Target> TargetRelRaw(const Scope& scope, std::string_view ref, std::string_view path) {
  if (!ref.empty()) {
    std::optional<ScopeFile> f = scope.File(ref);
    if (!f || f->Rel.empty()) return base::Fail(HostErr(kNotFound, "ref is not a storage file"));
    std::string_view rel = f->Rel;
    if (rel.starts_with('/')) rel.remove_prefix(1);
    return Target{std::string(rel), false};
  }
  std::string rel = TRY(PathRel(scope, path));
  return Target{std::move(rel), true};
}

bool KeepsStateOn(const base::Context& ctx, const Scope& scope, int64_t storage_id, std::string_view rel) {
  const CallServices& s = scope.Services();
  if (!s.Store) return false;
  return KeepsStateOn(ctx, *s.Store, scope.App().Name, storage_id, rel);
}

bool KeepsStateOn(const base::Context& ctx, db::Store& store, std::string_view app, int64_t storage_id,
                  std::string_view rel) {
  if (storage_id <= 0 || app.empty()) return false;
  std::string hash = PathHashOf(storage_id, rel);
  auto keys = store.ListAppPluginStateKeys(ctx, storage_id, {hash});
  if (!keys) return false;
  std::string prefix = std::string(app) + ":";
  auto it = keys->find(hash);
  if (it == keys->end()) return false;
  for (const std::string& entry : it->second) {
    if (entry.starts_with(prefix)) return true;
  }
  return false;
}

bool HandedPath(const base::Context& ctx, const Scope& scope, std::string_view rel) {
  std::string_view storage = scope.StorageName.empty() ? std::string_view(scope.RootStorage) : scope.StorageName;
  if (!scope.InRoot(storage, rel)) return false;
  return scope.HasInput(rel) || KeepsStateOn(ctx, scope, scope.StorageID(), rel);
}

base::Result<Target> TargetRel(const base::Context& ctx, const Scope& scope, std::string_view ref,
                               std::string_view path) {
  Target t = TRY(TargetRelRaw(scope, ref, path));
  if (t.ByPath && !HandedPath(ctx, scope, t.Rel)) return base::Fail(NotHanded());
  return t;
}

void AppLog(const Scope& scope, std::string_view text) {
  if (scope.App().Log) scope.App().Log->Add("info", text);
}

JSONHandler StateGet() {
  return [](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string ref = TRY(TextField(in, "ref"));
    std::string key = TRY(TextField(in, "key"));
    if (key.empty()) return base::Fail(HostErr(kInvalid, "bad json"));
    stateFile f = TRY(stateKeyRel(scope, ref));
    const CallServices& s = scope.Services();
    if (!s.Store) return base::Fail(noCatalogue());
    auto v = s.Store->GetAppPluginState(ctx, scope.App().ID, scope.StorageID(), f.hash, key);
    if (!v) return base::Fail(stateUnavailable(v.error()));
    return appclock::Value{nlohmann::json{{"value", v->value_or("")}, {"found", v->has_value()}}};
  };
}

JSONHandler StateSet() {
  return [](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string ref = TRY(TextField(in, "ref"));
    std::string key = TRY(TextField(in, "key"));
    if (key.empty()) return base::Fail(HostErr(kInvalid, "bad json"));
    std::optional<std::string> value;
    if (auto it = in.find("value"); it != in.end() && !it->is_null()) {
      if (!it->is_string()) return base::Fail(HostErr(kInvalid, "bad json"));
      value = it->get<std::string>();
    }
    if (!scope.Writable() && !scope.Page)
      return base::Fail(HostErr(kPermissionDenied, "this call may not write state"));
    if (key.ends_with("@me"))
      return base::Fail(HostErr(kInvalid, "a personal key is written as <key>@<user id> (wire.PersonalState), never @me"));
    if (key.size() > kMaxStateKey) return base::Fail(HostErr(kTooLarge, "state key over 255 bytes"));
    stateFile f = TRY(stateKeyRel(scope, ref));
    const CallServices& s = scope.Services();
    if (!s.Store) return base::Fail(noCatalogue());
    if (value) {
      if (value->size() > kMaxStateValue) return base::Fail(HostErr(kTooLarge, "state value over 64 KiB"));
      auto set = s.Store->SetAppPluginState(ctx, scope.App().ID, scope.StorageID(), f.hash, f.rel, key, *value);
      if (!set) return base::Fail(stateUnavailable(set.error()));
    } else {
      auto del = s.Store->DeleteAppPluginState(ctx, scope.App().ID, scope.StorageID(), f.hash, key);
      if (!del) return base::Fail(stateUnavailable(del.error()));
    }
    return appclock::Value{nlohmann::json{{"ok", true}}};
  };
}

JSONHandler StateList() {
  return [](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string key(base::TrimSpace(TRY(TextField(in, "key"))));
    int64_t limit = TRY(IntField(in, "limit"));
    if (limit < 1 || limit > 500) limit = 100;
    const CallServices& s = scope.Services();
    if (!s.Store) return base::Fail(noCatalogue());
    nlohmann::json items = nlohmann::json::array();
    for (int64_t offset = 0; offset < kStateScan && static_cast<int64_t>(items.size()) < limit; offset += kStatePage) {
      auto rows = s.Store->ListAppPluginStateFiles(ctx, scope.App().ID, key, kStatePage, offset);
      if (!rows) return base::Fail(stateUnavailable(rows.error()));
      for (const model::AppPluginStateFile& r : *rows) {
        if (static_cast<int64_t>(items.size()) >= limit) break;
        std::string_view path = r.Path;
        if (path.starts_with('/')) path.remove_prefix(1);
        if (!scope.MayList(ctx, r.StorageID, r.StorageName, path)) continue;
        items.push_back({{"path", r.StorageName + "://" + std::string(path)},
                         {"name", lastSegment(path)},
                         {"key", r.Key},
                         {"value", r.Value}});
      }
      if (static_cast<int64_t>(rows->size()) < kStatePage) break;
    }
    return appclock::Value{nlohmann::json{{"items", std::move(items)}}};
  };
}

}  // namespace tavmo::runtime
