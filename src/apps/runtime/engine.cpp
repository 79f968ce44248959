// The office engine archive an app brings (engine.zip): its programs run
// on the server, so every member is read once and held to the rules
// before the archive is accepted; nothing of it is unpacked.
#include <sys/mman.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>
#include <string>

#include <fmt/format.h>

#include "apps/runtime/office.h"
#include "apps/runtime/registry.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "content/appmanifest/permissions.h"
#include "content/zipstream/zipread.h"
#include "lib/crypto/hash.h"

namespace tavmo::runtime {

namespace {

constexpr uint64_t kEngineMiB = uint64_t{1} << 20;

std::string cutName(std::string_view s) { return base::ClipText(s, 120); }

base::Error engineRefusal(std::string code, std::string message) {
  return InstallError::Of(std::move(code), std::move(message)).Err();
}

std::string engineFirst12(std::string_view digest) { return std::string(digest.substr(0, 12)) + "…"; }

}  // namespace

base::Status CheckEngineZip(std::string_view bytes) {
  base::OwnedFd fd(::memfd_create("engine.zip", MFD_CLOEXEC));
  if (!fd.ok()) return base::Fail(base::ErrnoError("memfd_create", "engine.zip", errno));
  TRY(base::WriteAllAt(fd.get(), bytes, 0, "engine.zip"));
  auto archive = zipstream::Archive::FromFD(fd.release(), "engine.zip");
  if (!archive) return base::Fail(base::Wrap(archive.error(), "the office engine is not a zip"));
  std::set<std::string, std::less<>> seen;
  uint64_t total = 0;
  const auto& entries = (*archive)->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const zipstream::Entry& e = entries[i];
    const std::string name = cutName(e.Name);
    if (e.IsLink()) return base::Fail("the office engine holds a link (" + name + ")");
    if (e.IsDir() || e.unixType() == 0040000 || (e.External & 0x10) != 0) continue;
    if (e.Special()) return base::Fail("the office engine holds " + name + ", which is not a file");
    if (!appmanifest::UIPathOK(e.Name)) {
      return base::Fail("the office engine holds " + base::Quote(name) +
                        ": a name must be a relative path with forward slashes");
    }
    if (!seen.insert(base::ToLower(e.Name)).second) {
      return base::Fail("the office engine holds " + name +
                        " twice (names that differ only in case are one file on some systems)");
    }
    if (e.Method != 0 && e.Method != 8) {
      return base::Fail(
          base::Errorf("the office engine's {} is compressed with method {}; use stored or deflate", name, e.Method));
    }
    if (e.Size > kEngineMaxEntryBytes) {
      return base::Fail(base::Errorf("the office engine's {} is over {} MiB", name, kEngineMaxEntryBytes / kEngineMiB));
    }
    total += e.Size;
    if (total > kEngineMaxUnpackedBytes) {
      return base::Fail(base::Errorf("the office engine unpacks to more than {} MiB", kEngineMaxUnpackedBytes / kEngineMiB));
    }
    auto r = (*archive)->Open(i);
    if (!r) return base::Fail(base::Wrap(r.error(), "the office engine's " + name));
    // The first four bytes are kept; the rest is counted and dropped.
    char head[4];
    size_t headLen = 0;
    uint64_t read = 0;
    bool damaged = false;
    char buf[64 * 1024];
    while (read <= e.Size) {
      auto n = (**r).Read(buf, sizeof buf);
      if (!n) {
        damaged = true;
        break;
      }
      if (*n == 0) break;
      for (size_t k = 0; k < *n && headLen < sizeof head; ++k) head[headLen++] = buf[k];
      read += *n;
    }
    if (damaged || read != e.Size) {
      return base::Fail("the office engine's " + name + " does not read back as its header says (a damaged zip)");
    }
    if (e.Name.size() >= 5 && base::ToLower(e.Name).ends_with(".wasm") &&
        (headLen < 4 || std::string_view(head, 4) != std::string_view("\0asm", 4))) {
      return base::Fail("the office engine's " + name + " is not WebAssembly");
    }
  }
  for (std::string_view required : {"x2t-server.wasm", "layout-host.wasm", "layout/worker.js"}) {
    if (!seen.contains(required)) return base::Fail("the office engine has no " + std::string(required));
  }
  return {};
}

base::Status WriteEngine(const std::string& folder, const StagedEngine* engine) {
  if (engine == nullptr) return {};
  if (auto st = WritePrivateFile((std::filesystem::path(folder) / "engine.zip").string(), engine->Zip); !st) {
    return base::Fail(base::Wrap(st.error(), "app-plugins: write office engine"));
  }
  return {};
}

