// The archive list endpoint and the steps every archive endpoint shares:
// the request body, local copies of archives and work folders.
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/zipstream/zipread.h"
#include "kit/diskfree/diskfree.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/random.h"
#include "lib/http/answers.h"
#include "httpapi/handlers/archive/archive.h"
#include "httpapi/handlers/archive/archives.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "httpapi/handlers/kit/zip_names.h"

namespace tavmo::handlers::archive {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kRequestBodyLimit = 4 << 20;

}  // namespace

std::optional<archiveRequest> decodeArchiveRequest(http::Request& r) {
  auto body = http::ReadBody(r, kRequestBodyLimit);
  if (!body) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  archiveRequest out;
  auto text = [&](const char* k, std::string& into) {
    if (!j.contains(k) || j[k].is_null()) return true;
    if (!j[k].is_string()) return false;
    into = j[k].get<std::string>();
    return true;
  };
  if (!text("path", out.path) || !text("dest", out.dest) || !text("password", out.password)) return std::nullopt;
  if (j.contains("storage_id") && !j["storage_id"].is_null()) {
    if (!j["storage_id"].is_number_integer()) return std::nullopt;
    out.storage_id = j["storage_id"].get<int64_t>();
  }
  if (j.contains("members") && !j["members"].is_null()) {
    if (!j["members"].is_array()) return std::nullopt;
    for (const auto& m : j["members"]) {
      if (!m.is_string()) return std::nullopt;
      out.members.push_back(m.get<std::string>());
    }
  }
  if (j.contains("files") && !j["files"].is_null()) {
    if (!j["files"].is_array()) return std::nullopt;
    for (const auto& f : j["files"]) {
      if (!f.is_object()) return std::nullopt;
      addEntry e;
      for (auto [k, into] : {std::pair{"name", &e.name}, std::pair{"source", &e.source}}) {
        if (!f.contains(k) || f[k].is_null()) continue;
        if (!f[k].is_string()) return std::nullopt;
        *into = f[k].get<std::string>();
      }
      out.files.push_back(std::move(e));
    }
  }
  out.keyless = kit::KeylessDoor(r.Context());
  return out;
}

size_t RemoveLeftoverWork(const std::string& dir) {
  if (dir.empty()) return 0;
  size_t removed = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // The copies of archives being read, and the folders of extractions,
    // creations and tests: every name this server gives its work.
    if (!name.starts_with("tavmo-arc-") && !name.starts_with("tavmo-archive-")) continue;
    std::error_code rm;
    if (fs::remove_all(e.path(), rm) > 0 && !rm) ++removed;
    if (rm) {
      base::DefaultLogger().Warn("archive: leftover work not removed",
                                 {{"path", e.path().string()}, {"err", rm.message()}});
    }
  }
  if (removed > 0)
    base::DefaultLogger().Info("archive: removed the work an earlier run left", {{"dir", dir}, {"entries", removed}});
  return removed;
}

