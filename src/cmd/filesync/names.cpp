#include "cmd/filesync/names.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "cmd/filesync/engine.h"
#include "cmd/filesync/fs_impl.h"
#include "kit/leafname/leafname.h"

namespace tavmo::filesync {

namespace {


// Whether rel or one of its ancestors is in set.
bool underAny(const std::set<std::string>& set, std::string_view rel) {
  if (set.empty()) return false;
  for (std::string_view p = rel; !p.empty(); p = relDir(p)) {
    if (set.contains(std::string(p))) return true;
  }
  return false;
}

// Parents in the order of the pass: the top first, then by depth, then by
// text.
bool parentOrder(const std::string& a, const std::string& b) {
  int da = a.empty() ? -1 : relDepth(a), db = b.empty() ? -1 : relDepth(b);
  if (da != db) return da < db;
  return a < b;
}

std::map<std::string, std::vector<std::string>> byParent(const auto& snapshot) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [rel, _] : snapshot) out[std::string(relDir(rel))].push_back(rel);
  return out;
}

}  // namespace

bool nameMap::covers(std::string_view rel) const {
  for (std::string_view p = rel; !p.empty(); p = relDir(p)) {
    std::string k(p);
    if (toLocal.contains(k) || toRemote.contains(k)) return true;
  }
  return false;
}

std::string translate(const std::map<std::string, std::string>& m, std::string_view rel) {
  if (m.empty()) return std::string(rel);
  for (std::string_view p = rel; !p.empty(); p = relDir(p)) {
    auto it = m.find(std::string(p));
    if (it != m.end()) return it->second + std::string(rel.substr(p.size()));
  }
  return std::string(rel);
}

bool localSpelled(const std::string& root, std::string_view rel, localname::Rules r) {
  std::string dir = root;
  for (const std::string& seg : base::Split(rel, "/")) {
    if (!localname::Problem(seg, r).empty()) return false;
    if (r == localname::Rules::kPlain) continue;
    auto entries = readDirPath(dir);
    if (!entries) return true;
    bool exact = false, twin = false;
    std::string key = localname::Key(seg, r);
    for (const DirEntry& e : *entries) {
      if (e.name == seg) {
        exact = true;
        break;
      }
      if (localname::Key(e.name, r) == key) twin = true;
    }
    if (!exact) return !twin;
    dir += "/" + seg;
  }
  return true;
}

localname::Rules Engine::nameRules() const {
  if (!GOOS.empty()) return localname::RulesFor(GOOS);
  return localname::RulesOf(Pair.Local);
}

void Engine::loadNames() {
  auto m = std::make_shared<nameMap>();
  m->rules = nameRules();
  if (Store != nullptr) {
    if (auto loaded = Store->LoadNames(Pair.ID)) m->toLocal = std::move(*loaded);
  }
  for (const auto& [r, l] : m->toLocal) m->toRemote[l] = r;
  names = std::move(m);
}

base::Status Engine::saveNames() {
  if (!names || !names->dirty) return base::Ok();
  TRY(Store->SaveNames(Pair.ID, names->toLocal));
  names->dirty = false;
  return base::Ok();
}

std::string Engine::remotePath(std::string_view rel) const {
  std::string r = names ? translate(names->toRemote, rel) : std::string(rel);
  return remoteJoin(Pair.Remote, r);
}

