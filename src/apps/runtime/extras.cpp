// The files an administrator adds for an app's interface (registry.h):
// kept under the registry folder's "_extras/<app>/", each path held to a
// kind of the fixed table, uploads streamed to a temporary file and put in
// place by rename under the one extras lock, catalogues read at their
// pinned digest and their items' files at theirs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "base/defer.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "content/appmanifest/extras.h"
#include "kit/regfile/regfile.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/hash.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/json/raw.h"

namespace tavmo::runtime {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartial = ".partial-";
constexpr size_t kExtraStreamChunk = 64 * 1024;

base::Error extrasNoApp() { return InstallError::Of("not_found", "no such plugin").Err(); }
base::Error extrasDemo() {
  return InstallError::Of("demo_refused", "app plugins cannot be changed on the demo instance").Err();
}
base::Error catalogErr(std::string file, std::string msg) {
  return ExtraCatalogError{std::move(file), std::move(msg)}.Err();
}

bool extraHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The file of path P inside the app's folder, or none when the joined and
// cleaned path leaves it.
std::optional<fs::path> extraFile(const fs::path& folder, std::string_view rel) {
  fs::path joined = (folder / fs::path(std::string(rel))).lexically_normal();
  fs::path inside = joined.lexically_relative(folder.lexically_normal());
  const std::string s = inside.generic_string();
  if (s.empty() || s == "." || s.starts_with("..") || inside.is_absolute()) return std::nullopt;
  return joined;
}

// Removes empty folders from folder up to, never including, root.
void pruneEmptyDirs(const fs::path& root, fs::path folder) {
  const fs::path top = root.lexically_normal();
  folder = folder.lexically_normal();
  while (folder != top) {
    fs::path rel = folder.lexically_relative(top);
    if (rel.empty() || rel.generic_string().starts_with("..")) return;
    if (::rmdir(folder.c_str()) != 0) return;
    folder = folder.parent_path();
  }
}

// Makes the folder and its missing parents, each 0750.
base::Status makeExtrasDirs(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("extras: {} is not a folder", p.string()));
      break;
    }
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0750) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError("mkdir", it->string(), errno));
    (void)::chmod(it->c_str(), 0750);
  }
  return base::Ok();
}

// The kinds of the table the manifest's ui.extras declares, sorted.
std::vector<std::string> declaredKinds(const appmanifest::Manifest& m) {
  std::vector<std::string> out;
  if (!m.UI) return out;
  for (const auto& [kind, _] : m.UI->Extras)
    if (appmanifest::ExtraKindNamed(kind) != nullptr) out.push_back(kind);
  std::sort(out.begin(), out.end());
  return out;
}

bool declares(const appmanifest::Manifest& m, std::string_view kind) {
  auto kinds = declaredKinds(m);
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The catalogue entry of a declared kind.
base::Result<pluginwire::UIBundle> extraCatalogOf(const appmanifest::Manifest& m, std::string_view kind) {
  if (!declares(m, kind)) return base::Fail(kErrExtraKindNotTaken);
  const pluginwire::UIExtra& e = m.UI->Extras.find(std::string(kind))->second;
  if (!e.Catalog || base::TrimSpace(e.Catalog->URL).empty()) return base::Fail(kErrNoExtraCatalog);
  return *e.Catalog;
}

// Sees whether the first bytes hold a zero byte.
class sniffWriter final : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    const size_t n = std::min<size_t>(data.size(), static_cast<size_t>(remaining));
    if (n > 0 && data.substr(0, n).find('\0') != std::string_view::npos) binary = true;
    remaining -= static_cast<int64_t>(n);
    return base::Ok();
  }
  int64_t remaining = kExtraSniffBytes;
  bool binary = false;
};

// Copies to every writer.
class teeWriter final : public base::Writer {
 public:
  explicit teeWriter(std::vector<base::Writer*> to) : to_(std::move(to)) {}
  base::Status Write(std::string_view data) override {
    for (base::Writer* w : to_) TRY(w->Write(data));
    return base::Ok();
  }

