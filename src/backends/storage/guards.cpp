#include "backends/storage/guards.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "kit/namefold/namefold.h"

namespace tavmo::storage {

namespace {

std::optional<Object> guardLookup(const base::Context& ctx, Driver* d, std::string_view path) {
  if (d == nullptr || path.empty()) return std::nullopt;
  auto obj = d->Stat(ctx, path);
  if (obj) return std::move(*obj);
  if (!base::Is(obj.error(), ErrNotFound)) {
    base::DefaultLogger().Debug("kind guard: stat inconclusive, allowing write", {{"path", path}, {"err", obj.error()}});
  }
  return std::nullopt;
}

std::string joinStoragePath(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == "/" || dir == ".") return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string lastElement(std::string_view p) {
  p = base::TrimRight(p, "/");
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string foldPath(std::string_view p) { return namefold::String(base::Trim(p, "/")); }

struct Scan {
  const base::Context& ctx;
  Driver& d;
  std::set<std::string> visited;
  std::set<std::string> linkTargets;
  std::vector<Collision> out;

  base::Status visit(const std::string& folder, int depth) {
    if (!visited.insert(folder).second) return base::Ok();
    auto list = d.List(ctx, folder);
    if (!list) return base::Ok();
    std::map<std::string, std::set<std::string>> kinds;
    std::vector<std::string> names;
    struct Sub {
      std::string path;
      std::string linkTarget;
    };
    std::vector<Sub> subs;
    for (const auto& o : *list) {
      std::string name = o.Name.empty() ? lastElement(o.Path) : o.Name;
      if (name.empty() || name == "." || name == "/") continue;
      if (kinds.find(name) == kinds.end()) names.push_back(name);
      kinds[name].insert(o.Kind);
      if (o.Kind == KindDir) {
        auto it = o.Metadata.find("link_target");
        subs.push_back({joinStoragePath(folder, name), it == o.Metadata.end() ? std::string() : it->second});
      }
    }
    for (const auto& name : names) {
      const auto& k = kinds[name];
      if (k.count(std::string(KindDir)) && (k.count(std::string(KindFile)) || k.count(std::string(KindSymlink)))) {
        out.push_back({joinStoragePath(folder, name), folder});
      }
    }
    for (const auto& s : subs) {
      TRY(ctx.Err());
      if (depth + 1 >= 64) continue;
      if (!s.linkTarget.empty() && !linkTargets.insert(s.linkTarget).second) continue;
      TRY(visit(s.path, depth + 1));
    }
    return base::Ok();
  }
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const Collision& v) { j = {{"path", v.Path}, {"dir", v.Dir}}; }

base::Status EnsureFileTarget(const base::Context& ctx, Driver* d, std::string_view path) {
  auto obj = guardLookup(ctx, d, path);
  if (obj && obj->Kind == KindDir) {
    return base::Fail(Detail(ErrKindMismatch, base::Quote(path) + " already exists as a folder"));
  }
  return base::Ok();
}

base::Status EnsureDirTarget(const base::Context& ctx, Driver* d, std::string_view path) {
  auto obj = guardLookup(ctx, d, path);
  if (obj && obj->Kind != KindDir) {
    return base::Fail(Detail(ErrKindMismatch, base::Quote(path) + " already exists as a file"));
  }
  return base::Ok();
}

bool Exists(const base::Context& ctx, Driver& d, std::string_view path) {
  auto obj = d.Stat(ctx, path);
  if (obj) return true;
  return !base::Is(obj.error(), ErrNotFound);
}

base::Result<std::vector<Collision>> ScanKindCollisions(const base::Context& ctx, Driver* d, std::string_view start,
                                                         std::vector<Collision>* partial) {
  if (d == nullptr) return std::vector<Collision>{};
  Scan scan{ctx, *d, {}, {}, {}};
  if (auto st = scan.visit(std::string(start), 0); !st) {
    if (partial) *partial = std::move(scan.out);
    return base::Fail(st.error());
  }
  std::sort(scan.out.begin(), scan.out.end(), [](const Collision& a, const Collision& b) { return a.Path < b.Path; });
  return std::move(scan.out);
}

LandedInfo Landed(const base::Context& ctx, Driver* d, std::string_view path, int64_t expected) {
  if (d != nullptr) {
    auto obj = StatBrief(ctx, *d, path);
    if (obj && obj->Kind != KindDir) {
      return LandedInfo{obj->Size, obj->Etag, base::IsZero(obj->Mtime) ? base::Now() : obj->Mtime};
    }
  }
  return LandedInfo{expected, "", base::Now()};
}

base::Status StillFree(const base::Context& ctx, Driver& d, std::string_view destination, std::string_view source) {
  auto obj = d.Stat(ctx, destination);
  if (!obj) {
    if (base::Is(obj.error(), ErrNotFound)) return base::Ok();
    return base::Fail(obj.error());
  }
  if (!source.empty()) {
    std::string src = foldPath(source);
    if (foldPath(destination) == src && foldPath(obj->Path) == src) return base::Ok();
  }
  return base::Fail(ErrDestinationTaken());
}

base::Status StillAsSeen(const base::Context& ctx, Driver& d, std::string_view path, const Object& seen) {
  auto obj = d.Stat(ctx, path);
  if (!obj) {
    if (base::Is(obj.error(), ErrNotFound)) return base::Fail(ErrChangedMeanwhile);
    return base::Fail(obj.error());
  }
  if (obj->Kind != seen.Kind) return base::Fail(ErrChangedMeanwhile);
  if (obj->Kind == KindDir) return base::Ok();
  if (obj->Size != seen.Size) return base::Fail(ErrChangedMeanwhile);
  if (!obj->Etag.empty() && !seen.Etag.empty() && obj->Etag != seen.Etag) return base::Fail(ErrChangedMeanwhile);
  if (base::IsZero(obj->Mtime) || base::IsZero(seen.Mtime)) return base::Ok();
  if (obj->Mtime == seen.Mtime) return base::Ok();
  return base::Fail(ErrChangedMeanwhile);
}

}  // namespace tavmo::storage
