// Extracting an archive into a folder of its storage, in the request or as
// a queued job. Members are judged by the name rules, the write gate and
// the download rule of the archive they come from, then land through the
// caller's file system as the one who asked (its rights, tenant and
// confinement, the encryption policy, the quota, the version of a file
// replaced, the row).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "access/writegate/writegate.h"
#include "backends/storage/guards.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/quota/quota.h"
#include "content/zipstream/zipread.h"
#include "files/callerfs/files.h"
#include "files/callerfs/session.h"
#include "files/ops/service.h"
#include "kit/leafname/leafname.h"
#include "kit/tempfile/tempfile.h"
#include "files/doorperm/doorperm.h"
#include "signin/auth/user.h"
#include "signin/principal/principal.h"
#include "httpapi/handlers/archive/archive.h"
#include "httpapi/handlers/archive/archives.h"
#include "httpapi/handlers/fm/content_stream.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/download_rules.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "httpapi/handlers/kit/zip_names.h"

namespace tavmo::handlers::archive {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBatchNameBytes = 24576;

// A file on the local disk as a member body.
class localFile final : public base::ReadCloser {
 public:
  explicit localFile(const std::string& p) : in_(p, std::ios::binary) {}
  bool ok() const { return bool(in_); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    in_.read(buf, static_cast<std::streamsize>(n));
    if (in_.bad()) return base::Fail("read failed");
    return static_cast<size_t>(in_.gcount());
  }
  base::Status Close() override { return base::Ok(); }

 private:
  std::ifstream in_;
};

bool wantedMember(const std::vector<std::string>& members, std::string_view name) {
  if (members.empty()) return true;
  std::string bare(name);
  if (bare.ends_with('/')) bare.pop_back();
  for (const auto& m : members) {
    if (m == name || m == bare) return true;
  }
  return false;
}

using opener = std::function<base::Result<std::unique_ptr<base::ReadCloser>>()>;

}  // namespace

// The state of one extraction; one task.
struct landing {
  landing(const Archive& owner, base::Context c, archiveRequest r) : a(owner), ctx(std::move(c)), req(std::move(r)) {}
  const Archive& a;
  base::Context ctx;
  archiveRequest req;  // path resolved, dest "/<folder>" or "/"
  int64_t sid = 0;
  storage::DriverPtr drv;
  // The members' writes, as the caller.
  std::unique_ptr<callerfs::Session> layer;
  std::shared_ptr<const writegate::Locks> locks;
  std::function<void(int64_t)> progress;
  std::vector<std::string> keys;
  int64_t refused = 0, locked = 0, withheld = 0;
  scopedops::MemberSkips skips;
  kit::SetPtr dlSet;
  bool dlUnknown = false;
  bool sourceReadable = true;

  std::string destRel() const { return std::string(base::Trim(req.dest, "/")); }

  std::optional<std::string> target(std::string_view name) {
    const base::Logger& log = base::DefaultLogger();
    auto clean = archivecli::CleanMemberPath(name);
    if (!clean) {
      log.Warn("archive: skipped zip-slip entry", {{"name", name}, {"err", clean.error()}});
      skips.add(std::string(name), "unsafe_path");
      return std::nullopt;
    }
    std::string c = *clean;
    if (c.ends_with('/')) c.pop_back();
    if (auto ok = leafname::CheckPath(c); !ok) {
      log.Warn("archive: skipped a member for its name", {{"why", ok.error()}});
      skips.add(std::string(name), "name_not_allowed");
      return std::nullopt;
    }
    std::string dest = destRel();
    std::string joined = dest.empty() ? c : dest + "/" + c;
    syspath::Verb verb = req.keyless ? syspath::VerbKeyless : syspath::VerbWrite;
    if (auto ok = writegate::Check(locks.get(), 0, {kit::GateTarget(joined, verb)}); !ok) {
      log.Warn("archive: skipped member", {{"name", name}, {"why", ok.error()}});
      if (base::Is(ok.error(), writegate::ErrLocked)) ++locked;
      return std::nullopt;
    }
    std::string under = dest.empty() ? "" : dest + "/";
    if (!(joined + "/").starts_with(under)) {
      log.Warn("archive: target escapes dest after join", {{"target", joined}});
      return std::nullopt;
    }
    return joined;
  }

  void dir(std::string_view name) {
    auto t = target(name);
    if (!t || !layer) return;
    if (auto ok = layer->files().Mkdir(*t, true); !ok) {
      base::DefaultLogger().Warn("archive: skipped a folder", {{"target", *t}, {"err", ok.error()}});
    }
  }

