#include "httpapi/handlers/storagesadmin/storage_watch.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "backends/storage/registry.h"
#include "backends/storage/replicated.h"
#include "backends/storage/storage.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/db/tenant_hosts.h"
#include "content/sync/worker.h"
#include "content/watchproto/watchproto.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/crypto/random.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "signin/auth/token_admission.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::storagesadmin {

namespace {

constexpr std::string_view kKeyPlaceholder = "PASTE-THE-KEY-HERE";
constexpr std::string_view kWatchSource = "watch";

// ---- quoting for the setup scripts ----

// Text inside a single-quoted shell word: a quote closes the word, is
// written escaped and opens it again.
std::string inShellQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

// Text inside a single-quoted PowerShell string: a quote is doubled.
std::string inPowerShellQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// One shell word: as it is when it holds only characters the shell takes
// literally, else single-quoted.
std::string shellWord(std::string_view s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("./:_-").find(c) != std::string_view::npos;
  });
  return plain ? std::string(s) : "'" + inShellQuotes(s) + "'";
}

// The agent's configuration file, its keys in their fixed order.
std::string agentConfig(std::string_view server, int64_t storage_id, std::string_view key_file, std::string_view root,
                        std::string_view log_file = {}) {
  nlohmann::ordered_json j = {{"server", server}, {"storage", storage_id}, {"key_file", key_file}, {"root", root}};
  if (!log_file.empty()) j["log_file"] = log_file;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string joinLines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

bool hostLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// ---- refusals ----

void refuse(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
            const srvtext::Vars& vars = {}) {
  kit::WriteError(w, r, status, code, vars);
}

void rateLimited(http::ResponseWriter& w, const http::Request& r) {
  w.Header().Set("Retry-After", "60");
  refuse(w, r, 429, "watch_rate_limited");
}

void internalError(http::ResponseWriter& w, const http::Request& r) { refuse(w, r, 500, "internal_error"); }

// Characters of UTF-8 text (bytes that do not continue a character).
size_t characters(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

int64_t wholeSeconds(base::Time t) { return base::UnixSeconds(t); }

// Whether an agent may watch a storage of the driver: a driver that walks
// its whole tree itself or feeds its own changes needs none.
bool watchSupported(std::string_view driver) {
  auto drv = storage::Get(driver);
  if (!drv || !*drv) return false;
  // A replicated storage is watched where its own files are: its primary.
  storage::Driver* d = drv->get();
  if (auto* replicated = storage::AsReplicated(*d)) d = &replicated->Primary();
  return !storage::As<storage::Watcher>(*d) && !storage::As<storage::TreeWalker>(*d);
}

// The paths a sync may look at, as sent; the count of the others.
std::vector<std::string> inScope(const std::vector<std::string>& paths, int64_t& ignored) {
  std::vector<std::string> kept;
  for (const auto& p : paths) {
    if (sync::ScopePath(p))
      kept.push_back(p);
    else
      ++ignored;
  }
  return kept;
}

}  // namespace

std::string watchServerAddress(std::string_view address) {
  std::string_view a = base::TrimSpace(address);
  while (a.ends_with('/')) a.remove_suffix(1);
  std::string lower = base::ToLower(std::string(a));
  std::string_view rest;
  if (lower.starts_with("https://"))
    rest = a.substr(8);
  else if (lower.starts_with("http://"))
    rest = a.substr(7);
  else
    return std::string(kWatchServerPlaceholder);
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close < 3) return std::string(kWatchServerPlaceholder);
    std::string_view inside = rest.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
      return std::string(kWatchServerPlaceholder);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':') || after.size() == 1) return std::string(kWatchServerPlaceholder);
      port = after.substr(1);
    }
  } else {
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return std::string(kWatchServerPlaceholder);
    }
    if (host.empty() || host.size() > 253) return std::string(kWatchServerPlaceholder);
    for (size_t at = 0;;) {
      auto dot = host.find('.', at);
      if (!hostLabel(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at)))
        return std::string(kWatchServerPlaceholder);
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535 || std::stoi(std::string(port)) == 0)
      return std::string(kWatchServerPlaceholder);
  }
  return std::string(a);
}

