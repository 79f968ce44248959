// Adding files of a storage to a zip archive on it: the new members first,
// the old ones that were not replaced copied as stored after them, the
// whole archive rebuilt locally and written once.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/storage/guards.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/writepath/writepath.h"
#include "content/zipstream/zipread.h"
#include "content/zipstream/zipstream.h"
#include "kit/keylock/keylock.h"
#include "kit/tempfile/tempfile.h"
#include "httpapi/handlers/archive/archive.h"
#include "httpapi/handlers/archive/archives.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/download_rules.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/write_gate.h"

namespace tavmo::handlers::archive {

namespace fs = std::filesystem;

namespace {

// Two adds to one archive take turns: the second rebuilds from what the
// first wrote.
keylock::Map& addLocks() {
  static keylock::Map locks;
  return locks;
}

// The sources as paths on the archive's storage, and the archive and its
// sources within the caller's root, open to the caller's writes, packable
// and available.
bool addAdmits(const Archive& a, http::ResponseWriter& w, http::Request& r, archiveRequest& req, int64_t sid,
               const std::string& rel) {
  const base::Context& ctx = r.Context();
  for (auto& f : req.files) {
    auto [name, rest] = fm::SplitAdapterPath(f.source);
    if (kit::PathHasDotDot(rest)) {
      kit::WriteErrorText(w, 400, "bad path");
      return false;
    }
    if (!rest.empty()) f.source = std::string(base::Trim(rest, "/"));
  }
  if (!filekit::RootAllows(ctx, a.Store.get(), sid, rel)) {
    kit::WriteErrorText(w, 403, "path outside confined root");
    return false;
  }
  for (const auto& f : req.files) {
    if (!filekit::RootAllows(ctx, a.Store.get(), sid, f.source)) {
      kit::WriteErrorText(w, 403, "path outside confined root");
      return false;
    }
  }
  std::vector<writegate::Target> targets{kit::GateTarget(rel, req.keyless ? syspath::VerbKeyless : syspath::VerbWrite)};
  for (const auto& f : req.files) {
    targets.push_back(kit::GateTarget(f.source, req.keyless ? syspath::VerbKeyless : syspath::VerbWrite, true));
  }
  if (kit::Gate(w, r, a.ACL.get(), sid, targets)) return false;
  if (!filekit::ACLAllowID(ctx, a.ACL.get(), a.Store.get(), sid, rel, 2)) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return false;
  }
  for (const auto& f : req.files) {
    if (kit::RefusePackSource(w, r, a.ACL.get(), a.Store.get(), sid, f.source, f.source)) return false;
    if (filekit::RefuseUnavailableID(w, r, a.Store.get(), sid, f.source)) return false;
  }
  return !filekit::RefuseUnavailableID(w, r, a.Store.get(), sid, rel);
}

// The archive as it is, opened from a local copy (removed with remove);
// none when there is none or it cannot be read.
std::unique_ptr<zipstream::Archive> currentArchive(const Archive& a, const base::Context& ctx, int64_t sid,
                                                   const std::string& rel, std::optional<tempfile::Remover>& remove) {
  auto temp = a.fetchToTemp(ctx, sid, rel);
  if (!temp) return nullptr;
  remove.emplace(*temp);
  auto zip = zipstream::Archive::Open(*temp);
  if (!zip) {
    base::DefaultLogger().Warn("archive: existing zip unreadable, overwriting", {{"err", zip.error()}});
    return nullptr;
  }
  return std::move(*zip);
}

// The bytes of in as the data of the member begun on zw.
base::Status copyMember(const base::Context& ctx, base::Reader& in, zipstream::Writer& zw, std::vector<char>& buf) {
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    auto n = TRY(in.Read(buf.data(), buf.size()));
    if (n == 0) return base::Ok();
    TRY(zw.Data(std::string_view(buf.data(), n)));
  }
}

// The new members on zw, then the old ones they do not replace, copied as
// stored; false after answering.
bool writeMembers(const Archive& a, http::ResponseWriter& w, const base::Context& ctx, const storage::DriverPtr& drv,
                  int64_t sid, const archiveRequest& req, zipstream::Archive* old, zipstream::Writer& zw) {
  memberNamer namer;
  std::set<std::string> written;
  const base::Logger& log = base::DefaultLogger();
  std::vector<char> buf(256 << 10);
  for (const auto& f : req.files) {
    auto named = namer.name(f.name);
    if (!named) continue;
    auto source = a.Body ? a.Body->Resolve(ctx, drv, sid, f.source, nullptr)
                         : base::Result<filebody::Source>(base::Fail("no file body resolver"));
    if (!source) {
      log.Warn("archive: source resolve", {{"source", f.source}, {"err", source.error()}});
      continue;
    }
    auto in = source->Open(ctx);
    if (!in) {
      log.Warn("archive: source read", {{"source", f.source}, {"err", in.error()}});
      continue;
    }
    if (auto st = zw.Begin(named->name); !st) {
      (void)(*in)->Close();
      continue;
    }
    // A member that breaks off would leave a damaged archive: the add
    // fails and the old archive stays as it was.
    base::Status copied = copyMember(ctx, **in, zw, buf);
    (void)(*in)->Close();
    if (copied) copied = zw.End();
    if (!copied) {
      log.Warn("archive: copy member", {{"err", copied.error()}});
      kit::WriteErrorText(w, 500, "could not add " + f.source + ": " + copied.error().message());
      return false;
    }
    written.insert(named->name);
  }
  if (!old) return true;
  for (size_t i = 0; i < old->Entries().size(); ++i) {
    if (written.count(old->Entries()[i].Name)) continue;
    if (auto st = old->CopyRaw(i, zw); !st) {
      kit::WriteErrorText(w, 500, "could not carry over " + old->Entries()[i].Name + ": " + st.error().message());
      return false;
    }
  }
  return true;
}