  // Why the caller's file system did not take a member, as a skip reason.
  static std::string skipReason(const base::Error& err) {
    switch (callerfs::FaultOf(err)) {
      case callerfs::Fault::kQuota: return quota::IsFileTooLarge(err) ? "file_too_large" : "quota_exceeded";
      case callerfs::Fault::kIsDir:
      case callerfs::Fault::kNotDir: return "folder_in_the_way";
      case callerfs::Fault::kNameTooLong: return "name_too_long";
      case callerfs::Fault::kBadName: return "name_not_allowed";
      case callerfs::Fault::kDenied: return "not_allowed";
      case callerfs::Fault::kUnavailable:
        if (base::Is(err, callerfs::ErrNotKept)) return "snapshot_failed";
        return "write_failed";
      default: return "write_failed";
    }
  }

  base::Status file(std::string_view name, int64_t size, const opener& open) {
    const base::Logger& log = base::DefaultLogger();
    auto t = target(name);
    if (!t) return base::Ok();
    if (a.ACL && (dlUnknown || (!sourceReadable && dlSet &&
                                doorperm::DownloadLifted(dlSet->ACLSet(), req.path, dlSet->ACLSet(), *t)))) {
      log.Warn("archive: skipped a member the download rule keeps in the archive", {{"target", *t}});
      ++withheld;
      return base::Ok();
    }
    if (!layer) {
      skips.add(std::string(name), "write_failed");
      return base::Ok();
    }
    const bool existed = drv->Stat(ctx, *t).has_value();
    auto body = open();
    if (!body) {
      log.Warn("archive: member open", {{"name", name}, {"err", body.error()}});
      skips.add(std::string(name), "unreadable");
      return base::Ok();
    }
    contextReader cr(ctx, **body);
    callerfs::PutOptions o;
    o.MakeParents = true;
    o.Mime = fm::MimeByExt(base::PathBase(*t));
    auto put = layer->files().Put(*t, cr, size, o);
    (void)(*body)->Close();
    if (!put) {
      // What a failed write left under a name that was free is not a file
      // (a store the storage kept short of has its row, and stays).
      if (!existed && callerfs::FaultOf(put.error()) == callerfs::Fault::kFailed &&
          base::As<callerfs::ShortStore>(put.error()) == nullptr) {
        dropPartial(*t);
      }
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      std::string reason = skipReason(put.error());
      if (reason == "snapshot_failed") ++refused;
      skips.add(std::string(name), reason);
      log.Warn("archive: skipped a member", {{"target", *t}, {"reason", reason}, {"err", put.error()}});
      return base::Ok();
    }
    keys.push_back("/" + *t);
    if (progress) progress(static_cast<int64_t>(keys.size()));
    return base::Ok();
  }

  void dropPartial(const std::string& t) {
    auto* del = storage::As<storage::Deleter>(drv);
    if (del == nullptr) return;
    auto [dctx, cancel] = storage::DetachMutation(ctx);
    if (auto gone = del->Delete(dctx, t); !gone && !base::Is(gone.error(), storage::ErrNotFound))
      base::DefaultLogger().Warn("archive: a member's partial file stays", {{"target", t}, {"err", gone.error()}});
    cancel();
  }

  nlohmann::json result() const {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& s : skips.List) listed.push_back({{"name", s.Name}, {"reason", s.Reason}});
    return nlohmann::json{{"keys", keys},         {"count", keys.size()}, {"refused", refused}, {"locked", locked},
                          {"withheld", withheld}, {"skipped", listed},    {"skipped_more", skips.More}};
  }

  base::Result<nlohmann::json> finish() {
    if (keys.empty() && refused > 0) return base::Fail(scopedops::kErrNothingPreserved);
    return result();
  }
};

landing Archive::newLanding(const base::Context& ctx, storage::DriverPtr drv,
                            std::shared_ptr<principal::Principal> who, std::function<void(int64_t)> progress,
                            const archiveRequest& req, int64_t sid) const {
  landing l(*this, ctx, req);
  l.sid = sid;
  l.drv = drv;
  if (auto st = Store->GetStorage(ctx, sid); st && Layer && who) {
    callerfs::SessionOptions o;
    o.Origin = "manager";
    o.Storage = st->Name;
    o.Parent = ctx;
    // One event tells of the whole extraction.
    o.Quiet = true;
    l.layer = std::make_unique<callerfs::Session>(Layer, std::move(who), std::move(o));
  }
  l.progress = std::move(progress);
  if (ACL) {
    l.locks = kit::GateLocksOf(ACL->Locks(ctx, sid));
    auto set = kit::CallerSetOn(ctx, ACL.get(), Store.get(), sid);
    if (!set || !*set) {
      l.dlUnknown = true;
    } else {
      l.dlSet = *set;
      l.sourceReadable = doorperm::CanRead((*set)->ACLSet(), req.path);
    }
  }
  return l;
}