 private:
  std::vector<base::Writer*> to_;
};

struct statFacts {
  int64_t size = 0;
  int64_t mtimeNs = 0;
};
base::Result<statFacts> statOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", p.string(), errno));
  return statFacts{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Catalogue document reading over the raw tree.
const json::RawValue* member(const json::RawValue& o, std::string_view name) { return o.Find(name); }
std::optional<std::string> textOf(const json::RawValue& o, std::string_view name, bool& bad) {
  const json::RawValue* v = member(o, name);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (v->kind != json::RawKind::kString) {
    bad = true;
    return std::nullopt;
  }
  return v->text;
}

}  // namespace

// ---- records

std::string ExtraCatalogError::Text() const {
  return File.empty() ? "extras: the catalog: " + Msg : "extras: " + File + ": " + Msg;
}
base::Error ExtraCatalogError::Err() const { return base::Error(Text()).WithPayload(*this); }
const ExtraCatalogError* AsExtraCatalogError(const base::Error& err) { return base::As<ExtraCatalogError>(err); }

nlohmann::ordered_json ToJSON(const ExtraFile& f) {
  nlohmann::ordered_json j;
  j["path"] = f.Path;
  j["kind"] = f.Kind;
  j["size"] = f.Size;
  j["modified"] = base::FormatRFC3339(f.Modified);
  if (!f.SHA256.empty()) j["sha256"] = f.SHA256;
  return j;
}

nlohmann::ordered_json ToJSON(const ExtrasAnswer& a) {
  nlohmann::ordered_json j;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const ExtraFile& f : a.Files) files.push_back(ToJSON(f));
  j["files"] = std::move(files);
  j["bytes"] = a.Bytes;
  j["max_file_bytes"] = a.MaxFileBytes;
  j["max_bytes"] = a.MaxBytes;
  j["kinds"] = a.Kinds;
  j["catalogs"] = a.Catalogs;
  j["read"] = a.Read;
  return j;
}

nlohmann::ordered_json ToJSON(const ExtraCatalogRow& r) {
  nlohmann::ordered_json j;
  j["id"] = r.ID;
  if (!r.Label.empty()) j["label"] = r.Label;
  if (!r.License.empty()) j["license"] = r.License;
  j["size"] = r.Size;
  j["files"] = r.Files;
  j["installed"] = r.Installed;
  if (r.Partial) j["partial"] = true;
  return j;
}

nlohmann::ordered_json ToJSON(const ExtraCatalogAnswer& a) {
  nlohmann::ordered_json j;
  j["kind"] = a.Kind;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const ExtraCatalogRow& r : a.Items) items.push_back(ToJSON(r));
  j["items"] = std::move(items);
  return j;
}

