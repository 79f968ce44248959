#include "access/perm/catalogue.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>

#include "access/perm/conditions.h"

namespace tavmo::perm {
namespace {

const std::vector<Def>& rowsTable() {
  static const std::vector<Def> rows = {
      {"files.download", "files", false, false},  {"files.create", "files", false, true},
      {"files.modify", "files", false, true},     {"files.rename", "files", false, true},
      {"files.move", "files", false, true},       {"files.delete", "files", false, true},
      {"files.purge", "files", false, true},      {"files.encrypt", "files", false, true},
      {"files.tag", "files", false, false},       {"share.links", "sharing", false, true},
      {"share.upload_links", "sharing", false, true}, {"share.users", "sharing", false, true},
      {"comments.write", "sharing", false, false}, {"ai.use", "sharing", false, false},
      {"ai.assistant", "sharing", false, false},  {"plugins.run", "sharing", false, false},
      {"access.webdav", "access", false, false},  {"access.sftp", "access", false, false},
      {"access.ftp", "access", false, false},     {"access.s3", "access", false, false},
      {"access.nfs", "access", false, false},     {"access.api", "access", false, false},
      {"access.desktop", "access", false, false}, {"account.edit", "account", false, false},
      {"admin.users", "admin", false, false},     {"admin.grants", "admin", false, false},
      {"admin.shares", "admin", false, false},    {"admin.audit", "admin", false, false},
      {"admin.monitor", "admin", false, false},   {"admin.full", "admin", true, false},
  };
  return rows;
}

struct Index {
  std::map<std::string, int, std::less<>> pos;
};

const Index& index() {
  static const Index idx = [] {
    std::string bad = checkCatalogue(rowsTable());
    if (!bad.empty()) {
      std::fprintf(stderr, "%s\n", bad.c_str());
      std::abort();
    }
    Index i;
    for (size_t n = 0; n < rowsTable().size(); ++n) i.pos.emplace(rowsTable()[n].Key, static_cast<int>(n));
    return i;
  }();
  return idx;
}

template <class Pred>
Set setWhere(Pred p) {
  uint64_t b = 0;
  const auto& rows = catalogueRows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (p(rows[i])) b |= uint64_t{1} << i;
  return Set(b);
}

}  // namespace

std::string checkCatalogue(const std::vector<Def>& rows) {
  if (rows.size() > 64) return "perm: catalogue outgrew Set's uint64";
  std::map<std::string, int, std::less<>> seen;
  for (const Def& d : rows)
    if (!seen.emplace(d.Key, 0).second) return "perm: duplicate key " + d.Key;
  return "";
}

const std::vector<Def>& catalogueRows() {
  (void)index();
  return rowsTable();
}

std::vector<Def> All() { return catalogueRows(); }

int bitOf(std::string_view key) {
  const auto& p = index().pos;
  auto it = p.find(key);
  return it == p.end() ? -1 : it->second;
}

std::pair<Def, bool> Lookup(std::string_view key) {
  int b = bitOf(key);
  if (b < 0) return {Def{}, false};
  return {catalogueRows()[b], true};
}

bool Known(std::string_view key) { return bitOf(key) >= 0; }

bool Set::Has(std::string_view key) const {
  int b = bitOf(key);
  return b >= 0 && HasBit(b);
}
Set Set::With(std::string_view key) const {
  int b = bitOf(key);
  return b < 0 ? *this : Set(bits_ | (uint64_t{1} << b));
}
Set Set::Without(std::string_view key) const {
  int b = bitOf(key);
  return b < 0 ? *this : Set(bits_ & ~(uint64_t{1} << b));
}
int Set::Len() const { return std::popcount(bits_); }
Set Set::operator~() const { return Set(~bits_ & allSet().bits_); }
std::vector<Perm> Set::Keys() const {
  std::vector<Perm> out;
  const auto& rows = catalogueRows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (HasBit(static_cast<int>(i))) out.push_back(rows[i].Key);
  return out;
}
std::vector<std::string> Set::Strings() const { return Keys(); }

Set Of(const std::vector<std::string>& keys) { return FromStrings(keys); }
Set FromStrings(const std::vector<std::string>& texts) {
  Set s;
  for (const auto& t : texts) s = s.With(t);
  return s;
}
Set RoleSet(const model::PermissionRule& rule) {
  if (!rule.Permissions) return Set();
  return FromStrings(*rule.Permissions).Without("admin.full");
}

Set allSet() { return setWhere([](const Def&) { return true; }); }
Set folderScoped() {
  static const Set s = Of({"files.download", "files.create", "files.modify", "files.rename", "files.move",
                           "files.delete", "files.purge", "files.encrypt", "share.links", "share.upload_links"});
  return s;
}
bool Conditionable(std::string_view key) { return folderScoped().Has(key); }
Set viewerHoldable() { return setWhere([](const Def& d) { return !d.RoleOnly && !d.ViewerCapped; }); }
Set roleHoldable() { return setWhere([](const Def& d) { return !d.RoleOnly; }); }
Set nonAdminSet() { return setWhere([](const Def& d) { return d.Group != "admin"; }); }
Set viewerCappedSet() { return setWhere([](const Def& d) { return d.ViewerCapped; }); }
Set userDefault() { return nonAdminSet(); }
Set viewerDefault() { return nonAdminSet() & viewerHoldable(); }

std::vector<inheritance> carvedOut() {
  // Sorted by key.
  return {{"files.encrypt", "files.create"}};
}
Set grantOnUpgrade() { return Of({"ai.assistant"}); }
std::vector<std::string> baselineCatalogue() {
  std::vector<std::string> out;
  for (const Def& d : catalogueRows())
    if (d.Key != "files.encrypt" && d.Key != "ai.assistant") out.push_back(d.Key);
  return out;
}

bool IsAppKey(std::string_view text) {
  static const std::regex re(R"(^app\.[a-z0-9][a-z0-9_-]{0,63}\.[a-z0-9][a-z0-9_-]{0,63}$)");
  return std::regex_match(text.begin(), text.end(), re);
}
std::string AppKey(std::string_view app, std::string_view id) {
  return "app." + std::string(app) + "." + std::string(id);
}

std::vector<Preset> Presets() {
  return {
      {"full_admin", allSet()},
      {"standard", userDefault()},
      {"read_only", viewerDefault()},
      {"upload_only", Of({"files.create", "files.encrypt", "account.edit", "ai.assistant"})},
      {"guest", Of({"files.download", "ai.assistant"})},
  };
}
std::string MatchPreset(Set s) {
  for (const Preset& p : Presets())
    if (p.Set == s) return p.Name;
  return "";
}

std::string HolderRole(const model::PermissionRule& rule, Set set) {
  if (!(set & viewerCappedSet()).Empty()) return "user";
  bool conditioned = !rule.Conditions.StorageIDs.empty() || !rule.Conditions.Paths.empty();
  if (conditioned && rule.Effects) {
    for (const auto& [k, v] : *rule.Effects)
      if (v == "allow" && viewerCappedSet().Has(k)) return "user";
  }
  return "viewer";
}
std::string RoleHolder(const model::PermissionRule* rule) {
  if (rule == nullptr) return "viewer";
  return HolderRole(*rule, RoleSet(*rule));
}
std::string PreviewHolderRole(const model::PermissionRule& rule) {
  model::PermissionRule copy;
  copy.Permissions = rule.Permissions;
  copy.Effects = rule.Effects;
  copy.Conditions = rule.Conditions;
  (void)normalizeConditions(copy);
  return RoleHolder(&copy);
}

std::string cleanRel(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (size_t n = 0; n < out.size(); ++n) {
    if (n) r += '/';
    r += out[n];
  }
  return r;
}

std::vector<Perm> RelocateNeeds(int64_t from_storage, std::string_view from_path, int64_t to_storage,
                                std::string_view to_path) {
  auto split = [](const std::string& p) {
    size_t k = p.rfind('/');
    if (k == std::string::npos) return std::pair<std::string, std::string>{"", p};
    return std::pair<std::string, std::string>{p.substr(0, k), p.substr(k + 1)};
  };
  auto [fd, fn] = split(cleanRel(from_path));
  auto [td, tn] = split(cleanRel(to_path));
  std::vector<Perm> out;
  if (from_storage != to_storage || fd != td) out.push_back("files.move");
  if (fn != tn || out.empty()) out.push_back("files.rename");
  return out;
}

}  // namespace tavmo::perm