base::Result<archiveExtractPlan> Archive::inspectArchive(const base::Context& ctx, const std::string& temp,
                                                         const archiveRequest& req) const {
  std::string format = archivecli::FormatFromPath(req.path);
  if (!req.password.empty() || (!format.empty() && format != "zip")) {
    if (!Engine) return base::Fail(archivecli::ErrProviderUnavailable);
    auto entries = TRY(Engine->ListAs(ctx, temp, req.path, req.password));
    if (req.password.empty()) {
      for (const auto& e : entries) {
        if (e.Encrypted) return base::Fail(archivecli::ErrPasswordRequired);
      }
    } else {
      TRY(Engine->TestAs(ctx, temp, req.path, req.password));
    }
    TRY(archivecli::Preflight(entries, Engine->Policy(ctx)));
    archiveExtractPlan plan{true, 0};
    for (const auto& e : entries) {
      if (!e.IsDir && wantedMember(req.members, e.Name)) ++plan.files;
    }
    return plan;
  }
  archivecli::Policy policy = Engine ? Engine->Policy(ctx) : archivecli::Policy{};
  auto zip = zipstream::Archive::Open(temp, static_cast<uint64_t>(policy.MaxEntries) + 1);
  if (!zip) return base::Fail(archivecli::Wrapped(archivecli::ErrUnsupportedFormat, "not a zip: " + zip.error().message()));
  kit::ZipNames names = kit::ZipNamesFor(ctx);
  archiveExtractPlan plan{false, 0};
  uint64_t total = 0;
  for (const auto& e : (*zip)->Entries()) {
    if (e.Encrypted()) return base::Fail(archivecli::ErrPasswordRequired);
  }
  for (const auto& e : (*zip)->Entries()) {
    std::string name = names.name(e.Name, e.Flags);
    if (!archivecli::CleanMemberPath(name)) {
      return base::Fail(archivecli::Wrapped(archivecli::ErrUnsupportedFormat, "archive contains an unsafe member path"));
    }
    if (e.IsLink() || e.Special()) {
      return base::Fail(archivecli::Wrapped(archivecli::ErrUnsupportedFormat, "archive contains a link or special entry"));
    }
    if (e.Size > UINT64_MAX - total) return base::Fail(archivecli::Wrapped(archivecli::ErrLimitsExceeded, "extraction limit exceeded"));
    total += e.Size;
    if (!name.ends_with('/') && wantedMember(req.members, name)) ++plan.files;
  }
  // The policy's limits hold for the in-process reader too (there is
  // always a policy: its defaults without a service).
  if (static_cast<int64_t>((*zip)->Entries().size()) > policy.MaxEntries ||
      total > static_cast<uint64_t>(policy.MaxExpandedBytes)) {
    return base::Fail(archivecli::Wrapped(archivecli::ErrLimitsExceeded, "extraction limit exceeded"));
  }
  return plan;
}

std::pair<nlohmann::json, base::Status> Archive::extractArchive(const base::Context& ctx, storage::DriverPtr drv,
                                                                std::shared_ptr<principal::Principal> who,
                                                                const std::string& temp,
                                                                bool external, std::function<void(int64_t)> progress,
                                                                const archiveRequest& req, int64_t sid) const {
  if (external) return extractExternal(ctx, drv, std::move(who), temp, std::move(progress), req, sid);
  auto zip = zipstream::Archive::Open(temp);
  if (!zip) return {nlohmann::json(), base::Fail(base::Wrap(zip.error(), "not a zip"))};
  landing l = newLanding(ctx, drv, std::move(who), std::move(progress), req, sid);
  kit::ZipNames names = kit::ZipNamesFor(ctx);
  const auto& entries = (*zip)->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (ctx.Done()) return {l.result(), base::Fail(ctx.Err().error())};
    std::string name = names.name(entries[i].Name, entries[i].Flags);
    if (!wantedMember(req.members, name)) continue;
    if (name.ends_with('/')) {
      l.dir(name);
      continue;
    }
    auto st = l.file(name, static_cast<int64_t>(entries[i].Size), [&, i]() { return (*zip)->Open(i); });
    if (!st) return {l.result(), st};
  }
  auto done = l.finish();
  if (!done) return {l.result(), base::Fail(done.error())};
  emitArchiveExtracted(ctx, sid, req.path, req.dest, static_cast<int64_t>(l.keys.size()));
  return {*done, base::Ok()};
}