base::Result<ExtraCatalogDoc> ParseExtraCatalog(std::string_view body, std::string_view kind) {
  auto raw = json::ParseRaw(body);
  if (!raw) return base::Fail(catalogErr("", "not a catalog: " + raw.error().message()));
  if (raw->kind != json::RawKind::kObject) return base::Fail(catalogErr("", "not a catalog: not a JSON object"));
  bool bad = false;
  ExtraCatalogDoc doc;
  doc.Format = textOf(*raw, "format", bad).value_or("");
  doc.Kind = textOf(*raw, "kind", bad).value_or("");
  if (bad) return base::Fail(catalogErr("", "not a catalog: format and kind are texts"));
  const json::RawValue* items = member(*raw, "items");
  if (items != nullptr && !items->IsNull() && items->kind != json::RawKind::kArray)
    return base::Fail(catalogErr("", "not a catalog: items is not a list"));
  if (doc.Format != kExtrasFormat || doc.Kind != kind) {
    return base::Fail(catalogErr("", fmt::format("format {} of kind {}, not {} of {}", base::Quote(doc.Format),
                                                 base::Quote(doc.Kind), kExtrasFormat, kind)));
  }
  const std::vector<json::RawValue> none;
  const std::vector<json::RawValue>& list = items == nullptr ? none : items->items;
  if (list.size() > kExtraCatalogMaxItems)
    return base::Fail(catalogErr("", fmt::format("more than {} items", kExtraCatalogMaxItems)));
  static const std::regex idRule("^[A-Za-z_]{2,16}$");
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    const json::RawValue& it = list[i];
    if (it.kind != json::RawKind::kObject)
      return base::Fail(catalogErr("", fmt::format("not a catalog: items[{}] is not an object", i)));
    ExtraCatalogItem item;
    item.ID = textOf(it, "id", bad).value_or("");
    item.Label = textOf(it, "label", bad).value_or("");
    item.License = textOf(it, "license", bad).value_or("");
    if (bad) return base::Fail(catalogErr("", fmt::format("not a catalog: items[{}]: id, label and license are texts", i)));
    if (!std::regex_match(item.ID, idRule) || !seen.insert(item.ID).second) {
      return base::Fail(catalogErr(
          "", fmt::format("item {}: an id is letters and _, 2 to 16 of them, each once", base::Quote(item.ID))));
    }
    const json::RawValue* files = member(it, "files");
    const size_t count = files != nullptr && files->kind == json::RawKind::kArray ? files->items.size() : 0;
    if (count < 1 || count > kExtraItemMaxFiles)
      return base::Fail(catalogErr("", fmt::format("item {}: 1 to {} files", item.ID, kExtraItemMaxFiles)));
    for (const json::RawValue& fv : files->items) {
      ExtraCatalogFile f;
      if (fv.kind == json::RawKind::kObject) {
        f.Path = textOf(fv, "path", bad).value_or("");
        f.URL = std::string(base::TrimSpace(textOf(fv, "url", bad).value_or("")));
        f.SHA256 = textOf(fv, "sha256", bad).value_or("");
        const json::RawValue* size = member(fv, "size");
        if (size != nullptr) f.Size = json::RawInteger(*size).value_or(0);
      }
      const appmanifest::ExtraKind* k = appmanifest::ExtraKindOf(std::string(kind) + "/" + f.Path);
      if (k == nullptr || k->Name != kind || !f.Path.starts_with(item.ID + "/"))
        return base::Fail(catalogErr(f.Path, "not a place a file of item " + item.ID + " may have"));
      if (bad || f.Size <= 0 || f.Size > kExtraMaxFileBytes || !extraHex64(f.SHA256) || f.URL.empty())
        return base::Fail(catalogErr(f.Path, "a file has an address, a size up to the ceiling and a sha256"));
      item.Files.push_back(std::move(f));
    }
    doc.Items.push_back(std::move(item));
  }
  return doc;
}

// ---- the folder

std::string Registry::ExtrasDir(std::string_view app) const {
  return (fs::path(opts_.Dir) / std::string(kExtrasFolder) / std::string(app)).string();
}

base::Result<std::vector<ExtraFile>> Registry::listExtras(std::string_view app) const {
  std::vector<ExtraFile> out;
  const fs::path root = ExtrasDir(app);
  std::vector<fs::path> todo{root};
  while (!todo.empty()) {
    fs::path dir = todo.back();
    todo.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
      return base::Fail(fmt::format("extras: {}: {}", dir.string(), ec.message()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return base::Fail(base::ErrnoError("lstat", p.string(), errno));
      }
      if (S_ISDIR(st.st_mode)) {
        todo.push_back(p);
        continue;
      }
      if (!S_ISREG(st.st_mode) || p.filename().string().starts_with(kPartial)) continue;
      const std::string rel = p.lexically_relative(root).generic_string();
      const appmanifest::ExtraKind* kind = appmanifest::ExtraKindOf(rel);
      if (kind == nullptr) continue;
      ExtraFile f;
      f.Path = rel;
      f.Kind = std::string(kind->Name);
      f.Size = static_cast<int64_t>(st.st_size);
      f.Modified = base::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
      out.push_back(std::move(f));
    }
    if (ec && ec != std::errc::no_such_file_or_directory)
      return base::Fail(fmt::format("extras: {}: {}", dir.string(), ec.message()));
  }
  std::sort(out.begin(), out.end(), [](const ExtraFile& a, const ExtraFile& b) { return a.Path < b.Path; });
  return out;
}

