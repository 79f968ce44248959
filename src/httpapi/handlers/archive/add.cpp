// Adding files of a storage to a zip archive on it: the new members first,
// the old ones that were not replaced copied as stored after them, the
// whole archive rebuilt locally and written once.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "backends/storage/guards.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "content/writepath/writepath.h"
#include "content/zipstream/zipread.h"
#include "content/zipstream/zipstream.h"
#include "kit/keylock/keylock.h"
#include "kit/tempfile/tempfile.h"
#include "httpapi/handlers/archive/archive.h"
#include "httpapi/handlers/archive/archives.h"
#include "httpapi/handlers/fm/manager_guards.h"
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

}  // namespace

void Archive::Add(http::ResponseWriter& w, http::Request& r) const {
  auto opened = openRequest(w, r, "missing path or files", true);
  if (!opened) return;
  auto& [reqv, sid, rel] = *opened;
  archiveRequest* req = &reqv;
  const base::Context& ctx = r.Context();
  for (auto& f : req->files) {
    auto [name, rest] = fm::SplitAdapterPath(f.source);
    if (kit::PathHasDotDot(rest)) {
      kit::WriteErrorText(w, 400, "bad path");
      return;
    }
    if (!rest.empty()) f.source = std::string(base::Trim(rest, "/"));
  }
  if (!fm::RootAllows(ctx, Store.get(), sid, rel)) {
    kit::WriteErrorText(w, 403, "path outside confined root");
    return;
  }
  for (const auto& f : req->files) {
    if (!fm::RootAllows(ctx, Store.get(), sid, f.source)) {
      kit::WriteErrorText(w, 403, "path outside confined root");
      return;
    }
  }
  std::vector<writegate::Target> targets{kit::GateTarget(rel, req->keyless ? syspath::VerbKeyless : syspath::VerbWrite)};
  for (const auto& f : req->files) {
    targets.push_back(kit::GateTarget(f.source, req->keyless ? syspath::VerbKeyless : syspath::VerbWrite, true));
  }
  if (kit::Gate(w, r, ACL.get(), sid, targets)) return;
  if (!fm::ACLAllowID(ctx, ACL.get(), Store.get(), sid, rel, 2)) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return;
  }
  for (const auto& f : req->files) {
    if (kit::RefusePackSource(w, r, ACL.get(), Store.get(), sid, f.source, f.source)) return;
    if (fm::RefuseUnavailableID(w, r, Store.get(), sid, f.source)) return;
  }
  if (fm::RefuseUnavailableID(w, r, Store.get(), sid, rel)) return;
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

  std::unique_ptr<zipstream::Archive> old;
  std::optional<tempfile::Remover> removeOld;
  if (auto temp = fetchToTemp(ctx, sid, rel)) {
    removeOld.emplace(*temp);
    auto zip = zipstream::Archive::Open(*temp);
    if (zip) {
      old = std::move(*zip);
    } else {
      base::DefaultLogger().Warn("archive: existing zip unreadable, overwriting", {{"err", zip.error()}});
    }
  }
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
  memberNamer namer;
  std::set<std::string> written;
  const base::Logger& log = base::DefaultLogger();
  std::vector<char> buf(256 << 10);
  for (const auto& f : req->files) {
    auto named = namer.name(f.name);
    if (!named) continue;
    auto source = Body ? Body->Resolve(ctx, *drv, sid, f.source, nullptr)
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
    base::Status copied = base::Ok();
    for (;;) {
      if (ctx.Done()) {
        copied = base::Fail(ctx.Err().error());
        break;
      }
      auto n = (*in)->Read(buf.data(), buf.size());
      if (!n) {
        copied = base::Fail(n.error());
        break;
      }
      if (*n == 0) break;
      if (auto st = zw.Data(std::string_view(buf.data(), *n)); !st) {
        copied = st;
        break;
      }
    }
    (void)(*in)->Close();
    if (copied) copied = zw.End();
    if (!copied) {
      log.Warn("archive: copy member", {{"err", copied.error()}});
      kit::WriteErrorText(w, 500, "could not add " + f.source + ": " + copied.error().message());
      return;
    }
    written.insert(named->name);
  }
  if (old) {
    for (size_t i = 0; i < old->Entries().size(); ++i) {
      if (written.count(old->Entries()[i].Name)) continue;
      if (auto st = old->CopyRaw(i, zw); !st) {
        kit::WriteErrorText(w, 500, "could not carry over " + old->Entries()[i].Name + ": " + st.error().message());
        return;
      }
    }
  }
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
  if (auto ok = storage::EnsureFileTarget(ctx, drv->get(), rel); !ok) {
    kit::WriteErrorText(w, kit::MapDriverErr(&ok.error()), ok.error().message());
    return;
  }
  if (auto kept = fm::GuardOverwrite(ctx, sid, rel); !kept) {
    log.Warn("archive add refused: snapshot", {{"storage", sid}, {"path", rel}, {"err", kept.error()}});
    kit::WriteJSON(w, 503, nlohmann::json{{"code", "SNAPSHOT_FAILED"},
                                     {"error", "could not preserve the existing file: " + kept.error().message()}});
    return;
  }
  if (auto st = writer->Write(ctx, rel, **out, *size); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  if (auto st = Store->GetStorage(ctx, sid)) {
    auto sy = writepath::New(Store, Index, Thumbs, "manager");
    sy.Write(ctx, *st, rel, *size, "application/zip");
  }
  kit::WriteJSON(w, 200, nlohmann::json{{"path", rel}, {"size", *size}});
}

}  // namespace tavmo::handlers::archive