nlohmann::ordered_json watchSetupFor(std::string_view server_in, int64_t storage_id, std::string_view key_in) {
  const std::string server = watchServerAddress(server_in);
  const std::string key(key_in.empty() ? kKeyPlaceholder : key_in);
  const std::string id = std::to_string(storage_id);
  const std::string dl(kWatchDownloads);
  const std::string plist = std::string(kWatchLaunchLabel) + ".plist";
  const std::string keyLine = "printf '%s' '" + inShellQuotes(key) + "' | sudo tee ";
  auto echoConfig = [&](std::string_view key_file) {
    return "echo '" + inShellQuotes(agentConfig(server, storage_id, key_file, "/path/to/the/folder")) + "' | sudo tee ";
  };
  std::string linux_ = joinLines({
      "ARCH=$(uname -m | sed 's/x86_64/amd64/;s/aarch64/arm64/')",
      "sudo curl -fL -o /usr/local/bin/tavmo-watch " + dl + "tavmo-watch-linux-$ARCH",
      "sudo chmod 755 /usr/local/bin/tavmo-watch",
      "sudo install -d -m 700 /etc/tavmo-watch",
      keyLine + "/etc/tavmo-watch/key >/dev/null",
      "sudo chmod 600 /etc/tavmo-watch/key",
      echoConfig("/etc/tavmo-watch/key") + "/etc/tavmo-watch/config.json >/dev/null",
      "sudo curl -fL -o /etc/systemd/system/tavmo-watch.service " + dl + "tavmo-watch.service",
      "sudo systemctl daemon-reload && sudo systemctl enable --now tavmo-watch",
      "journalctl -u tavmo-watch -f",
  });
  std::string macos = joinLines({
      "ARCH=$(uname -m | sed 's/x86_64/amd64/')",
      "sudo mkdir -p /usr/local/bin /usr/local/etc/tavmo-watch",
      "sudo curl -fL -o /usr/local/bin/tavmo-watch " + dl + "tavmo-watch-darwin-$ARCH",
      "sudo chmod 755 /usr/local/bin/tavmo-watch",
      keyLine + "/usr/local/etc/tavmo-watch/key >/dev/null",
      "sudo chmod 600 /usr/local/etc/tavmo-watch/key",
      echoConfig("/usr/local/etc/tavmo-watch/key") + "/usr/local/etc/tavmo-watch/config.json >/dev/null",
      "sudo curl -fL -o /Library/LaunchDaemons/" + plist + " " + dl + plist,
      "sudo launchctl bootstrap system /Library/LaunchDaemons/" + plist,
      "tail -f /var/log/tavmo-watch.log",
  });
  std::string windows = joinLines({
      "$data = \"$env:ProgramData\\tavmo-watch\"",
      "New-Item -ItemType Directory -Force $data | Out-Null",
      "Invoke-WebRequest " + dl + "tavmo-watch-windows-amd64.exe -OutFile \"$data\\tavmo-watch.exe\"",
      "Set-Content -NoNewline -Path \"$data\\key\" -Value '" + inPowerShellQuotes(key) + "'",
      "icacls \"$data\\key\" /inheritance:r /grant:r \"SYSTEM:R\" \"Administrators:F\" | Out-Null",
      "Set-Content -Path \"$data\\config.json\" -Value '" +
          inPowerShellQuotes(agentConfig(server, storage_id, "C:/ProgramData/tavmo-watch/key", "D:/path/to/the/folder",
                                         "C:/ProgramData/tavmo-watch/tavmo-watch.log")) +
          "'",
      "New-Service -Name tavmo-watch -DisplayName tavmo-watch -StartupType Automatic -BinaryPathName \"$data\\tavmo-watch.exe --config $data\\config.json\"",
      "Start-Service tavmo-watch",
      "Get-Content \"$data\\tavmo-watch.log\" -Wait",
  });
  std::string docker = joinLines({
      "sudo install -d -m 700 /etc/tavmo-watch",
      keyLine + "/etc/tavmo-watch/key >/dev/null",
      "docker run -d --name tavmo-watch --restart unless-stopped \\",
      "  -e TAVMO_WATCH_SERVER=" + shellWord(server) + " -e TAVMO_WATCH_STORAGE=" + id + " \\",
      "  -v /etc/tavmo-watch/key:/run/secrets/tavmo-watch-key:ro \\",
      "  -v /path/to/the/folder:/watch:ro \\",
      "  " + std::string(kWatchImage),
  });
  return {{"server", server},   {"storage_id", storage_id}, {"release", kWatchRelease}, {"image", kWatchImage},
          {"linux", linux_},    {"macos", macos},           {"windows", windows},       {"docker", docker}};
}