base::Result<ExtrasAnswer> Registry::Extras(const base::Context&, int64_t id) const {
  auto found = ByID(id);
  if (!found) return base::Fail(extrasNoApp());
  const Installed& app = **found;
  ExtrasAnswer a;
  a.Files = TRY(listExtras(app.Row.Name));
  for (const ExtraFile& f : a.Files) a.Bytes += f.Size;
  a.Kinds = declaredKinds(app.Manifest);
  for (const std::string& k : a.Kinds)
    if (extraCatalogOf(app.Manifest, k)) a.Catalogs.push_back(k);
  a.Read = app.Grants.Has("ui:package-fetch") && !a.Kinds.empty();
  return a;
}

base::Result<ExtraFile> Registry::PutExtra(const base::Context& ctx, int64_t id, std::string_view path,
                                           base::Reader& body) {
  auto found = ByID(id);
  if (!found) return base::Fail(extrasNoApp());
  if (opts_.Demo) return base::Fail(extrasDemo());
  const Installed& app = **found;
  if (!app.Grants.Has("ui:package-fetch")) return base::Fail(kErrExtrasNotRead);
  const appmanifest::ExtraKind* kind = appmanifest::ExtraKindOf(path);
  if (kind == nullptr) return base::Fail(kErrExtraPath);
  if (!declares(app.Manifest, kind->Name)) return base::Fail(kErrExtrasNotRead);
  const fs::path root = ExtrasDir(app.Row.Name);
  auto target = extraFile(root, path);
  if (!target) return base::Fail(kErrExtraPath);
  const fs::path folder = target->parent_path();

  TRY(makeExtrasDirs(folder));
  auto temp = tempfile::Create(folder, kPartial, "", 0640);
  if (!temp) {
    pruneEmptyDirs(root, folder);
    return base::Fail(temp.error());
  }
  bool placed = false;
  base::Defer cleanup{[&] {
    if (placed) return;
    if (temp->File) (void)temp->File->Close();
    (void)::unlink(temp->Path.c_str());
    pruneEmptyDirs(root, folder);
  }};

  crypto::Hasher hash = crypto::Hasher::Sha256();
  sniffWriter sniff;
  teeWriter tee({temp->File.get(), &hash, &sniff});
  base::LimitReader capped(body, kExtraMaxFileBytes + 1);
  const int64_t copied = TRY(base::Copy(ctx, tee, capped));
  if (copied > kExtraMaxFileBytes) return base::Fail(kErrExtraTooLarge);
  if (kind->Text() && sniff.binary) return base::Fail(kErrExtraNotText);
  TRY(temp->File->Sync());
  {
    base::Status closed = temp->File->Close();
    temp->File.reset();
    if (!closed) return base::Fail(closed.error());
  }
  {
    std::lock_guard lock(extrasMu_);
    auto listed = TRY(listExtras(app.Row.Name));
    int64_t bytes = 0, count = 0;
    const std::string rel = target->lexically_relative(root).generic_string();
    for (const ExtraFile& f : listed) {
      if (f.Path == rel) continue;
      bytes += f.Size;
      ++count;
    }
    if (bytes + copied > kExtrasMaxBytes || count + 1 > kExtrasMaxFiles) return base::Fail(kErrExtrasCeiling);
    if (::rename(temp->Path.c_str(), target->c_str()) != 0)
      return base::Fail(base::ErrnoError("rename", target->string(), errno));
    placed = true;
  }
  auto facts = TRY(statOf(*target));
  ExtraFile f;
  f.Path = std::string(path);
  f.Kind = std::string(kind->Name);
  f.Size = facts.size;
  f.Modified = base::FromUnixNanos(facts.mtimeNs);
  f.SHA256 = base::HexEncode(hash.Sum());
  return f;
}