base::Result<std::string> Archive::archiveWorkDir(std::string_view prefix) const {
  fs::path root = Engine && !Engine->WorkDir().empty() ? fs::path(Engine->WorkDir()) : fs::temp_directory_path();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return base::Fail(base::Errorf("archive work folder {}: {}", root.string(), ec.message()));
  for (int i = 0; i < 8; ++i) {
    std::string name = (root / (std::string(prefix) + base::HexEncode(TRY(crypto::RandomBytes(8))))).string();
    if (::mkdir(name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return base::Fail(base::Errorf("mkdir {}: {}", name, std::strerror(errno)));
  }
  return base::Fail("archive work folder: no free name");
}

base::Result<std::string> Archive::fetchToTemp(const base::Context& ctx, int64_t storage_id, const std::string& rel) const {
  if (!StorageResolver) return base::Fail("no storage resolver");
  auto drv = TRY(StorageResolver(storage_id));
  if (!drv) return base::Fail("bad storage");
  if (!Body) return base::Fail("no file body resolver");
  auto source = TRY(Body->Resolve(ctx, drv, storage_id, rel, nullptr));
  fs::path root = Engine && !Engine->WorkDir().empty() ? fs::path(Engine->WorkDir()) : fs::temp_directory_path();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return base::Fail(base::Errorf("archive work folder {}: {}", root.string(), ec.message()));
  // The copy must fit: check the free space first, not halfway.
  int64_t size = source.Size();
  if (size < 0) {
    if (auto st = source.Stat(ctx)) size = st->Size;
  }
  if (auto free = diskfree::Free(root.string()); free && size > 0 && static_cast<uint64_t>(size) > *free) {
    return base::Fail(base::Errorf("not enough free space in the archive work folder for {} bytes", size));
  }
  auto temp = TRY(tempfile::Create(root, "tavmo-arc-", ".zip"));
  tempfile::Remover remove(temp.Path);
  auto in = TRY(source.Open(ctx));
  auto copied = base::Copy(ctx, *temp.File, *in);
  (void)in->Close();
  if (!copied) return base::Fail(copied.error());
  TRY(temp.File->Close());
  remove.Keep();
  return temp.Path.string();
}

std::optional<std::tuple<archiveRequest, int64_t, std::string>> Archive::openRequest(http::ResponseWriter& w,
                                                                                     http::Request& r,
                                                                                     std::string_view missing,
                                                                                     bool withFiles) const {
  auto req = decodeArchiveRequest(r);
  if (!req) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  if (req->path.empty() || (withFiles && req->files.empty())) {
    kit::WriteErrorText(w, 400, missing);
    return std::nullopt;
  }
  auto resolved = resolveStorage(r.Context(), req->storage_id, req->path);
  if (!resolved) {
    kit::WriteErrorText(w, 400, resolved.error().message());
    return std::nullopt;
  }
  return std::tuple<archiveRequest, int64_t, std::string>{std::move(*req), resolved->first, resolved->second};
}

void writeQueued(http::ResponseWriter& w, const base::Result<ops::Op>& op) {
  if (!op) {
    kit::WriteErrorText(w, 500, op.error().message());
    return;
  }
  nlohmann::ordered_json answer;
  answer["op"] = *op;
  kit::WriteJSON(w, 202, answer);
}

void Archive::List(http::ResponseWriter& w, http::Request& r) const {
  auto opened = openRequest(w, r, "missing path", false);
  if (!opened) return;
  auto& [reqv, sid, rel] = *opened;
  archiveRequest* req = &reqv;
  const base::Context& ctx = r.Context();
  if (!filekit::RootAllows(ctx, Store.get(), sid, rel)) {
    kit::WriteErrorText(w, 403, "path outside confined root");
    return;
  }
  if (!filekit::ACLAllowID(ctx, ACL.get(), Store.get(), sid, rel, 1)) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return;
  }
  if (filekit::RefuseUnavailableID(w, r, Store.get(), sid, rel)) return;
  auto temp = fetchToTemp(ctx, sid, rel);
  if (!temp) {
    kit::WriteErrorText(w, 500, temp.error().message());
    return;
  }
  tempfile::Remover remove(*temp);
  archivecli::Policy policy = Engine ? Engine->Policy(ctx) : archivecli::Policy{};
  std::string format = archivecli::FormatFromPath(rel);
  if (Engine && (!req->password.empty() || (!format.empty() && format != "zip"))) {
    auto entries = Engine->ListAs(ctx, *temp, rel, req->password);
    if (!entries) {
      writeArchiveProviderError(w, entries.error());
      return;
    }
    if (req->password.empty()) {
      for (const auto& e : *entries) {
        if (e.Encrypted) {
          writeArchiveProviderError(w, archivecli::ErrPasswordRequired);
          return;
        }
      }
    } else if (auto ok = Engine->TestAs(ctx, *temp, rel, req->password); !ok) {
      writeArchiveProviderError(w, ok.error());
      return;
    }
    if (static_cast<int64_t>(entries->size()) > policy.MaxEntries) {
      kit::WriteJSON(w, 413, nlohmann::json{{"error", "archive contains too many entries"}, {"max", policy.MaxEntries}});
      return;
    }
    int64_t total = 0;
    for (const auto& e : *entries) {
      if (e.Size < 0 || e.Size > policy.MaxExpandedBytes - total) {
        kit::WriteJSON(w, 413, nlohmann::json{{"error", "archive expands beyond the configured limit"},
                                         {"max_bytes", policy.MaxExpandedBytes}});
        return;
      }
      total += e.Size;
    }
    kit::WriteJSON(w, 200, nlohmann::json{{"entries", *entries}});
    return;
  }
  // In process: the entry limit holds here too, the byte sum does not
  // (nothing is written).
  auto zip = zipstream::Archive::Open(*temp, static_cast<uint64_t>(policy.MaxEntries));
  if (!zip) {
    if (base::Is(zip.error(), zipstream::ErrTooManyEntries)) {
      kit::WriteJSON(w, 413, nlohmann::json{{"error", "archive contains too many entries"}, {"max", policy.MaxEntries}});
      return;
    }
    kit::WriteErrorText(w, 400, "not a zip: " + zip.error().message());
    return;
  }
  for (const auto& e : (*zip)->Entries()) {
    if (e.Encrypted()) {
      writeArchiveProviderError(w, archivecli::ErrPasswordRequired);
      return;
    }
  }
  kit::ZipNames names = kit::ZipNamesFor(ctx);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : (*zip)->Entries()) {
    std::string name = names.name(e.Name, e.Flags);
    list.push_back({{"name", name},
                    {"size", e.Size},
                    {"mtime", base::FormatRFC3339(e.Mtime)},
                    {"is_dir", name.ends_with("/")}});
  }
  kit::WriteJSON(w, 200, nlohmann::json{{"entries", list}});
}

}  // namespace tavmo::handlers::archive
