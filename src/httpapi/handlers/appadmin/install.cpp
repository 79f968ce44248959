// Installing and upgrading apps: the request reader (an upload, or a JSON
// body naming where the app's files are fetched from), the install and
// upgrade routes with their dry-run reviews, and the file-type steps (the
// kinds a review shows, what an installed app handles, and applying the
// administrator's choices).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/runtime/refusal.h"
#include "base/io.h"
#include "base/strings.h"
#include "content/appmanifest/manifest.h"
#include "content/assoc/service.h"
#include "httpapi/handlers/appadmin/admin.h"
#include "httpapi/handlers/appadmin/words.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "lib/http/multipart.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::appadmin {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr int64_t kMiB = int64_t{1} << 20;
// How much of an upload's files is held in memory; the rest waits in
// unlinked temporary files.
constexpr int64_t kFormMemory = 32 * kMiB;
constexpr int64_t kManifestMax = 16 * kMiB;
constexpr int64_t kEngineMax = 256 * kMiB;
constexpr int64_t kJSONBodyMax = kMiB;
// A form value (grant, associations, signature).
constexpr int64_t kFormValueMax = kMiB;

// A reader over an unlinked temporary file; the file goes with it.
class spoolReader final : public base::Reader {
 public:
  explicit spoolReader(std::unique_ptr<base::File> f) : f_(std::move(f)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }

 private:
  std::unique_ptr<base::File> f_;
};

// One uploaded file: held in memory while the form's memory lasts, else
// written to a temporary file that is unlinked at once, so that nothing
// of it stays behind however the request ends.
struct heldFile {
  std::string mem;
  std::unique_ptr<base::File> disk;
  int64_t size = 0;

  std::shared_ptr<base::Reader> reader() {
    if (!disk) return std::make_shared<base::StringReader>(std::move(mem));
    if (auto at = disk->Seek(0, base::Whence::kStart); !at) return nullptr;
    return std::make_shared<spoolReader>(std::move(disk));
  }
};

base::Result<std::unique_ptr<base::File>> tempFile(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string tmpl = (std::filesystem::path(dir) / "app-upload-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Fail(base::ErrnoError("create", tmpl, errno));
  ::unlink(tmpl.c_str());
  return base::File::FromFD(fd, tmpl);
}

// Reads a part into f, at most cap bytes (the rest is read past); the
// form's memory budget is shared by all parts.
base::Status hold(const base::Context& ctx, http::Part& p, heldFile& f, int64_t cap, int64_t& memoryLeft,
                  const std::string& tmp) {
  char buf[64 * 1024];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return {};
    if (ctx.Done()) return ctx.Err();
    std::string_view chunk(buf, *n);
    if (f.size >= cap) continue;
    if (static_cast<int64_t>(chunk.size()) > cap - f.size) chunk = chunk.substr(0, cap - f.size);
    if (!f.disk && static_cast<int64_t>(f.mem.size() + chunk.size()) > memoryLeft) {
      f.disk = TRY(tempFile(tmp));
      if (auto st = f.disk->Write(f.mem); !st) return st;
      memoryLeft += static_cast<int64_t>(f.mem.size());
      std::string().swap(f.mem);
    }
    if (f.disk) {
      if (auto st = f.disk->Write(chunk); !st) return st;
    } else {
      f.mem.append(chunk);
      memoryLeft -= static_cast<int64_t>(chunk.size());
    }
    f.size += static_cast<int64_t>(chunk.size());
  }
}

// A form value, blanks kept; more than the cap is refused.
base::Result<std::string> value(http::Part& p) {
  base::LimitReader capped(p, kFormValueMax + 1);
  std::string v = TRY(base::ReadAll(capped));
  if (static_cast<int64_t>(v.size()) > kFormValueMax) {
    return base::Fail(base::Error("form value " + p.FormName() + " is larger than 1 MiB"));
  }
  return v;
}

void badJSON(http::ResponseWriter& w, const http::Request& r, std::string_view field) {
  kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json", {}, {"field", std::string(field)});
}