std::pair<nlohmann::json, base::Status> Archive::extractExternal(const base::Context& ctx, storage::DriverPtr drv,
                                                                 std::shared_ptr<principal::Principal> who,
                                                                 const std::string& temp,
                                                                 std::function<void(int64_t)> progress,
                                                                 const archiveRequest& req, int64_t sid) const {
  auto fail = [](base::Error e) { return std::pair<nlohmann::json, base::Status>{nlohmann::json(), base::Fail(e)}; };
  if (!Engine) return fail(archivecli::ErrProviderUnavailable);
  archivecli::Policy policy = Engine->Policy(ctx);
  auto entries = Engine->ListAs(ctx, temp, req.path, req.password);
  if (!entries) return fail(entries.error());
  if (auto ok = archivecli::Preflight(*entries, policy); !ok) return fail(ok.error());
  auto work = archiveWorkDir("tavmo-archive-extract-");
  if (!work) return fail(work.error());
  base::Defer rm{[p = std::string(*work)] {
    std::error_code ec;
    fs::remove_all(p, ec);
  }};
  auto [names, tooLong] = externalMembers(*entries, req.members, false);
  if (names.empty() == req.members.empty() || !names.empty()) {
    std::vector<std::vector<std::string>> batches;
    if (names.empty()) batches.emplace_back();
    size_t bytes = 0;
    for (const auto& n : names) {
      if (batches.empty() || (bytes + n.size() + 1 > kBatchNameBytes && !batches.back().empty())) {
        batches.emplace_back();
        bytes = 0;
      }
      batches.back().push_back(n);
      bytes += n.size() + 1;
    }
    if (!(tooLong.size() > 0 && names.empty())) {
      for (const auto& b : batches) {
        if (auto ok = Engine->ExtractAs(ctx, temp, req.path, *work, req.password, b); !ok) return fail(ok.error());
      }
    }
  }
  // What 7-Zip wrote, walked without following anything.
  std::vector<std::pair<std::string, int64_t>> files;
  int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(*work, ec), end; !ec && it != end; it.increment(ec)) {
    auto t = it->symlink_status(ec).type();
    if (ec) break;
    if (t == fs::file_type::directory) continue;
    if (t != fs::file_type::regular) {
      return fail(archivecli::Wrapped(archivecli::ErrUnsupportedFormat, "archive contains a link or special file"));
    }
    int64_t size = static_cast<int64_t>(it->file_size(ec));
    if (ec) break;
    total += size;
    if (total > policy.MaxExpandedBytes || static_cast<int64_t>(files.size()) + 1 > policy.MaxEntries) {
      return fail(archivecli::Wrapped(archivecli::ErrLimitsExceeded, "extraction limit exceeded"));
    }
    files.emplace_back(fs::relative(it->path(), *work).string(), size);
  }
  if (ec) return fail(base::Errorf("walk {}: {}", *work, ec.message()));
  std::sort(files.begin(), files.end());
  landing l = newLanding(ctx, drv, std::move(who), std::move(progress), req, sid);
  for (const auto& n : tooLong) l.skips.add(n, "name_too_long");
  for (const auto& [rel, size] : files) {
    if (ctx.Done()) return {l.result(), base::Fail(ctx.Err().error())};
    std::string path = *work + "/" + rel;
    auto st = l.file(rel, size, [path]() -> base::Result<std::unique_ptr<base::ReadCloser>> {
      auto f = std::make_unique<localFile>(path);
      if (!f->ok()) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
      return std::unique_ptr<base::ReadCloser>(std::move(f));
    });
    if (!st) return {l.result(), st};
  }
  auto done = l.finish();
  if (!done) return {l.result(), base::Fail(done.error())};
  emitArchiveExtracted(ctx, sid, req.path, req.dest, static_cast<int64_t>(l.keys.size()));
  return {*done, base::Ok()};
}

void Archive::emitArchiveExtracted(const base::Context& ctx, int64_t sid, const std::string& archive,
                                   const std::string& dest, int64_t count) const {
  if (count <= 0 || !Events) return;
  notify::Event e;
  e.Event = "archive.extracted";
  e.Body = dest;
  e.Meta = {{"path", dest}, {"count", count}, {"archive", archive}};
  std::string folder(base::Trim(dest, "/"));
  e.Node = notify::NodeRef{sid, dest, folder.empty() ? "" : base::PathBase(folder), 0};
  model::NotificationTarget target;
  target.Kind = "dir";
  target.Path = notify::CleanTargetPath(dest);
  e.Target = target;
  Events(ctx, std::move(e));
}