base::Status Registry::DeleteExtra(const base::Context&, int64_t id, std::string_view path) {
  auto found = ByID(id);
  if (!found) return base::Fail(extrasNoApp());
  if (opts_.Demo) return base::Fail(extrasDemo());
  const Installed& app = **found;
  const fs::path root = ExtrasDir(app.Row.Name);
  std::optional<fs::path> target;
  if (appmanifest::ExtraKindOf(path) != nullptr) target = extraFile(root, path);
  if (!target) return base::Fail(kErrExtraPath);
  std::lock_guard lock(extrasMu_);
  if (::unlink(target->c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return base::Fail(kErrNoSuchExtra);
    return base::Fail(base::ErrnoError("unlink", target->string(), errno));
  }
  pruneEmptyDirs(root, target->parent_path());
  return base::Ok();
}

// ---- catalogues

base::Result<std::string> Registry::extrasAddress(const Installed& app, std::string_view address) const {
  const std::string u(base::TrimSpace(address));
  AppSource src = SourceOf(app.Row, app.Manifest);
  if (src.Has && src.Kind == "github") return repoFile(src.Repo, src.Tag, src.Tag, u);
  if (u.find("{tag}") != std::string::npos) return base::Fail(kErrExtraCatalogNoAddress);
  if (u.find("://") != std::string::npos) return u;
  auto from = base::ParseURL(base::TrimSpace(app.Row.ManifestURL));
  auto ref = base::ParseURL(u);
  if (!from || from->scheme.empty() || !ref) return base::Fail(kErrExtraCatalogNoAddress);
  return from->ResolveReference(*ref).String();
}

base::Result<Registry::extraCatalog> Registry::readExtraCatalog(const base::Context& ctx, const Installed& app,
                                                                std::string_view kind) const {
  pluginwire::UIBundle entry = TRY(extraCatalogOf(app.Manifest, kind));
  std::string address = TRY(extrasAddress(app, entry.URL));
  auto at = base::ParseURL(address);
  if (!at || at->scheme.empty()) return base::Fail(catalogErr("", "not an address"));
  auto body = fetch(ctx, address, kExtraCatalogBytes);
  if (!body) return base::Fail(catalogErr("", body.error().message()));
  if (crypto::Sha256Hex(*body) != base::ToLower(base::TrimSpace(entry.SHA256)))
    return base::Fail(catalogErr("", "its sha256 is not the one the app's manifest pins"));
  ExtraCatalogDoc doc = TRY(ParseExtraCatalog(*body, kind));
  return extraCatalog{std::move(doc), std::move(*at)};
}

base::Result<ExtraCatalogAnswer> Registry::ExtraCatalog(const base::Context& ctx, int64_t id,
                                                        std::string_view kind) const {
  auto found = ByID(id);
  if (!found) return base::Fail(extrasNoApp());
  const Installed& app = **found;
  extraCatalog cat = TRY(readExtraCatalog(ctx, app, kind));
  auto listed = TRY(listExtras(app.Row.Name));
  std::map<std::string, int64_t, std::less<>> present;
  for (const ExtraFile& f : listed) present[f.Path] = f.Size;
  ExtraCatalogAnswer a;
  a.Kind = std::string(kind);
  for (const ExtraCatalogItem& item : cat.doc.Items) {
    ExtraCatalogRow row;
    row.ID = item.ID;
    row.Label = item.Label;
    row.License = item.License;
    row.Files = static_cast<int64_t>(item.Files.size());
    int64_t have = 0;
    for (const ExtraCatalogFile& f : item.Files) {
      row.Size += f.Size;
      auto it = present.find(std::string(kind) + "/" + f.Path);
      if (it != present.end() && it->second == f.Size) ++have;
    }
    row.Installed = have == row.Files;
    row.Partial = have > 0 && have < row.Files;
    a.Items.push_back(std::move(row));
  }
  return a;
}

std::pair<std::vector<ExtraFile>, base::Status> Registry::InstallExtraItem(const base::Context& parent, int64_t id,
                                                                            std::string_view kind,
                                                                            std::string_view item_id) {
  std::vector<ExtraFile> stored;
  auto found = ByID(id);
  if (!found) return {stored, base::Fail(extrasNoApp())};
  if (opts_.Demo) return {stored, base::Fail(extrasDemo())};
  const InstalledPtr app = *found;
  if (!app->Grants.Has("ui:package-fetch")) return {stored, base::Fail(kErrExtrasNotRead)};
  auto [ctx, cancel] = base::WithTimeout(parent, kExtraInstallLimit);
  base::Defer cancelled{[&] { cancel(); }};
  auto cat = readExtraCatalog(ctx, *app, kind);
  if (!cat) return {stored, base::Fail(cat.error())};
  const ExtraCatalogItem* item = nullptr;
  for (const ExtraCatalogItem& i : cat->doc.Items)
    if (i.ID == item_id) item = &i;
  if (item == nullptr) return {stored, base::Fail(kErrNoSuchExtraItem)};
  std::vector<std::string> bodies;
  for (const ExtraCatalogFile& f : item->Files) {
    auto ref = base::ParseURL(f.URL);
    if (!ref) return {stored, base::Fail(catalogErr(f.Path, "not an address"))};
    const std::string address = cat->at.ResolveReference(*ref).String();
    auto body = fetch(ctx, address, f.Size);
    if (!body) return {stored, base::Fail(catalogErr(f.Path, body.error().message()))};
    if (static_cast<int64_t>(body->size()) != f.Size || crypto::Sha256Hex(*body) != f.SHA256)
      return {stored, base::Fail(catalogErr(f.Path, "its size or sha256 is not the catalog's"))};
    bodies.push_back(std::move(*body));
  }
  for (size_t i = 0; i < item->Files.size(); ++i) {
    const std::string path = fs::path(std::string(kind) + "/" + item->Files[i].Path).lexically_normal().generic_string();
    base::StringReader r(std::move(bodies[i]));
    auto put = PutExtra(ctx, id, path, r);
    if (!put) return {stored, base::Fail(put.error())};
    stored.push_back(std::move(*put));
  }
  return {stored, base::Ok()};
}

// ---- serving

bool Registry::serveExtra(http::ResponseWriter& w, http::Request& r, const appmanifest::Grants& grants,
                          const UIBundle& bundle, std::string_view path) const {
  if (!path.starts_with("extra/")) return false;
  const std::string_view rel = path.substr(6);
  if (!grants.Has("ui:package-fetch")) return false;
  const appmanifest::ExtraKind* kind = appmanifest::ExtraKindOf(rel);
  if (kind == nullptr) return false;
  if (std::find(bundle.ExtraKinds.begin(), bundle.ExtraKinds.end(), kind->Name) == bundle.ExtraKinds.end()) return false;
  auto target = extraFile(ExtrasDir(bundle.App), rel);
  if (!target) return false;
  auto file = regfile::OpenFile(target->string(), O_RDONLY | O_NOFOLLOW);
  if (!file) return false;
  base::Defer closing{[&] { (void)(*file)->Close(); }};
  struct stat st {};
  if (::fstat((*file)->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int64_t size = static_cast<int64_t>(st.st_size);
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  http::Headers& h = w.Header();
  h.Set("Content-Type", std::string(kind->ContentType));
  h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
  h.Set("Cache-Control", "no-cache");
  const std::string tag = fmt::format("\"x{:x}-{:x}\"", size, mtime);
  h.Set("ETag", tag);
  const std::string match = r.header.Get("If-None-Match");
  if (!match.empty() && match.find(tag) != std::string::npos) {
    w.WriteHeader(304);
    return true;
  }
  h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (r.method == "HEAD") return true;
  std::string buf(kExtraStreamChunk, '\0');
  while (!r.Context().Done()) {
    auto n = (*file)->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n))) break;
  }
  return true;
}

}  // namespace tavmo::runtime