Engine::MappedNames Engine::mapNames(const Snapshot& local, const Snapshot& remote, const Baseline& base, bool full) {
  if (!names) {
    names = std::make_shared<nameMap>();
    names->rules = nameRules();
  }
  nameMap& nm = *names;
  const localname::Rules rules = nm.rules;
  auto key = [&](std::string_view name) { return localname::Key(name, rules); };

  std::map<std::string, std::string> passPair;  // server path -> local path
  std::set<std::string> taken, blocked, hidden;
  std::map<std::string, std::set<std::string>> used;  // server folder -> keys given out there
  std::vector<NameReport> reports;

  auto forget = [&](const std::string& r) {
    auto it = nm.toLocal.find(r);
    if (it == nm.toLocal.end()) return;
    nm.toRemote.erase(it->second);
    nm.toLocal.erase(it);
    nm.dirty = true;
  };
  auto pairUp = [&](const std::string& r, const std::string& l, const std::string& folder) {
    passPair[r] = l;
    taken.insert(l);
    used[folder].insert(key(relBase(l)));
    if (relBase(l) == relBase(r)) {
      forget(r);
      return;
    }
    auto it = nm.toLocal.find(r);
    if (it != nm.toLocal.end() && it->second == l) return;
    if (it != nm.toLocal.end()) nm.toRemote.erase(it->second);
    nm.toLocal[r] = l;
    nm.toRemote[l] = r;
    nm.dirty = true;
  };
  auto syncedAs = [&](const std::string& r, const std::string& l) {
    std::string_view rn = relBase(r), ln = relBase(l);
    if (key(rn) == key(ln)) return;
    std::string why = localname::Problem(rn, rules);
    reports.push_back({r, "synced_as", l, why.empty() ? "twin" : why});
  };

  auto localParents = byParent(local);
  auto serverParents = byParent(remote);
  std::vector<std::string> order;
  for (const auto& [p, _] : serverParents) order.push_back(p);
  std::sort(order.begin(), order.end(), parentOrder);

  for (const std::string& P : order) {
    std::vector<std::string> entries = serverParents[P];
    std::sort(entries.begin(), entries.end());
    std::string F;
    if (!P.empty()) {
      if (underAny(blocked, P)) {
        for (const std::string& r : entries) blocked.insert(r);
        continue;
      }
      auto pp = passPair.find(P);
      if (remote.contains(P)) {
        if (pp == passPair.end()) {
          for (const std::string& r : entries) blocked.insert(r);
          continue;
        }
        F = pp->second;
      } else {
        F = pp != passPair.end() ? pp->second : translate(nm.toLocal, P);
      }
    }
    // The folder's local names by key; the first of each key wins.
    std::map<std::string, std::string> byKey;
    if (auto lp = localParents.find(F); lp != localParents.end()) {
      for (const std::string& l : lp->second) byKey.emplace(key(relBase(l)), l);
    }
    auto localAt = [&](std::string_view name) { return relJoin(F, name); };

    // Remembered names first.
    std::vector<std::string> kept;
    for (const std::string& r : entries) {
      auto mem = nm.toLocal.find(r);
      if (mem != nm.toLocal.end()) {
        const std::string l = mem->second;
        if (relDir(l) == F && localname::Problem(relBase(l), rules).empty() &&
            !used[P].contains(key(relBase(l)))) {
          pairUp(r, l, P);
          syncedAs(r, l);
          continue;
        }
      }
      kept.push_back(r);
    }
    // Direct names: entries whose exact local name exists first, then those
    // the baseline knows, then the rest.
    auto rank = [&](const std::string& r) {
      std::string l = localAt(relBase(r));
      if (local.contains(l)) return 0;
      if (base.contains(l)) return 1;
      return 2;
    };
    std::stable_sort(kept.begin(), kept.end(), [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    std::vector<std::string> aside;
    for (const std::string& r : kept) {
      std::string_view n = relBase(r);
      std::string k = key(n);
      std::string exact = localAt(n);
      if (used[P].contains(k)) {
        aside.push_back(r);
      } else if (local.contains(exact) && !taken.contains(exact)) {
        pairUp(r, exact, P);
      } else if (auto e = byKey.find(k); e != byKey.end() && !taken.contains(e->second)) {
        pairUp(r, e->second, P);
      } else if (!localname::Problem(n, rules).empty()) {
        aside.push_back(r);
      } else {
        pairUp(r, exact, P);
      }
    }
    // Aliases for the rest.
    for (const std::string& r : aside) {
      std::string_view n = relBase(r);
      localname::ImageName img = localname::Image(n, rules);
      if (img.changed) {
        std::string ik = key(img.name);
        auto e = byKey.find(ik);
        if (e != byKey.end() && !taken.contains(e->second) && !used[P].contains(ik) &&
            local.at(e->second).IsDir == remote.at(r).IsDir) {
          pairUp(r, e->second, P);
          syncedAs(r, e->second);
          continue;
        }
      }
      std::string alias = localname::Alias(n, rules);
      for (int i = 2; used[P].contains(key(alias)); ++i) alias = localname::Numbered(localname::Alias(n, rules), i, rules);
      auto e = byKey.find(key(alias));
      if (e != byKey.end() && !taken.contains(e->second)) {
        blocked.insert(r);
        forget(r);
        reports.push_back({r, "taken", e->second, ""});
        continue;
      }
      std::string l = localAt(alias);
      pairUp(r, l, P);
      syncedAs(r, l);
    }
    // Local entries standing where Windows would store a server name.
    for (const std::string& r : entries) {
      localname::ImageName img = localname::Image(relBase(r), rules);
      if (!img.changed) continue;
      auto e = byKey.find(key(img.name));
      if (e != byKey.end() && !taken.contains(e->second) && !hidden.contains(e->second)) {
        hidden.insert(e->second);
        reports.push_back({e->second, "image", r, ""});
      }
    }
  }

  if (full) {
    for (auto it = nm.toLocal.begin(); it != nm.toLocal.end();) {
      if (passPair.contains(it->first)) {
        ++it;
        continue;
      }
      nm.toRemote.erase(it->second);
      it = nm.toLocal.erase(it);
      nm.dirty = true;
    }
  }

  std::vector<std::string> localOrder;
  for (const auto& [l, _] : local) localOrder.push_back(l);
  std::stable_sort(localOrder.begin(), localOrder.end(), [](const std::string& a, const std::string& b) {
    return parentOrder(a, b);
  });
  for (const std::string& l : localOrder) {
    if (taken.contains(l) || underAny(hidden, l)) continue;
    if (!leafname::Check(relBase(l))) {
      hidden.insert(l);
      reports.push_back({l, "server_refuses", "", ""});
    }
  }

  MappedNames out;
  for (const auto& [r, node] : remote) {
    if (underAny(blocked, r)) continue;
    auto pp = passPair.find(r);
    if (pp == passPair.end()) continue;
    Node n = node;
    n.Rel = pp->second;
    out.remote.emplace(pp->second, std::move(n));
  }
  if (hidden.empty()) {
    out.local = local;
    out.base = base;
  } else {
    for (const auto& [l, n] : local) {
      if (!underAny(hidden, l)) out.local.emplace(l, n);
    }
    for (const auto& [l, e] : base) {
      if (!underAny(hidden, l)) out.base.emplace(l, e);
    }
  }
  std::stable_sort(reports.begin(), reports.end(), [](const NameReport& a, const NameReport& b) { return a.Rel < b.Rel; });
  out.reports = std::move(reports);
  return out;
}

std::vector<Action> Engine::serverRefused(std::vector<Action> actions, std::vector<NameReport>& reports) const {
  std::vector<Action> kept;
  kept.reserve(actions.size());
  for (Action& a : actions) {
    bool sends = a.Kind == kUpload || a.Kind == kMkdirRemote || (a.Kind == kConflict && !a.Mixed);
    if (sends) {
      std::string r = names ? translate(names->toRemote, a.Rel) : a.Rel;
      if (!leafname::Check(relBase(r))) {
        reports.push_back({a.Rel, "server_refuses", "", ""});
        continue;
      }
    }
    kept.push_back(std::move(a));
  }
  return kept;
}

}  // namespace tavmo::filesync