// The rebuilt archive (size bytes of out) written over rel once its
// current bytes are kept, and recorded.
void storeArchive(const Archive& a, http::ResponseWriter& w, const http::Request& r, const storage::DriverPtr& drv,
                  storage::Writer& writer, int64_t sid, const std::string& rel, base::File& out, int64_t size) {
  const base::Context& ctx = r.Context();
  if (auto ok = storage::EnsureFileTarget(ctx, drv.get(), rel); !ok) {
    kit::WriteErrorText(w, kit::MapDriverErr(&ok.error()), ok.error().message());
    return;
  }
  auto kept = fm::GuardOverwrite(ctx, sid, rel);  // held until the row is written
  if (!kept) {
    base::DefaultLogger().Warn("archive add refused: snapshot", {{"storage", sid}, {"path", rel}});
    kit::WriteSnapshotFailed(w, r, kept.error());
    return;
  }
  if (auto st = writer.Write(ctx, rel, out, size); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  if (auto st = a.Store->GetStorage(ctx, sid)) {
    auto sy = writepath::New(a.Store, a.Index, a.Thumbs, "manager");
    sy.Write(ctx, *st, rel, size, "application/zip");
  }
  kit::WriteJSON(w, 200, nlohmann::json{{"path", rel}, {"size", size}});
}

}  // namespace

void Archive::Add(http::ResponseWriter& w, http::Request& r) const {
  auto opened = openRequest(w, r, "missing path or files", true);
  if (!opened) return;
  auto& [req, sid, rel] = *opened;
  const base::Context& ctx = r.Context();
  if (!addAdmits(*this, w, r, req, sid, rel)) return;
  auto drv = StorageResolver ? StorageResolver(sid) : base::Result<storage::DriverPtr>(base::Fail("no resolver"));
  if (!drv || !*drv) {
    kit::WriteErrorText(w, 400, "bad storage");
    return;
  }
  auto* writer = storage::As<storage::Writer>(*drv);
  if (writer == nullptr) {
    kit::WriteErrorText(w, 400, "storage not writable");
    return;
  }
  keylock::Release unlock = addLocks().Lock(std::to_string(sid) + ":" + rel);
  base::Defer held{[&] { unlock(); }};

  std::optional<tempfile::Remover> removeOld;
  std::unique_ptr<zipstream::Archive> old = currentArchive(*this, ctx, sid, rel, removeOld);
  bool exists = storage::Exists(ctx, **drv, rel);
  kit::PermVerdict may = kit::ACLCanID(ctx, ACL.get(), Store.get(), sid, rel, exists ? "files.modify" : "files.create");
  if (!may) {
    if (!may.WritePerm(r, w)) kit::WriteErrorText(w, 403, "insufficient permission");
    return;
  }
  if (E2EWrites && E2EWrites->RefuseWrite(w, r, sid, rel)) return;
  fs::path root = Engine && !Engine->WorkDir().empty() ? fs::path(Engine->WorkDir()) : fs::temp_directory_path();
  std::error_code ec;
  fs::create_directories(root, ec);
  // Nameless: its space goes with it on every way out.
  auto out = tempfile::Unnamed(root, "tavmo-zip-add-");
  if (!out) {
    kit::WriteErrorText(w, 500, out.error().message());
    return;
  }
  blockWriter sink(**out);
  zipstream::Writer zw(sink);
  if (!writeMembers(*this, w, ctx, *drv, sid, req, old.get(), zw)) return;
  base::Status closed = zw.Close();
  if (closed) closed = sink.flush();
  if (!closed) {
    kit::WriteErrorText(w, 500, closed.error().message());
    return;
  }
  auto size = (*out)->Seek(0, base::Whence::kStart);
  if (size) size = static_cast<int64_t>(zw.Written());
  if (!size) {
    kit::WriteErrorText(w, 500, size.error().message());
    return;
  }
  storeArchive(*this, w, r, *drv, *writer, sid, rel, **out, *size);
}

}  // namespace tavmo::handlers::archive