StorageWatch::StorageWatch(std::shared_ptr<db::Store> store, std::shared_ptr<watchin::Rescanner> rescanner,
                           std::function<bool(const base::Error&)> storage_gone)
    : store_(std::move(store)),
      inbox_(std::move(rescanner)),
      per_address_(base::minutes(1), 600),
      per_key_(base::minutes(1), 120) {
  inbox_.Quiet = base::seconds(2);
  inbox_.MaxWait = base::seconds(15);
  inbox_.RetryAfter = base::seconds(5);
  inbox_.MaxPending = 4096;
  inbox_.Gone = std::move(storage_gone);
  // Eight random bytes name this start; without a random source the
  // answers carry no instance rather than a made-up one.
  if (auto b = crypto::RandomBytes(8)) {
    for (unsigned char c : *b) instance_ += fmt::format("{:02x}", c);
  }
}

void StorageWatch::AttachTenants(std::shared_ptr<const tenanturl::Resolver> tenants) { tenants_ = std::move(tenants); }

std::string StorageWatch::serverFor(const http::Request& r) const {
  return tenants_ ? tenants_->ForAnswer(r) : std::string();
}

std::optional<model::Storage> StorageWatch::storageFor(http::ResponseWriter& w, const http::Request& r) const {
  auto id = kit::PathInt(r, "id");
  if (!id || *id < 1 || !kit::OwnsStorageQuiet(r, *id)) {
    kit::WriteErrorText(w, 404, "not found");
    return std::nullopt;
  }
  auto st = store_->GetStorage(r.Context(), *id);
  if (!st) {
    kit::WriteErrorText(w, 404, "not found");
    return std::nullopt;
  }
  return *st;
}

base::Result<std::vector<model::APIToken>> StorageWatch::keysOf(const base::Context& ctx, int64_t storage_id) const {
  std::vector<model::APIToken> out;
  for (auto& t : TRY(store_->ListAPITokens(ctx)))
    if (t.Source == kWatchSource && t.WatchStorage() == storage_id) out.push_back(std::move(t));
  return out;
}

nlohmann::ordered_json StorageWatch::keyView(const base::Context& ctx, const model::APIToken& t) const {
  nlohmann::ordered_json j = {{"id", t.ID}, {"name", t.Label}, {"created_at", base::FormatRFC3339(t.CreatedAt)}};
  if (t.LastUsedAt) j["last_used_at"] = base::FormatRFC3339(*t.LastUsedAt);
  if (auto maker = store_->GetUser(ctx, t.UserID)) j["created_by"] = maker->Label();
  if (auto agent = agents_.Get(t.ID)) {
    nlohmann::json a = *agent;
    j["agent"] = a;
  }
  return j;
}

bool StorageWatch::ownerMayReport(http::ResponseWriter& w, const http::Request& r, const model::APIToken& key,
                                  int64_t storage_id, std::string& storage_name) const {
  const base::Context& ctx = r.Context();
  auto owner = store_->GetUser(ctx, key.UserID);
  if (!owner) {
    if (db::IsNotFound(owner.error())) refuse(w, r, 401, "watch_key_unknown");
    else internalError(w, r);
    return false;
  }
  if (auth::RefuseBlockedAccount(w, r, store_.get(), &*owner)) return false;
  if (owner->Role != "admin") {
    refuse(w, r, 403, "watch_owner_not_admin");
    return false;
  }
  if (!db::AccountReaches(ctx, *store_, &*owner, storage_id)) {
    refuse(w, r, 410, "watch_storage_gone");
    return false;
  }
  auto st = store_->GetStorage(ctx, storage_id);
  if (!st) {
    if (db::IsNotFound(st.error())) refuse(w, r, 410, "watch_storage_gone");
    else internalError(w, r);
    return false;
  }
  // A key made before its storage was made served an earlier storage of
  // the same id.
  if (st->CreatedAt != base::Time{} && wholeSeconds(key.CreatedAt) < wholeSeconds(st->CreatedAt)) {
    refuse(w, r, 410, "watch_storage_gone");
    return false;
  }
  if (!st->Enabled) {
    refuse(w, r, 409, "watch_storage_off", {{"name", st->Name}});
    return false;
  }
  storage_name = st->Name;
  return true;
}

