#include "backends/storage/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "base/registry.h"
#include "base/strings.h"

namespace tavmo::storage {

namespace {

base::Registry<Factory>& factories() {
  static auto* r = new base::Registry<Factory>("storage");
  return *r;
}
base::Registry<Descriptor>& descriptors() {
  static auto* r = new base::Registry<Descriptor>("storage", "descriptor");
  return *r;
}

[[noreturn]] void stopProgram(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

void putText(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putFlag(nlohmann::ordered_json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

// Parses decimal text strictly: printing the number back must give the text.
std::optional<int64_t> strictInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  std::string s(text);
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
  if (std::to_string(v) != s) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

std::optional<storage::Field> Descriptor::Field(std::string_view key) const {
  for (const auto& f : Fields)
    if (f.Key == key) return f;
  return std::nullopt;
}

std::optional<storage::Field> Descriptor::RootField() const {
  for (const auto& f : Fields)
    if (f.Root) return f;
  return std::nullopt;
}

std::vector<std::string> Descriptor::Keys() const {
  std::vector<std::string> out;
  for (const auto& f : Fields) {
    out.push_back(f.Key);
    out.insert(out.end(), f.Aliases.begin(), f.Aliases.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Descriptor::MissingRequired(const Config& config) const {
  std::vector<std::string> out;
  for (const auto& f : Fields) {
    if (!f.Required || f.Default.has_value()) continue;
    if (ConfigLookup(config, f.Key, f.Aliases) == nullptr) out.push_back(f.Key);
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const Field& v) {
  j = nlohmann::ordered_json::object();
  j["key"] = v.Key;
  j["type"] = v.Type;
  j["label"] = v.Label;
  putText(j, "help", v.Help);
  j["i18n_key"] = v.I18nKey;
  putText(j, "help_i18n_key", v.HelpI18nKey);
  j["required"] = v.Required;
  j["secret"] = v.Secret;
  if (v.Default) j["default"] = nlohmann::ordered_json::parse((*v.Default)->dump());
  putText(j, "placeholder", v.Placeholder);
  if (!v.Options.empty()) {
    auto& opts = j["options"] = nlohmann::ordered_json::array();
    for (const auto& o : v.Options) {
      nlohmann::ordered_json oj{{"value", o.Value}, {"label", o.Label}};
      putText(oj, "i18n_key", o.I18nKey);
      opts.push_back(std::move(oj));
    }
  }
  if (v.Min) j["min"] = *v.Min;
  if (v.Max) j["max"] = *v.Max;
  putFlag(j, "monospace", v.Monospace);
  putFlag(j, "multiline", v.Multiline);
  putFlag(j, "advanced", v.Advanced);
  putFlag(j, "root", v.Root);
  if (!v.Aliases.empty()) j["aliases"] = v.Aliases;
  putText(j, "requires", v.Requires);
  if (v.SecurityOff) {
    nlohmann::ordered_json s{{"risk", v.SecurityOff->Risk}, {"risk_i18n_key", v.SecurityOff->RiskI18nKey}};
    putFlag(s, "when_off", v.SecurityOff->WhenOff);
    j["security_off"] = std::move(s);
  }
}

void to_json(nlohmann::ordered_json& j, const Descriptor& v) {
  j = nlohmann::ordered_json::object();
  j["driver"] = v.Driver;
  j["label"] = v.Label;
  j["i18n_key"] = v.I18nKey;
  j["fields"] = nlohmann::ordered_json::array();
  for (const auto& f : v.Fields) j["fields"].push_back(f);
  j["capabilities"] = v.Capabilities;
  putFlag(j, "watch_agent", v.WatchAgent);
  auto list = [&](const char* key, const std::vector<storage::Field>& fs) {
    if (fs.empty()) return;
    auto& a = j[key] = nlohmann::ordered_json::array();
    for (const auto& f : fs) a.push_back(f);
  };
  list("scan_fields", v.ScanFields);
  list("lazy_fields", v.LazyFields);
  putText(j, "default_sync_mode", v.DefaultSyncMode);
}

void Register(const std::string& name, Factory factory) { factories().Add(name, std::move(factory)); }

void Unregister(const std::string& name) { factories().Remove(name); }

base::Result<DriverPtr> Get(std::string_view name) {
  auto f = factories().Find(name);
  if (!f) return base::Fail(base::Errorf("storage: unknown driver {}", base::Quote(name)));
  DriverPtr d = (*f)();
  if (!d) return base::Fail(base::Errorf("storage: driver {} made no instance", base::Quote(name)));
  return d;
}

std::vector<std::string> Names() { return factories().Names(); }

base::Status CheckDescriptor(const Descriptor& d) {
  if (d.Driver.empty()) return base::Fail("storage: descriptor with empty driver name");
  std::map<std::string, std::string> declaredBy;
  for (const auto& f : d.Fields) {
    if (f.Key.empty()) return base::Fail("storage: " + d.Driver + ": descriptor field with empty key");
    std::vector<std::string> names{f.Key};
    names.insert(names.end(), f.Aliases.begin(), f.Aliases.end());
    for (const auto& n : names) {
      if (auto it = declaredBy.find(n); it != declaredBy.end()) {
        return base::Fail(base::Errorf("storage: {}: config key {} declared twice ({}, {})", d.Driver, base::Quote(n),
                                       it->second, f.Key));
      }
      declaredBy[n] = f.Key;
    }
  }
  return base::Ok();
}

void RegisterDescriptor(const Descriptor& desc) {
  if (auto st = CheckDescriptor(desc); !st) stopProgram(st.error().message());
  descriptors().Add(desc.Driver, desc);
}

void UnregisterDescriptor(std::string_view driver) { descriptors().Remove(driver); }

std::optional<Descriptor> DescriptorFor(std::string_view driver) { return descriptors().Find(driver); }

std::vector<Descriptor> Descriptors() {
  std::vector<Descriptor> out = descriptors().Values();
  for (auto& d : out) {
    if (auto drv = Get(d.Driver)) {
      d.Capabilities = ComputeCapabilities(**drv);
      d.WatchAgent = !As<Watcher>(*drv) && !As<TreeWalker>(*drv);
    }
    d.ScanFields = {ScanExcludeField()};
  }
  std::sort(out.begin(), out.end(), [](const Descriptor& a, const Descriptor& b) { return a.Driver < b.Driver; });
  return out;
}

storage::Field NewField(std::string key, std::string_view type, std::string label, std::string_view name,
                        std::string help) {
  storage::Field f;
  f.Key = std::move(key);
  f.Type = std::string(type);
  f.Label = std::move(label);
  f.Help = std::move(help);
  f.I18nKey = "storages.fields." + std::string(name);
  f.HelpI18nKey = "storages.fieldHelp." + std::string(name);
  return f;
}

storage::Field InsecureSkipTLSVerifyField() {
  storage::Field f = NewField(
      "insecure_skip_tls_verify", FieldBool, "Skip certificate verification (insecure)", "insecureSkipTlsVerify",
      "Accepts any certificate from this server: for a self-signed or private certificate that cannot be trusted "
      "any other way.");
  f.Advanced = true;
  f.Default = false;
  f.SecurityOff = storage::SecurityOff{
      "Anybody who can get between tavmo and this server can pose as it: read and change every file that crosses, "
      "and take this connection's credentials. Trusting the certificate keeps the check on: see Storage in the "
      "documentation.",
      "storages.fieldRisk.insecureSkipTlsVerify", false};
  return f;
}

storage::Field ScanExcludeField() {
  storage::Field f = NewField("scan_exclude", FieldString, "Paths to exclude from scanning", "scanExclude", "");
  f.Monospace = true;
  f.Multiline = true;
  f.Placeholder = ".*\ndownloads/incomplete/**\n*.tmp";
  f.Help =
      "One pattern per line, relative to the storage root: * matches within a name, ** any number of folders, and "
      "a pattern without a / matches that name at any depth (.* skips every hidden file and folder). The scan does "
      "not go into a matching folder, and matching files are not catalogued, indexed, thumbnailed or virus-scanned. "
      "This saves work; it is not access control - the files stay on the storage, reachable by path, over "
      "WebDAV/SFTP and through the AI tools. Anything catalogued before you add a pattern stays as it is.";
  return f;
}

std::vector<storage::Field> LazyFields() {
  storage::Field fill = NewField("lazy_fill", FieldSelect, "Catalog behavior", "lazyFill", "");
  fill.Default = "background";
  fill.Options = {{"background", "Click first, fill in the background", "storages.lazyFill.background"},
                  {"on_open", "Only on open", "storages.lazyFill.on_open"}};
  fill.Help =
      "Click first, fill in the background: the folder somebody opens is listed from disk at once and cataloged "
      "first, and a throttled background pass catalogs the rest, so search, folder sizes and usage end up covering "
      "everything. Only on open: nothing runs in the background - only the folders people visit are cataloged, and "
      "search, folder sizes and usage say they cover those folders only.";

  auto bounded = [](storage::Field f, int64_t def, int64_t min, int64_t max) {
    f.Default = def;
    f.Min = min;
    f.Max = max;
    f.Advanced = true;
    return f;
  };
  storage::Field watches = bounded(
      NewField("lazy_max_watches", FieldInt, "Watched folders (at most)", "lazyMaxWatches",
               "Visited folders are watched for changes made outside tavmo. Past this many, the folder opened "
               "longest ago stops being watched and is checked again the next time somebody opens it."),
      1024, 1, 1000000);
  storage::Field ttl = bounded(
      NewField("lazy_watch_ttl", FieldInt, "Stop watching after (minutes unopened)", "lazyWatchTTL",
               "A folder nobody has opened for this long stops being watched; it is checked again the next time "
               "somebody opens it."),
      60, 1, 10080);
  return {fill, watches, ttl};
}

const nlohmann::json* ConfigLookup(const Config& config, std::string_view key, const std::vector<std::string>& aliases) {
  if (!config.is_object()) return nullptr;
  auto probe = [&](std::string_view k) -> const nlohmann::json* {
    auto it = config.find(k);
    if (it == config.end() || it->is_null()) return nullptr;
    if (it->is_string() && base::TrimSpace(it->get_ref<const std::string&>()).empty()) return nullptr;
    return &*it;
  };
  if (auto* v = probe(key)) return v;
  for (const auto& a : aliases)
    if (auto* v = probe(a)) return v;
  return nullptr;
}

std::string ConfigString(const Config& config, std::string_view key, const std::vector<std::string>& aliases) {
  const nlohmann::json* v = ConfigLookup(config, key, aliases);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

std::optional<int64_t> ConfigInt(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    std::string_view t = base::TrimSpace(value.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    std::string s(t);
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

base::Status ValidateLazyConfig(const Config& config) {
  for (const auto& f : LazyFields()) {
    const nlohmann::json* v = ConfigLookup(config, f.Key, f.Aliases);
    if (v == nullptr) continue;
    if (f.Type == FieldInt) {
      std::optional<int64_t> n;
      if (v->is_number_integer()) {
        n = v->get<int64_t>();
      } else if (v->is_number_float()) {
        double d = v->get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) n = static_cast<int64_t>(d);
      } else if (v->is_string()) {
        n = strictInt(base::TrimSpace(v->get_ref<const std::string&>()));
      }
      if (!n) return base::Fail(base::Errorf("{} must be a whole number", f.Key));
      if ((f.Min && *n < *f.Min) || (f.Max && *n > *f.Max)) {
        return base::Fail(base::Errorf("{} must be between {} and {}", f.Key, f.Min.value_or(0), f.Max.value_or(0)));
      }
    } else if (f.Type == FieldSelect) {
      bool ok = false;
      if (v->is_string()) {
        for (const auto& o : f.Options) ok = ok || o.Value == v->get_ref<const std::string&>();
      }
      if (!ok) {
        std::vector<std::string> values;
        for (const auto& o : f.Options) values.push_back(o.Value);
        return base::Fail(base::Errorf("{} must be one of {}", f.Key, base::Join(values, ", ")));
      }
    }
  }
  return base::Ok();
}

base::Status ValidateNonRootPath(std::string_view driver, const Config& config) {
  auto empty = [](std::string_view s) { return base::Trim(s, "/ \t\r\n").empty(); };
  if (auto d = DescriptorFor(driver)) {
    auto root = d->RootField();
    if (!root) return base::Ok();
    if (empty(ConfigString(config, root->Key, root->Aliases))) return base::Fail(ErrRootPathForbidden);
    return base::Ok();
  }
  auto text = [&](const char* key) -> std::string {
    if (!config.is_object()) return {};
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) return {};
    return it->get<std::string>();
  };
  auto firstOf = [&](std::initializer_list<const char*> keys) -> std::string {
    for (const char* k : keys) {
      std::string v = text(k);
      if (!v.empty()) return v;
    }
    return {};
  };
  std::string value;
  if (driver == "s3") {
    value = text("prefix");
  } else if (driver == "ftp" || driver == "sftp" || driver == "webdav") {
    value = firstOf({"root", "remote_path"});
  } else if (driver == "local") {
    value = firstOf({"path", "root"});
  } else {
    value = firstOf({"prefix", "path", "root", "remote_path"});
  }
  if (empty(value)) return base::Fail(ErrRootPathForbidden);
  return base::Ok();
}

}  // namespace tavmo::storage