// A list of placements; none when it is not one.
std::optional<std::vector<assoc::Placement>> placementsOf(const ordered& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<assoc::Placement> out;
  try {
    for (const ordered& p : v) out.push_back(p.get<assoc::Placement>());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::string>> stringsOf(const ordered& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const ordered& s : v) {
    if (!s.is_string()) return std::nullopt;
    out.push_back(s.get<std::string>());
  }
  return out;
}

std::string textOf(const ordered& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<InstallRequest> AppPluginsAdmin::readInstall(http::ResponseWriter& w, http::Request& r,
                                                           int64_t upgrade) const {
  InstallRequest req;
  runtime::InstallInput& in = req.Input;
  const bool dry = isDryRun(r);
  const std::string lang = kit::RequestLang(r);
  const base::Context& ctx = r.Context();

  if (base::ToLower(r.header.Get("Content-Type")).starts_with("multipart/form-data")) {
    auto boundary = http::MultipartBoundary(r.header.Get("Content-Type"));
    if (!boundary) {
      kit::WriteErrorSaid(w, r, 400, "bad_multipart", "bad_multipart", {}, {"detail", boundary.error().message()});
      return std::nullopt;
    }
    const int64_t wasmCap = Registry->Options().MaxWasmBytes + 1;
    const int64_t uiCap = Registry->MaxUIBytes() + 1;
    int64_t memoryLeft = kFormMemory;
    std::optional<heldFile> manifest, wasm, ui, engine;
    std::string grant, associations;
    http::MultipartReader mr(r.Body(), *boundary);
    for (;;) {
      auto next = mr.NextPart();
      if (!next) {
        kit::WriteErrorSaid(w, r, 400, "bad_multipart", "bad_multipart", {}, {"detail", next.error().message()});
        return std::nullopt;
      }
      if (*next == nullptr) break;
      http::Part& p = **next;
      const std::string field = p.FormName();
      std::optional<heldFile>* file = nullptr;
      int64_t cap = 0;
      std::string_view key, message;
      if (field == "manifest") {
        file = &manifest, cap = kManifestMax + 1, key = "manifest_unreadable", message = "manifest unreadable";
      } else if (field == "wasm") {
        file = &wasm, cap = wasmCap, key = "module_unreadable", message = "wasm unreadable";
      } else if (field == "ui") {
        file = &ui, cap = uiCap, key = "ui_unreadable", message = "ui bundle unreadable";
      } else if (field == "engine") {
        file = &engine, cap = kEngineMax + 1, key = "engine_unreadable", message = "office engine unreadable";
      }
      if (file != nullptr) {
        file->emplace();
        if (auto st = hold(ctx, p, **file, cap, memoryLeft, TmpDir); !st) {
          writeInstallRefusal(w, r, 400, "manifest_invalid", key, std::string(message) + ": " + st.error().message(), {});
          return std::nullopt;
        }
        continue;
      }
      if (field == "grant" || field == "associations" || field == "signature") {
        auto v = value(p);
        if (!v) {
          kit::WriteErrorSaid(w, r, 400, "bad_multipart", "bad_multipart", {}, {"detail", v.error().message()});
          return std::nullopt;
        }
        (field == "grant" ? grant : field == "associations" ? associations : in.Signature) = std::move(*v);
        continue;
      }
      base::DiscardWriter sink;
      if (auto n = base::Copy(ctx, sink, p); !n) {
        kit::WriteErrorSaid(w, r, 400, "bad_multipart", "bad_multipart", {}, {"detail", n.error().message()});
        return std::nullopt;
      }
    }
    if (!manifest) {
      writeInstallRefusal(w, r, 400, "manifest_invalid", "manifest_missing", "manifest file is required", {});
      return std::nullopt;
    }
    if (manifest->size > kManifestMax) {
      writeInstallRefusal(w, r, 413, "too_large", "manifest_too_large", "the manifest is larger than 16 MiB",
                          {{"max", "16 MiB"}});
      return std::nullopt;
    }
    in.Manifest = std::move(manifest->mem);
    if (wasm) in.Wasm = wasm->reader();
    if (ui) in.UI = ui->reader();
    if (engine) in.Engine = engine->reader();
    if (std::string g(base::TrimSpace(grant)); !g.empty()) {
      ordered doc = ordered::parse(g, nullptr, false);
      auto perms = doc.is_object() && doc.contains("permissions") ? stringsOf(doc["permissions"]) : std::nullopt;
      if (!perms) {
        badJSON(w, r, "grant");
        return std::nullopt;
      }
      in.Granted = std::move(*perms);
    }
    if (std::string a(base::TrimSpace(associations)); !a.empty()) {
      auto placements = placementsOf(ordered::parse(a, nullptr, false));
      if (!placements) {
        badJSON(w, r, "associations");
        return std::nullopt;
      }
      req.Placements = std::move(*placements);
    }
    in.Source = "upload";
  } else {
    base::LimitReader capped(r.Body(), kJSONBodyMax);
    auto text = base::ReadAll(capped);
    if (!text) {
      kit::WriteErrorSaid(w, r, 400, "bad_body", "bad_body", {}, {"detail", text.error().message()});
      return std::nullopt;
    }
    ordered body = ordered::parse(*text, nullptr, false);
    if (!body.is_object()) {
      kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
      return std::nullopt;
    }
    std::vector<std::string> granted;
    if (auto it = body.find("permissions"); it != body.end() && !it->is_null()) {
      auto perms = stringsOf(*it);
      if (!perms) {
        badJSON(w, r, "permissions");
        return std::nullopt;
      }
      granted = std::move(*perms);
    }
    if (auto it = body.find("associations"); it != body.end() && !it->is_null()) {
      auto placements = placementsOf(*it);
      if (!placements) {
        badJSON(w, r, "associations");
        return std::nullopt;
      }
      req.Placements = std::move(*placements);
    }
    auto fromSource = body.find("from_source");
    const bool newest = fromSource != body.end() && fromSource->is_boolean() && fromSource->get<bool>();
    const std::string repo(base::TrimSpace(textOf(body, "github_repo")));
    const std::string url(base::TrimSpace(textOf(body, "url")));
    const std::string manifestURL(base::TrimSpace(textOf(body, "manifest_url")));
    if (newest && upgrade == 0) {
      writeInstallRefusal(w, r, 400, "manifest_invalid", "from_source_install",
                          "from_source upgrades an installed app; an install names its source", {});
      return std::nullopt;
    }
    if (!newest && repo.empty() && url.empty() && manifestURL.empty()) {
      writeInstallRefusal(w, r, 400, "manifest_invalid", "source_missing",
                          "give github_repo, or url + manifest_url, or a multipart upload", {});
      return std::nullopt;
    }
    if (!Fetch) {
      const char* what = newest          ? "upgrading an app from its source"
                         : !repo.empty() ? "installing apps from a repository"
                                         : "installing apps from addresses";
      kit::WriteError(w, r, 501, "not_implemented", {{"action", what}});
      return std::nullopt;
    }
    base::Result<runtime::InstallInput> fetched =
        newest          ? Fetch->FetchNewer(base::WithoutCancel(ctx), upgrade, dry)
        : !repo.empty() ? Fetch->FetchGitHub(ctx, textOf(body, "github_repo"), textOf(body, "ref"), "", dry)
                        : Fetch->FetchURL(ctx, textOf(body, "url"), textOf(body, "manifest_url"),
                                          textOf(body, "sha256"), textOf(body, "signature"), dry);
    if (!fetched) {
      fail(w, r, fetched.error());
      return std::nullopt;
    }
    in = std::move(*fetched);
    in.Granted = std::move(granted);
  }
  in.DryRun = dry;
  in.Lang = lang;
  in.ActorID = actorIDOf(r);
  return req;
}

std::set<std::string> AppPluginsAdmin::handledBy(const runtime::Installed* app) {
  if (app == nullptr) return {};
  runtime::ManifestHandlerLists h = runtime::ManifestHandlers(app->Manifest);
  return assoc::HandledKinds(h.Open, h.Thumbnail);
}

void AppPluginsAdmin::fileTypesOf(const http::Request& r, ordered& review, const appmanifest::Manifest* m,
                                  const runtime::Installed* installed) const {
  if (!Assoc || m == nullptr) return;
  runtime::ManifestHandlerLists h = runtime::ManifestHandlers(*m);
  if (h.Open.empty() && h.Thumbnail.empty()) return;
  std::vector<assoc::InstallKind> kinds = Assoc->InstallKinds(r.Context(), h.Open, h.Thumbnail);
  if (installed != nullptr) {
    const std::set<std::string> had = handledBy(installed);
    std::erase_if(kinds, [&had](const assoc::InstallKind& k) { return had.contains(assoc::HandledKey(k.Capability, k.Ext)); });
  }
  if (kinds.empty()) return;
  review["file_types"] = ordered::array();
  for (const assoc::InstallKind& k : kinds) review["file_types"].push_back(ordered(k));
}

std::vector<std::string> AppPluginsAdmin::place(const http::Request& r, std::string_view app,
                                                const std::vector<assoc::Placement>& placements,
                                                const std::set<std::string>* added) const {
  if (!Assoc || placements.empty()) return {};
  const base::Context& ctx = r.Context();
  if (audit::DetailFrom(ctx) != nullptr) {
    json list = json::array();
    for (const assoc::Placement& p : placements) list.push_back(json::parse(ordered(p).dump()));
    audit::AddAuditDetail(ctx, "file_types", std::move(list));
  }
  std::vector<assoc::PlaceFailure> failed =
      Assoc->PlaceForAppFailures(base::WithoutCancel(ctx), app, placements, added, actorIDOf(r));
  return placeFailuresSaid(kit::RequestLang(r), failed);
}

namespace {

// Every key of the worded status, and the placements that did not apply.
ordered installedBody(const http::Request& r, const runtime::Status& s, const std::vector<std::string>& failures) {
  ordered out = runtime::ToJSON(sayStatusFor(r, s));
  if (!failures.empty()) out["association_errors"] = failures;
  return out;
}

// The review's manifest, parsed again for its file types.
std::optional<appmanifest::Manifest> reviewed(const runtime::InstallInput& in) {
  auto m = appmanifest::ParseManifest(in.Manifest);
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace

void AppPluginsAdmin::Install(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  const bool dry = isDryRun(r);
  if (!dry && !requireSession(w, r, "installing an app")) return;
  auto req = readInstall(w, r, 0);
  if (!req) return;
  const base::Context& ctx = r.Context();
  if (dry) {
    auto review = Registry->Review(ctx, req->Input);
    if (!review) return fail(w, r, review.error());
    ordered out = runtime::ToJSON(*review);
    auto m = reviewed(req->Input);
    fileTypesOf(r, out, m ? &*m : nullptr, nullptr);
    kit::WriteJSON(w, 200, out);
    return;
  }
  auto st = Registry->Install(base::WithoutCancel(ctx), req->Input);
  if (!st) return fail(w, r, st.error());
  std::vector<std::string> failures = place(r, st->Name, req->Placements, nullptr);
  kit::WriteJSON(w, 201, installedBody(r, *st, failures));
}

void AppPluginsAdmin::Upgrade(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  const bool dry = isDryRun(r);
  if (!dry && !requireSession(w, r, "upgrading an app")) return;
  auto app = plugin(w, r);
  if (!app) return;
  const int64_t id = (*app)->Row.ID;
  auto req = readInstall(w, r, id);
  if (!req) return;
  const std::set<std::string> before = handledBy(app->get());
  const base::Context& ctx = r.Context();
  if (dry) {
    auto review = Registry->ReviewUpgrade(ctx, id, req->Input);
    if (!review) return fail(w, r, review.error());
    ordered out = runtime::ToJSON(*review);
    auto m = reviewed(req->Input);
    fileTypesOf(r, out, m ? &*m : nullptr, app->get());
    kit::WriteJSON(w, 200, out);
    return;
  }
  auto st = Registry->Upgrade(base::WithoutCancel(ctx), id, req->Input);
  if (!st) return fail(w, r, st.error());
  std::set<std::string> added;
  if (!req->Placements.empty()) {
    if (auto now = Registry->ByID(id)) {
      for (const std::string& k : handledBy(now->get()))
        if (!before.contains(k)) added.insert(k);
    }
  }
  std::vector<std::string> failures = place(r, st->Name, req->Placements, &added);
  kit::WriteJSON(w, 200, installedBody(r, *st, failures));
}

}  // namespace tavmo::handlers::appadmin
