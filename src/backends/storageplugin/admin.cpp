// Storage plug-ins brought in from an address or registered as remote
// services, and the administration of installed ones: list, read, enable,
// restart and remove.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "backends/storageplugin/manager.h"
#include "backends/storageplugin/manager_impl.h"
#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/not_found.h"

namespace tavmo::storageplugin {

namespace {

namespace fs = std::filesystem;


bool hexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The last element of the path of address ("" when it ends in a slash).
std::string lastPathElement(std::string_view address) {
  auto u = base::ParseURL(address);
  std::string path = u ? u->path : std::string();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- installs from an address, remote plug-ins ----

base::Result<Status> Manager::InstallFromURL(const base::Context& ctx, std::string_view name, std::string_view address,
                                             std::string_view sha256, std::string_view signature) {
  return installFromURL(ctx, name, address, sha256, signature, "", "");
}

base::Result<Status> Manager::InstallFromURLVersion(const base::Context& ctx, std::string_view name,
                                                    std::string_view address, std::string_view sha256,
                                                    std::string_view signature, std::string_view version) {
  return installFromURL(ctx, name, address, sha256, signature, version, "");
}

base::Result<Status> Manager::installFromURL(const base::Context& ctx, std::string_view name, std::string_view address,
                                             std::string_view sha256, std::string_view signature,
                                             std::string_view version, std::string_view origin) {
  if (!validName(name)) return base::Fail(base::Error(std::string(kNameRule)).WithSentinel(ErrBadPluginName));
  std::string pin = base::ToLower(base::TrimSpace(sha256));
  if (!hexDigest(pin)) {
    return base::Fail(Rejected(base::Error("sha256 is required (64 hex characters) when installing from a URL")));
  }
  auto resp = TRY(download(ctx, base::TrimSpace(address)));
  // The name the final hop gives it; a path ending in "/" names it "plugin".
  std::string file = lastPathElement(resp.url().empty() ? base::TrimSpace(address) : std::string_view(resp.url()));
  return install(ctx, name, file, resp.body(), signature, pin, version, origin);
}

base::Result<Status> Manager::InstallRemote(const base::Context& ctx, std::string_view name, std::string_view address,
                                            const crypto::Secret& token) {
  if (!validName(name)) return base::Fail(base::Error(std::string(kNameRule)).WithSentinel(ErrBadPluginName));
  if (auto found = store_->GetPluginByName(ctx, name)) {
    return base::Fail(base::Errorf("plugin {} already exists", base::Quote(name)).WithSentinel(ErrAlreadyExists));
  }
  TRY(ParseAddress(address));
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    return base::Fail(Rejected(base::Error("a remote plugin address must be an http(s):// URL")));
  }
  TRY(checkRemoteAddress(ctx, address));
  if (base::TrimSpace(token.view()).empty()) {
    return base::Fail(Rejected(base::Error("a remote plugin needs the bearer token it expects")));
  }
  if (!box_.Enabled()) {
    return base::Fail(base::Error(
        "TAVMO_SECRET_KEY is not set: the remote plugin's token cannot be stored (tavmo does not store secrets in "
        "plaintext)"));
  }
  model::Plugin row;
  row.Name = std::string(name);
  row.Kind = "remote";
  row.Address = std::string(address);
  row.TokenSealed = TRY(box_.Seal(token.view()));
  row.Enabled = true;
  const uint64_t from = rowWrites();
  auto created = TRY(store_->CreatePlugin(ctx, row));
  auto e = ensureEntry(created, from);
  start(e);
  return statusOf(ctx, e);
}

// ---- administration ----

base::Result<std::vector<Status>> Manager::List(const base::Context& ctx) {
  const uint64_t from = rowWrites();
  auto rows = TRY(store_->ListPlugins(ctx));
  std::vector<Status> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(statusOf(ctx, ensureEntry(row, from)));
  std::sort(out.begin(), out.end(), [](const Status& a, const Status& b) { return a.Plugin.Name < b.Plugin.Name; });
  return out;
}

base::Result<Status> Manager::Get(const base::Context& ctx, int64_t id) {
  auto e = TRY(entryFor(ctx, id));
  return statusOf(ctx, e);
}

base::Result<std::optional<Status>> Manager::ByName(const base::Context& ctx, std::string_view name) {
  auto row = store_->GetPluginByName(ctx, name);
  if (!row) return std::optional<Status>();
  auto e = TRY(entryFor(ctx, row->ID));
  return std::optional<Status>(statusOf(ctx, e));
}

base::Result<Status> Manager::SetEnabled(const base::Context& ctx, int64_t id, bool enabled) {
  auto e = TRY(entryFor(ctx, id));
  {
    // The row changes only once the catalogue took it.
    std::lock_guard turn(e->writes);
    model::Plugin row;
    {
      std::lock_guard lock(e->mu);
      row = e->row;
    }
    if (row.Enabled != enabled) {
      row.Enabled = enabled;
      TRY(store_->UpdatePlugin(ctx, row));
      noteWritten(e);
      std::lock_guard lock(e->mu);
      e->row.Enabled = enabled;
    }
  }
  if (enabled) {
    start(e);
  } else {
    stop(e);
  }
  return statusOf(ctx, e);
}

base::Result<Status> Manager::Restart(const base::Context& ctx, int64_t id) {
  auto e = TRY(entryFor(ctx, id));
  stop(e);
  bool enabled;
  {
    std::lock_guard lock(e->mu);
    enabled = e->row.Enabled;
  }
  if (enabled) start(e);
  return statusOf(ctx, e);
}

base::Status Manager::Remove(const base::Context& ctx, int64_t id) {
  auto e = TRY(entryFor(ctx, id));
  stop(e);
  model::Plugin row;
  {
    std::lock_guard lock(e->mu);
    row = e->row;
  }
  {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  if (row.Kind == "binary" && validName(row.Name)) {
    // Only the plug-in's own folder: a link named like it goes as a link,
    // and a folder that does not resolve inside the plug-in folder stays.
    std::error_code ec;
    const fs::path folder = fs::path(dir_) / row.Name;
    auto st = fs::symlink_status(folder, ec);
    if (!ec && fs::is_symlink(st)) {
      fs::remove(folder, ec);
    } else if (!ec && fs::is_directory(st)) {
      fs::path real = fs::canonical(folder, ec);
      fs::path base = ec ? fs::path() : fs::canonical(dir_, ec);
      if (!ec && real.parent_path() == base) fs::remove_all(real, ec);
    }
  }
  return store_->DeletePlugin(ctx, id);
}

}  // namespace tavmo::storageplugin