void Archive::Extract(http::ResponseWriter& w, http::Request& r) const {
  auto opened = openRequest(w, r, "missing path", false);
  if (!opened) return;
  auto& [reqv, sid, rel] = *opened;
  archiveRequest* req = &reqv;
  const base::Context& ctx = r.Context();
  std::string destRel;
  if (!req->dest.empty()) {
    auto d = resolveStorage(ctx, sid, req->dest);
    if (!d) {
      kit::WriteErrorText(w, 400, "archive destination must be on the same storage");
      return;
    }
    destRel = d->second;
  } else {
    destRel = base::PathDir(rel);
    if (destRel == ".") destRel.clear();
  }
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
  std::string dest = "/" + std::string(base::Trim(base::CleanPath("/" + destRel), "/"));
  if (!filekit::RootAllows(ctx, Store.get(), sid, rel) || !filekit::RootAllows(ctx, Store.get(), sid, destRel)) {
    kit::WriteErrorText(w, 403, "path outside confined root");
    return;
  }
  syspath::Verb verb = req->keyless ? syspath::VerbKeyless : syspath::VerbWrite;
  if (kit::Gate(w, r, ACL.get(), sid, {kit::GateTarget(rel, verb, true), kit::GateTarget(destRel, verb, true)})) return;
  if (!filekit::ACLAllowID(ctx, ACL.get(), Store.get(), sid, rel, 1)) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return;
  }
  if (filekit::RefuseUnavailableID(w, r, Store.get(), sid, rel) || filekit::RefuseUnavailableID(w, r, Store.get(), sid, destRel)) return;
  kit::PermVerdict may = kit::ACLCanID(ctx, ACL.get(), Store.get(), sid, destRel, "files.create");
  if (!may) {
    if (!may.WritePerm(r, w)) kit::WriteErrorText(w, 403, "insufficient permission");
    return;
  }
  if (kit::RefuseDownloadLift(w, r, ACL.get(), Store.get(), nullptr, sid, rel, sid, destRel)) return;
  // Who the members land as, a job's included: the account, its token,
  // tenant and confinement as the request's sign-in found them.
  std::shared_ptr<principal::Principal> who = Layer ? principal::FromRequest(ctx, Layer->ACL) : nullptr;
  if (!who) {
    kit::WriteErrorText(w, 503, "extraction is not available");
    return;
  }
  auto temp = fetchToTemp(ctx, sid, rel);
  if (!temp) {
    kit::WriteErrorText(w, 500, temp.error().message());
    return;
  }
  archiveRequest job = *req;
  job.path = rel;
  job.dest = dest;
  auto plan = inspectArchive(ctx, *temp, job);
  if (!plan) {
    std::error_code ec;
    fs::remove(*temp, ec);
    writeArchiveProviderError(w, plan.error());
    return;
  }
  if (Ops) {
    std::string tempPath = *temp;
    storage::DriverPtr d = *drv;
    bool external = plan->external;
    auto op = Ops->SubmitJobWithCleanup(
        ctx, "archive-extract", sid, {rel}, dest, std::max<int64_t>(plan->files, 1),
        [this, who, tempPath, d, external, job, sid](const base::Context& jctx,
                                                   const std::function<void(int64_t)>& report) -> base::Status {
          auto [res, st] = extractArchive(who->WithContext(jctx), d, who, tempPath, external, report, job, sid);
          if (!st) return st;
          archiveSkipsError skipped;
          for (const auto& s : res["skipped"]) {
            skipped.skips.List.push_back({s.value("name", ""), s.value("reason", "")});
          }
          skipped.skips.More = res.value("skipped_more", int64_t{0});
          if (skipped.Skips() > 0) {
            return base::Fail(base::Error(skipped.Error()).WithPayload(ops::JobSkips{skipped.Skips()}));
          }
          return base::Ok();
        },
        [tempPath] {
          std::error_code ec;
          fs::remove(tempPath, ec);
        });
    if (!op) {
      std::error_code ec;
      fs::remove(*temp, ec);
    }
    writeQueued(w, op);
    return;
  }
  tempfile::Remover remove(*temp);
  auto [res, st] = extractArchive(ctx, *drv, who, *temp, plan->external, nullptr, job, sid);
  if (!st) {
    writeArchiveProviderError(w, st.error());
    return;
  }
  kit::WriteJSON(w, 200, res);
}

}  // namespace tavmo::handlers::archive