base::Result<StagedEngine> Registry::stageEngine(const appmanifest::Manifest& m, const InstallInput& in,
                                                 const StagedUI* ui) const {
  if (!in.Engine) {
    return base::Fail(engineRefusal("manifest_invalid",
                                    "the manifest brings an office engine (engines.office) - supply engine.zip: the "
                                    "multipart part `engine`, or engines.office.url for an install from GitHub or an "
                                    "address"));
  }
  base::LimitReader capped(*in.Engine, kEngineMaxZipBytes + 1);
  auto bytes = base::ReadAll(capped);
  if (!bytes) return base::Fail(engineRefusal("fetch_failed", "read the office engine: " + bytes.error().message()));
  if (static_cast<int64_t>(bytes->size()) > kEngineMaxZipBytes) {
    return base::Fail(engineRefusal("too_large", fmt::format("the office engine is larger than {} MiB",
                                                             kEngineMaxZipBytes / static_cast<int64_t>(kEngineMiB))));
  }
  StagedEngine e;
  e.Zip = std::move(*bytes);
  e.Sum = crypto::Sha256Hex(e.Zip);
  const std::string pin = base::ToLower(base::TrimSpace(m.Engines->Office->SHA256));
  if (e.Sum != pin) {
    return base::Fail(engineRefusal("sha256_mismatch", "office engine sha256 " + engineFirst12(e.Sum) +
                                                           " does not match the manifest's " + engineFirst12(pin)));
  }
  if (auto st = CheckEngineZip(e.Zip); !st) return base::Fail(engineRefusal("manifest_invalid", st.error().message()));
  if (ui != nullptr && !ui->Pinned) {
    const std::string editor = appmanifest::EngineEditorDir(&*m.Engines->Office);
    for (std::string_view sub : {"sdkjs/", "fonts/"}) {
      const std::string prefix = editor + "/" + std::string(sub);
      bool found = false;
      for (const auto& [path, entry] : ui->Idx.Files) found = found || path.starts_with(prefix);
      if (!found) {
        return base::Fail(engineRefusal("manifest_invalid", "the office engine reads " + editor + "/" +
                                                                std::string(sub.substr(0, sub.size() - 1)) +
                                                                " from the interface bundle, which holds no such directory"));
      }
    }
  }
  return e;
}

base::Result<std::shared_ptr<base::Reader>> FetchEngine(const base::Context& ctx, const appmanifest::Manifest& m,
                                                        const std::function<std::string(std::string_view)>& resolve,
                                                        bool review, const Download& download) {
  if (!m.Engines || !m.Engines->Office) return std::shared_ptr<base::Reader>();
  const std::string url(base::TrimSpace(m.Engines->Office->URL));
  if (url.empty()) {
    return base::Fail(engineRefusal("manifest_invalid",
                                    "the manifest has no engines.office.url; an install from a repository or an "
                                    "address needs the office engine's address"));
  }
  if (review) return std::shared_ptr<base::Reader>();
  const std::string address = resolve ? resolve(url) : url;
  auto body = download(ctx, address, kEngineMaxZipBytes);
  if (!body) {
    InstallError e = FetchFailure(body.error(), "module_not_found", address);
    e.Message = "office engine: " + body.error().message();
    return base::Fail(e.Err());
  }
  return std::shared_ptr<base::Reader>(std::make_shared<base::StringReader>(std::move(*body)));
}

base::Status Registry::checkInstalledEngine(const Installed& app) const {
  if (!app.Manifest.Engines || !app.Manifest.Engines->Office) return {};
  const std::string path = (std::filesystem::path(opts_.Dir) / app.Row.Name / "engine.zip").string();
  std::ifstream file(path, std::ios::binary);
  if (!file) return base::Fail(base::Wrap(base::ErrnoError("open", path, errno), "office engine"));
  crypto::Hasher h = crypto::Hasher::Sha256();
  std::vector<char> buf(1 << 16);
  while (file) {
    file.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (file.gcount() > 0) (void)h.Write(std::string_view(buf.data(), static_cast<size_t>(file.gcount())));
  }
  if (file.bad()) return base::Fail(base::Error("office engine: read " + path + " failed"));
  const std::string sum = base::HexEncode(h.Sum());
  const std::string pin = base::ToLower(base::TrimSpace(app.Manifest.Engines->Office->SHA256));
  if (sum != pin) {
    return base::Fail(base::Error("office engine sha256 " + engineFirst12(sum) + " does not match the installed " + engineFirst12(pin)));
  }
  return {};
}

}  // namespace tavmo::runtime

namespace tavmo::runtime {

std::vector<OfficeEnginePackage> Registry::OfficeEngines() const {
  std::vector<OfficeEnginePackage> out;
  for (const InstalledPtr& app : All()) {
    if (!app->Manifest.Engines || !app->Manifest.Engines->Office) continue;
    model::AppPlugin row;
    {
      std::shared_lock lock(app->mu_);
      row = app->Row;
    }
    if (!row.Enabled || app->State().Word != kStateRunning) continue;
    const pluginwire::OfficeEngineSpec& office = *app->Manifest.Engines->Office;
    const std::filesystem::path dir = std::filesystem::path(opts_.Dir) / row.Name;
    out.push_back(OfficeEnginePackage{row.Name, row.Version, app->Manifest.Label, (dir / "engine.zip").string(),
                                      base::ToLower(base::TrimSpace(office.SHA256)), (dir / "ui.zip").string(),
                                      base::ToLower(row.UISHA256), appmanifest::EngineEditorDir(&office)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.App < b.App; });
  return out;
}

std::vector<assoc::AppHandler> Registry::EngineHandlers() const {
  std::vector<assoc::AppHandler> out;
  for (OfficeEnginePackage& p : OfficeEngines()) {
    assoc::AppHandler h;
    h.ID = "app:" + p.App;
    h.App = p.App;
    h.Version = p.Version;
    h.Label = std::move(p.Label);
    h.Ext = {std::string(assoc::kOffice)};
    out.push_back(std::move(h));
  }
  return out;
}

void Registry::SetEngineHost(std::shared_ptr<EngineHost> host) {
  {
    std::unique_lock lock(mu_);
    engineHost_ = std::move(host);
  }
  enginesChanged();
}

void Registry::enginesChanged() const {
  std::shared_ptr<EngineHost> host;
  {
    std::shared_lock lock(mu_);
    host = engineHost_;
  }
  if (host) host->EnginesChanged();
}

void Registry::releaseEngine(std::string_view name) const {
  std::shared_ptr<EngineHost> host;
  {
    std::shared_lock lock(mu_);
    host = engineHost_;
  }
  if (host) host->ReleaseEngine(name);
}

}  // namespace tavmo::runtime
