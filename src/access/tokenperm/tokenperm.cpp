#include "access/tokenperm/tokenperm.h"

#include <algorithm>

#include "base/strings.h"

namespace tavmo::tokenperm {

namespace {

// Every valid entry of the list, the lowest rank winning on repeats.
std::map<std::string, Level> tokenpermNamed(std::string_view scopes) {
  std::map<std::string, Level> out;
  for (const std::string& item : base::Split(scopes, ",")) {
    auto e = ParseEntry(item);
    if (!e || !e->IsEntry) continue;
    auto it = out.find(e->Key);
    if (it == out.end()) {
      out.emplace(e->Key, e->Level);
    } else if (Rank(e->Level) < Rank(it->second)) {
      it->second = e->Level;
    }
  }
  return out;
}

bool tokenpermListed(const Def& d, std::string_view level) {
  return std::find(d.Levels.begin(), d.Levels.end(), level) != d.Levels.end();
}

class CatalogueLevels final : public model::TokenLevels {
 public:
  std::string LevelIn(std::string_view scopes, std::string_view key) const override {
    return tokenperm::LevelIn(scopes, key);
  }
  std::map<std::string, std::string> LevelsIn(std::string_view scopes) const override {
    return tokenperm::LevelsIn(scopes);
  }
};

}  // namespace

int Rank(std::string_view level) {
  if (level == LevelRW) return 2;
  if (level == LevelRead) return 1;
  return 0;
}

const std::vector<Def>& Catalogue() {
  static const std::vector<Def> kCatalogue = {
      {"comments", {"read", "rw"}, "read", false},
  };
  return kCatalogue;
}

const Def* Lookup(std::string_view key) {
  for (const Def& d : Catalogue())
    if (d.Key == key) return &d;
  return nullptr;
}

std::string LevelError::Message() const {
  const Def* d = Lookup(Key);
  std::string valid = d ? base::Join(d->Levels, ", ") : "";
  return "permission " + base::Quote(Key) + " has no level " + base::Quote(Level) + " (valid: " + valid + ")";
}

std::optional<Level> ParseLevel(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t == "none") return Level(LevelNone);
  if (t == "read") return Level(LevelRead);
  if (t == "rw" || t == "write") return Level(LevelRW);
  return std::nullopt;
}

bool Covers(std::string_view have, std::string_view want) {
  if (want == LevelRW) return Rank(have) >= 2;
  if (want == LevelRead) return Rank(have) >= 1;
  return true;
}

base::Result<Entry> ParseEntry(std::string_view entry) {
  std::string_view t = base::TrimSpace(entry);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return Entry{};
  const Def* d = Lookup(t.substr(0, colon));
  if (!d) return Entry{};
  std::string_view written = t.substr(colon + 1);
  std::optional<Level> l = ParseLevel(written);
  if (l && tokenpermListed(*d, *l)) return Entry{d->Key, *l, true};
  LevelError le{d->Key, std::string(written)};
  return base::Fail(base::Error(le.Message()).WithPayload(le));
}

Level LevelIn(std::string_view scopes, std::string_view key) {
  const Def* d = Lookup(key);
  if (!d) return Level(LevelNone);
  if (base::TrimSpace(scopes).empty()) return Level(LevelNone);
  auto named = tokenpermNamed(scopes);
  if (auto it = named.find(d->Key); it != named.end()) return it->second;
  return d->DefaultLevel;
}

std::map<std::string, Level> LevelsIn(std::string_view scopes) {
  std::map<std::string, Level> out;
  for (const Def& d : Catalogue()) out[d.Key] = LevelIn(scopes, d.Key);
  return out;
}

std::string Replace(std::string_view scopes, const std::map<std::string, Level>& levels) {
  std::map<std::string, Level> table;
  for (const Def& d : Catalogue()) table[d.Key] = d.DefaultLevel;
  for (auto& [k, l] : tokenpermNamed(scopes)) table[k] = l;
  for (const auto& [k, l] : levels)
    if (Lookup(k)) table[k] = l;
  std::vector<std::string> out;
  for (const std::string& item : base::Split(scopes, ",")) {
    std::string_view t = base::TrimSpace(item);
    if (t.empty()) continue;
    auto e = ParseEntry(t);
    if (!e || e->IsEntry) continue;
    out.emplace_back(t);
  }
  for (const Def& d : Catalogue()) {
    const Level& l = table[d.Key];
    if (l != d.DefaultLevel && tokenpermListed(d, l)) out.push_back(d.Key + ":" + l);
  }
  return base::Join(out, ",");
}

const model::TokenLevels& Levels() {
  static const CatalogueLevels kLevels;
  return kLevels;
}

}  // namespace tavmo::tokenperm
