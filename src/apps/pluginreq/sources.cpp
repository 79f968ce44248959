// Where a requested plug-in comes from, its duplicate key, and the record
// a request freezes: app manifests fetched and dry-run through the app
// registry, storage plug-in builds hashed or resolved through the storage
// plug-in manager.
#include <nlohmann/json.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "apps/runtime/refusal.h"
#include "apps/runtime/registry.h"
#include "backends/storageplugin/manager.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/appmanifest/manifest.h"
#include "lib/crypto/hash.h"
#include "lib/json/text.h"

namespace tavmo::pluginreq {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The web address's host part: "https://github.com" gives "github.com".
std::string hostOf(std::string_view web) {
  std::string_view w = base::TrimSpace(web);
  if (size_t at = w.find("://"); at != std::string_view::npos) w.remove_prefix(at + 3);
  while (!w.empty() && w.back() == '/') w.remove_suffix(1);
  return std::string(w);
}

// Appends "key":"value" with <, > and & escaped as \u003c, \u003e, \u0026.
void keyString(std::string& out, std::string_view key, std::string_view value) {
  (void)json::AppendKey(out, key);
  std::string quoted;
  if (!json::AppendString(quoted, value)) {
    quoted = nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  for (char c : quoted) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
}

// The feed as the record keeps it.
nlohmann::ordered_json feedJSON(const storageplugin::Feed& f) {
  nlohmann::ordered_json bins = nlohmann::ordered_json::object();
  for (const auto& [platform, b] : f.Binaries) {
    bins[platform] = {{"url", b.URL}, {"sha256", b.SHA256}, {"signature", b.Signature}};
  }
  return {{"name", f.Name}, {"version", f.Version}, {"tavmo", f.Tavmo}, {"notes", f.Notes}, {"binaries", bins}};
}

nlohmann::ordered_json buildJSON(const storageplugin::SourceBuild& b) {
  return {{"feed", feedJSON(b.Feed)},
          {"platform", b.Platform},
          {"binary", {{"url", b.Binary.URL}, {"sha256", b.Binary.SHA256}, {"signature", b.Binary.Signature}}}};
}

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string normalizeRepo(std::string_view repo, std::string_view web) {
  std::string r = trimmed(repo);
  const std::string host = hostOf(web.empty() ? std::string_view("https://github.com") : web);
  const std::string full = "https://" + host + "/";
  const std::string bare = host + "/";
  if (r.starts_with(full)) r.erase(0, full.size());
  if (r.starts_with(bare)) r.erase(0, bare.size());
  if (r.ends_with('/')) r.pop_back();
  if (r.ends_with(".git")) r.resize(r.size() - 4);
  return r;
}

base::Result<std::string> appSource(Source& s, bool allowFromSource, std::string_view web) {
  s.GitHubRepo = normalizeRepo(s.GitHubRepo, web);
  s.Ref = trimmed(s.Ref);
  s.URL = trimmed(s.URL);
  s.ManifestURL = trimmed(s.ManifestURL);
  s.SHA256 = base::ToLower(base::TrimSpace(s.SHA256));
  s.Source.clear();
  s.Store.clear();
  s.StoreApp.clear();
  s.StoreVersion.clear();
  if (!s.GitHubRepo.empty()) {
    s.URL.clear();
    s.ManifestURL.clear();
    s.FromSource = false;
    return std::string("github");
  }
  if (!s.URL.empty() || !s.ManifestURL.empty()) {
    s.FromSource = false;
    return std::string("url");
  }
  if (allowFromSource) {
    s.FromSource = true;
    return std::string("from_source");
  }
  return base::Fail(Refuse(400, "bad_request", "app_source_missing",
                           "name the app's source: github_repo (+ ref), or manifest_url (+ url and sha256 for a module)"));
}

std::string sourceKeyRecord(std::string_view kind, std::string_view op, int64_t pluginID, std::string_view sourceKind,
                            const Source& s) {
  std::string out = "{";
  keyString(out, "Kind", kind);
  keyString(out, "Op", op);
  keyString(out, "SourceKind", sourceKind);
  (void)json::AppendKey(out, "PluginID");
  out += std::to_string(pluginID);
  if (sourceKind == "store") {
    keyString(out, "Store", base::ToLower(s.Store));
    keyString(out, "App", s.StoreApp);
    keyString(out, "Version", s.StoreVersion);
  } else {
    keyString(out, "Repo", base::ToLower(s.GitHubRepo));
    keyString(out, "Ref", s.Ref);
    keyString(out, "URL", s.URL);
    keyString(out, "ManifestURL", s.ManifestURL);
    keyString(out, "Feed", base::ToLower(s.Source));
  }
  out += "}";
  return out;
}

std::string sourceKey(std::string_view kind, std::string_view op, int64_t pluginID, std::string_view sourceKind,
                      const Source& s) {
  return sha256Hex(sourceKeyRecord(kind, op, pluginID, sourceKind, s));
}

std::string sha256Hex(std::string_view bytes) { return base::HexEncode(crypto::Sha256(bytes)); }

bool validPluginName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!lowerOrDigit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string firstChars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

base::Result<std::shared_ptr<runtime::Installed>> Service::installedApp(const CreateInput& in) {
  std::optional<runtime::InstalledPtr> app;
  if (in.PluginID > 0) {
    app = o_.Apps->ByID(in.PluginID);
  } else {
    if (in.Name.empty()) {
      return base::Fail(Refuse(400, "bad_request", "upgrade_names_app",
                               "an upgrade names the installed app: plugin_id or name"));
    }
    app = o_.Apps->ByName(in.Name);
  }
  if (!app || !*app) return base::Fail(Refuse(404, "not_found", "no_app", "no such app is installed"));
  return *app;
}

base::Result<plan> Service::planApp(CreateInput in) {
  plan p;
  const bool upgrade = in.Op == "upgrade";
  p.Src = in.Source;
  p.Kind = TRY(appSource(p.Src, upgrade, o_.CodeHostWeb));
  if (upgrade) {
    p.App = TRY(installedApp(in));
    p.ID = p.App->Row.ID;
  }
  p.Key = sourceKey("app", in.Op, p.ID, p.Kind, p.Src);
  p.In = std::move(in);
  return p;
}

base::Result<plan> Service::planStorage(const base::Context& ctx, CreateInput in) {
  plan p;
  Source s = in.Source;
  s.GitHubRepo.clear();
  s.Ref.clear();
  s.ManifestURL.clear();
  s.Store.clear();
  s.StoreApp.clear();
  s.StoreVersion.clear();
  s.Source = trimmed(s.Source);
  s.URL = trimmed(s.URL);
  s.SHA256 = base::ToLower(base::TrimSpace(s.SHA256));
  if (in.Op == "upgrade") {
    base::Result<model::Plugin> row = base::Fail("none");
    if (in.PluginID > 0) {
      row = o_.Store->GetPlugin(ctx, in.PluginID);
    } else {
      if (in.Name.empty()) {
        return base::Fail(Refuse(400, "bad_request", "upgrade_names_plugin",
                                 "an upgrade names the installed storage plugin: plugin_id or name"));
      }
      row = o_.Store->GetPluginByName(ctx, in.Name);
    }
    if (!row || row->ID == 0) {
      return base::Fail(Refuse(404, "not_found", "no_storage_plugin", "no such storage plugin is installed"));
    }
    if (!s.Source.empty() || !s.URL.empty()) {
      return base::Fail(Refuse(400, "bad_request", "storage_upgrade_from_source",
                               "a storage plugin is upgraded from the source it follows; name it on the plugin, "
                               "then request the upgrade"));
    }
    p.ID = row->ID;
    p.Plugin = std::move(*row);
    p.Kind = "from_source";
    p.Src = Source{};
    p.Src.FromSource = true;
    p.Key = sourceKey("storage", in.Op, p.ID, p.Kind, p.Src);
    p.In = std::move(in);
    return p;
  }
  if (!s.Source.empty()) {
    s.URL.clear();
    s.SHA256.clear();
    s.Signature.clear();
    s.FromSource = false;
    p.Kind = "source";
  } else if (s.URL.empty()) {
    return base::Fail(Refuse(400, "bad_request", "storage_source_missing",
                             "name the storage plugin's source: source (owner/name or a tavmo-storage.json address), "
                             "or url (+ sha256)"));
  } else {
    s.FromSource = false;
    p.Kind = "url";
  }
  p.Src = std::move(s);
  p.Key = sourceKey("storage", in.Op, 0, p.Kind, p.Src);
  p.In = std::move(in);
  return p;
}

base::Result<runtime::InstallInput> Service::fetchApp(const base::Context& ctx, std::string_view kind, int64_t id,
                                                      bool review, const Source& s) {
  if (kind == "github") return o_.Apps->FetchGitHub(ctx, s.GitHubRepo, s.Ref, "", review);
  if (kind == "url") return o_.Apps->FetchURL(ctx, s.URL, s.ManifestURL, s.SHA256, s.Signature, review);
  if (kind == "from_source") return review ? o_.Apps->ReviewUpdate(ctx, id) : o_.Apps->FetchUpdate(ctx, id);
  return base::Fail(Refuse(400, "bad_request", "source_unknown", "unknown source"));
}

base::Result<model::PluginRequest> Service::resolveApp(const base::Context& ctx, const plan& p) {
  runtime::InstallInput in = TRY(fetchApp(ctx, p.Kind, p.ID, true, p.Src));
  const std::string manifest = in.Manifest;
  in.DryRun = true;
  in.Lang = "en";
  runtime::DryRunAnswer a = p.In.Op == "upgrade" ? TRY(o_.Apps->ReviewUpgrade(ctx, p.ID, in)) : TRY(o_.Apps->Review(ctx, in));
  auto m = nlohmann::json::parse(a.Manifest, nullptr, false);
  if (a.Manifest.empty() || m.is_discarded() || !m.is_object()) {
    return base::Fail("pluginreq: the dry run answered no review");
  }
  const std::string name = m.value("name", "");
  const std::string version = m.value("version", "");
  if (p.In.Op != "upgrade" && a.InstalledID) {
    return base::Fail(Refuse(409, "already_installed", "already_installed_upgrade",
                             fmt::format("{} is already installed (version {}): request an upgrade instead (op: "
                                         "upgrade, name: {})",
                                         name, a.InstalledVersion, name),
                             {{"name", name}, {"version", a.InstalledVersion}}));
  }
  if (a.Compat && !a.Compat->OK) {
    return base::Fail(Refuse(409, "incompatible", "incompatible",
                             fmt::format("{} {} works with tavmo {}; this is tavmo {}", name, version,
                                         a.Compat->Requires, a.Compat->Tavmo),
                             {{"name", name},
                              {"version", version},
                              {"requires", a.Compat->Requires},
                              {"tavmo", a.Compat->Tavmo}}));
  }
  nlohmann::ordered_json review = runtime::ToJSON(a);
  if (review.contains("manifest") && review["manifest"].is_object()) review["manifest"].erase("ui_locales");
  nlohmann::json perms = nlohmann::json::array();
  for (const runtime::PermissionRow& row : a.Permissions) perms.push_back(row.ID);
  model::PluginRequest r;
  r.Kind = "app";
  r.Op = p.In.Op;
  r.Name = name;
  r.SourceKind = p.Kind;
  r.SourceJSON = SourceJSON(p.Src);
  r.SourceKey = p.Key;
  r.Version = version;
  r.ManifestJSON = manifest;
  r.ReviewJSON = dump(review);
  r.SHA256 = !a.WasmSHA256.empty() ? a.WasmSHA256 : a.ManifestSHA256;
  r.ManifestSHA256 = sha256Hex(manifest);
  r.PermissionsJSON = perms.dump();
  if (p.In.Op == "upgrade" && p.App) {
    r.PluginID = p.App->Row.ID;
    r.FromVersion = p.App->Row.Version;
  }
  return r;
}

base::Result<model::PluginRequest> Service::resolveStorage(const base::Context& ctx, const plan& p) {
  if (p.In.Op == "upgrade") return resolveStorageUpgrade(ctx, p);
  std::string name = p.In.Name;
  nlohmann::ordered_json review = nlohmann::ordered_json::object();
  std::string manifest;
  std::string version;
  std::string sum;
  if (p.Kind == "url") {
    storageplugin::Manager::Hashed h = TRY(o_.Plugins->HashURL(ctx, p.Src.URL));
    if (!p.Src.SHA256.empty() && p.Src.SHA256 != h.SHA256) {
      return base::Fail(Refuse(400, "sha256_mismatch", "sha256_mismatch",
                               fmt::format("the address serves {}…, not the {}… this request names",
                                           h.SHA256.substr(0, 12), p.Src.SHA256.substr(0, 12))));
    }
    review["url"] = p.Src.URL;
    review["sha256"] = h.SHA256;
    if (h.Size != 0) review["bytes"] = h.Size;
    sum = h.SHA256;
  } else {
    storageplugin::SourceBuild b = TRY(o_.Plugins->ResolveSource(ctx, p.Src.Source));
    review["build"] = buildJSON(b);
    review["sha256"] = b.Binary.SHA256;
    if (!b.Feed.Version.empty()) review["version"] = b.Feed.Version;
    if (name.empty()) name = trimmed(b.Feed.Name);
    version = b.Feed.Version;
    manifest = dump(feedJSON(b.Feed));
    sum = b.Binary.SHA256;
  }
  if (!validPluginName(name)) {
    return base::Fail(Refuse(400, "bad_request", "bad_plugin_name",
                             "name the storage plugin: plugin name must match [a-z0-9][a-z0-9_-]{0,31}"));
  }
  if (auto row = o_.Store->GetPluginByName(ctx, name); row) {
    return base::Fail(Refuse(409, "already_installed", "already_installed_storage",
                             fmt::format("a storage plugin named {} is already installed: request an upgrade instead "
                                         "(op: upgrade, name: {})",
                                         name, name),
                             {{"name", name}}));
  } else if (!db::IsNotFound(row.error())) {
    return base::Fail(row.error());
  }
  model::PluginRequest r;
  r.Kind = "storage";
  r.Op = "install";
  r.Name = name;
  r.SourceKind = p.Kind;
  r.SourceJSON = SourceJSON(p.Src);
  r.SourceKey = p.Key;
  r.Version = version;
  r.ManifestJSON = manifest;
  r.ReviewJSON = dump(review);
  r.SHA256 = sum;
  r.PermissionsJSON = "[]";
  return r;
}

base::Result<model::PluginRequest> Service::resolveStorageUpgrade(const base::Context& ctx, const plan& p) {
  auto [b, row] = TRY(o_.Plugins->ResolveUpdate(ctx, p.ID));
  nlohmann::ordered_json review = nlohmann::ordered_json::object();
  review["build"] = buildJSON(b);
  review["sha256"] = b.Binary.SHA256;
  if (!b.Feed.Version.empty()) review["version"] = b.Feed.Version;
  std::string version = trimmed(b.Feed.Version);
  if (version.starts_with('v')) version.erase(0, 1);
  model::PluginRequest r;
  r.Kind = "storage";
  r.Op = "upgrade";
  r.Name = row.Name;
  r.PluginID = row.ID;
  r.SourceKind = "from_source";
  r.SourceJSON = "{\"from_source\":true}";
  r.SourceKey = p.Key;
  r.Version = version;
  r.FromVersion = row.Version;
  r.ManifestJSON = dump(feedJSON(b.Feed));
  r.ReviewJSON = dump(review);
  r.SHA256 = b.Binary.SHA256;
  r.PermissionsJSON = "[]";
  return r;
}

}  // namespace tavmo::pluginreq