void StorageWatch::Events(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  if (!per_address_.allow(clientip::Of(r))) return rateLimited(w, r);
  auto id = kit::PathInt(r, "id");
  if (!id || *id < 1) return refuse(w, r, 404, "watch_storage_gone");
  std::string key = auth::apitoken::ExtractToken(r);
  if (key.empty()) return refuse(w, r, 401, "watch_key_missing");
  if (key.size() < 4 || !key.starts_with(kWatchKeyPrefix)) return refuse(w, r, 401, "watch_key_unknown");
  auto found = store_->GetAPITokenByHash(ctx, auth::apitoken::HashWatchKey(key));
  if (!found) {
    if (db::IsNotFound(found.error())) return refuse(w, r, 401, "watch_key_unknown");
    return internalError(w, r);
  }
  const model::APIToken& token = *found;
  if (token.Source != kWatchSource || (token.ExpiresAt && *token.ExpiresAt <= base::Now()))
    return refuse(w, r, 401, "watch_key_unknown");
  if (auto serves = token.WatchStorage(); serves != *id)
    return refuse(w, r, 403, "watch_key_other_storage", {{"storage", std::to_string(serves.value_or(0))}});
  if (!per_key_.allowN("watch-key:" + std::to_string(token.ID), 1)) return rateLimited(w, r);
  std::string storage_name;
  if (!ownerMayReport(w, r, token, *id, storage_name)) return;

  auto body = http::ReadBody(r, kWatchReportMax);
  if (!body) {
    if (base::Is(body.error(), http::kErrBodyTooLarge)) return refuse(w, r, 413, "watch_report_too_large", {{"max_kb", "1024"}});
    return refuse(w, r, 400, "watch_report_invalid", {{"reason", "the body is not a JSON report"}});
  }
  watchproto::Report report;
  auto parsed = nlohmann::json::parse(*body, nullptr, false);
  bool decoded = parsed.is_object();
  if (decoded) {
    try {
      report = parsed.get<watchproto::Report>();
    } catch (const nlohmann::json::exception&) {
      decoded = false;
    }
  }
  if (!decoded) return refuse(w, r, 400, "watch_report_invalid", {{"reason", "the body is not a JSON report"}});
  if (auto st = report.Validate(); !st) return refuse(w, r, 400, "watch_report_invalid", {{"reason", st.error().message()}});

  int64_t ignored = 0;
  report.Folders = inScope(report.Folders, ignored);
  report.Subtrees = inScope(report.Subtrees, ignored);
  auth::TouchAPIToken(ctx, *store_, token.ID);
  if (report.Resync) report.Subtrees.insert(report.Subtrees.begin(), "/");
  watchproto::Answer answer;
  answer.Seq = report.Seq;
  answer.Ignored = ignored;
  answer.Resync = report.Resync;
  answer.Storage = storage_name;
  answer.Instance = instance_;
  if (!agents_.Note(token.ID, report)) {
    inbox_.Add(*id, report.Folders, report.Subtrees);
    answer.Queued = static_cast<int64_t>(report.Folders.size() + report.Subtrees.size());
  }
  nlohmann::json out = answer;
  kit::WriteJSON(w, 202, out);
}

void StorageWatch::Status(http::ResponseWriter& w, http::Request& r) {
  auto st = storageFor(w, r);
  if (!st) return;
  const base::Context& ctx = r.Context();
  auto keys = keysOf(ctx, st->ID);
  if (!keys) return internalError(w, r);
  nlohmann::ordered_json views = nlohmann::ordered_json::array();
  for (const auto& k : *keys) views.push_back(keyView(ctx, k));
  std::string server = serverFor(r);
  kit::WriteJSON(w, 200,
                 nlohmann::ordered_json{{"storage_id", st->ID},
                                        {"storage", st->Name},
                                        {"server", watchServerAddress(server)},
                                        {"release", kWatchRelease},
                                        {"keys", views},
                                        {"max_keys", kWatchMaxKeys},
                                        {"setup", watchSetupFor(server, st->ID, "")},
                                        {"supported", watchSupported(st->Driver)}});
}

void StorageWatch::CreateKey(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  const model::User* user = auth::UserFrom(ctx);
  if (!user) return refuse(w, r, 401, "unauthorized");
  auto st = storageFor(w, r);
  if (!st) return;
  if (!watchSupported(st->Driver)) return refuse(w, r, 409, "watch_unsupported_driver", {{"driver", st->Driver}});
  std::string name;
  if (r.content_length != 0) {
    auto body = http::ReadBody(r, kWatchNameBodyMax);
    if (!body) return refuse(w, r, 400, "bad_json");
    if (!base::TrimSpace(*body).empty()) {
      auto j = nlohmann::json::parse(*body, nullptr, false);
      if (!j.is_object()) return refuse(w, r, 400, "bad_json");
      if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return refuse(w, r, 400, "bad_json");
        name = it->get<std::string>();
      }
    }
  }
  name = std::string(base::TrimSpace(name));
  if (name.empty()) name = "tavmo-watch";
  if (characters(name) > kWatchKeyNameMax)
    return refuse(w, r, 400, "watch_key_name_too_long", {{"max", std::to_string(kWatchKeyNameMax)}});
  auto keys = keysOf(ctx, st->ID);
  if (!keys) return internalError(w, r);
  if (static_cast<int>(keys->size()) >= kWatchMaxKeys)
    return refuse(w, r, 409, "watch_keys_full", {{"max", std::to_string(kWatchMaxKeys)}});
  auto random = crypto::RandomToken(32);
  if (!random) return internalError(w, r);
  std::string key = std::string(kWatchKeyPrefix) + *random;
  model::APIToken t;
  t.UserID = user->ID;
  t.Label = name;
  t.TokenHash = auth::apitoken::HashWatchKey(key);
  t.Scopes = "watch:" + std::to_string(st->ID);
  t.Kind = "app";
  t.Source = std::string(kWatchSource);
  auto made = store_->CreateAPIToken(ctx, t);
  if (!made) return internalError(w, r);
  audit::SetAuditTarget(ctx, std::to_string(st->ID), st->Name);
  kit::WriteJSON(w, 201,
                 nlohmann::ordered_json{{"key", key}, {"row", keyView(ctx, *made)}, {"setup", watchSetupFor(serverFor(r), st->ID, key)}});
}

void StorageWatch::DeleteKey(http::ResponseWriter& w, http::Request& r) {
  auto st = storageFor(w, r);
  if (!st) return;
  const base::Context& ctx = r.Context();
  auto kid = kit::PathInt(r, "key");
  if (!kid || *kid < 1) return refuse(w, r, 404, "watch_key_not_found");
  auto t = store_->GetAPITokenByID(ctx, *kid);
  if (!t) {
    if (db::IsNotFound(t.error())) return refuse(w, r, 404, "watch_key_not_found");
    return internalError(w, r);
  }
  if (t->Source != kWatchSource || t->WatchStorage() != st->ID) return refuse(w, r, 404, "watch_key_not_found");
  if (!store_->DeleteAPIToken(ctx, t->ID)) return internalError(w, r);
  agents_.Forget(t->ID);
  audit::SetAuditTarget(ctx, std::to_string(st->ID), st->Name);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void RegisterStorageWatch(routes::HandlerSet& set, std::shared_ptr<StorageWatch> h) {
  set.Set("StorageWatch.Events", [h](http::ResponseWriter& w, http::Request& r) { h->Events(w, r); });
  set.Set("StorageWatch.Status", [h](http::ResponseWriter& w, http::Request& r) { h->Status(w, r); });
  set.Set("StorageWatch.CreateKey", [h](http::ResponseWriter& w, http::Request& r) { h->CreateKey(w, r); });
  set.Set("StorageWatch.DeleteKey", [h](http::ResponseWriter& w, http::Request& r) { h->DeleteKey(w, r); });
}

}  // namespace tavmo::handlers::storagesadmin
