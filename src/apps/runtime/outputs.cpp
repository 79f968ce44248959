// The output sink over the caller's file system (jobs.h): a job's files
// are written as the person it runs for, through the same layer every door
// writes through.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/acl/acl.h"
#include "access/e2epolicy/e2epolicy.h"
#include "access/writegate/writegate.h"
#include "backends/storage/guards.h"
#include "backends/storage/storage.h"
#include "apps/runtime/jobs.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "catalogue/db/store.h"
#include "catalogue/db/tenant_hosts.h"
#include "content/writehook/writehook.h"
#include "content/writepath/writepath.h"
#include "files/callerfs/files.h"
#include "files/callerfs/freename.h"
#include "files/callerfs/session.h"
#include "files/doorperm/doorperm.h"
#include "signin/principal/principal.h"

namespace tavmo::runtime {

namespace {

const base::Sentinel ErrIntoEncryptedFolder{
    "the folder is encrypted: the server holds no key there, so the result would be stored unencrypted inside it"};
const base::Sentinel ErrEncryptedFileKept{
    "the file is encrypted: only a person holding its key can write a new version of it"};

class filesSink final : public OutputSink {
 public:
  explicit filesSink(callerfs::Services services)
      : services_(std::make_shared<const callerfs::Services>(std::move(services))),
        policy_(doorperm::EncryptionPolicy(services_->E2EPolicy, services_->Store, services_->ACL,
                                           services_->MultiTenant)) {}

  base::Result<std::string> CommitSibling(const base::Context& ctx, int64_t storage_id, std::string_view folder,
                                          std::string_view name, base::Reader& body, int64_t size,
                                          std::optional<int64_t> actor) override {
    if (!actor) return siblingAsNobody(ctx, storage_id, folder, name, body, size);
    return sibling(ctx, storage_id, folder, name, actor, [&](callerfs::Files& f, const std::string& rel,
                                                             const callerfs::PutOptions& put) {
      return f.Put(rel, body, size < 0 ? 0 : size, put);
    });
  }

  base::Status CommitVersion(const base::Context& ctx, int64_t storage_id, std::string_view path, base::Reader& body,
                             int64_t size, std::optional<int64_t> actor) override {
    if (!actor) return versionAsNobody(ctx, storage_id, path, body, size);
    return version(ctx, storage_id, path, actor, [&](callerfs::Files& f, const std::string& rel) {
      return f.Put(rel, body, size < 0 ? 0 : size, callerfs::PutOptions{});
    });
  }

  base::Result<std::string> CommitSiblingFile(const base::Context& ctx, int64_t storage_id, std::string_view folder,
                                              std::string_view name, base::File& body, int64_t size,
                                              std::optional<int64_t> actor) override {
    if (!actor) {
      TRY(body.Seek(0, base::Whence::kStart));
      base::LimitReader first(body, size);
      return siblingAsNobody(ctx, storage_id, folder, name, first, size);
    }
    return sibling(ctx, storage_id, folder, name, actor, [&](callerfs::Files& f, const std::string& rel,
                                                             const callerfs::PutOptions& put) {
      return f.PutFile(rel, body, size, put);
    });
  }

  base::Status CommitVersionFile(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                 base::File& body, int64_t size, std::optional<int64_t> actor) override {
    if (!actor) {
      TRY(body.Seek(0, base::Whence::kStart));
      base::LimitReader first(body, size);
      return versionAsNobody(ctx, storage_id, path, first, size);
    }
    return version(ctx, storage_id, path, actor, [&](callerfs::Files& f, const std::string& rel) {
      return f.PutFile(rel, body, size, callerfs::PutOptions{});
    });
  }

 private:
  // A new file as the person, on a free name: put stores it at rel.
  using siblingPut = std::function<base::Result<storage::Object>(callerfs::Files&, const std::string& rel,
                                                                 const callerfs::PutOptions&)>;
  base::Result<std::string> sibling(const base::Context& ctx, int64_t storage_id, std::string_view folder,
                                    std::string_view name, std::optional<int64_t> actor, const siblingPut& put) const {
    auto t = TRY(target(ctx, storage_id, actor));
    if (t.storage.ReadOnly) return base::Fail("read_only: the storage is read-only");
    std::string dir = folder == "." || folder == "/" ? "" : callerfs::TrimSlashes(folder);
    std::string wanted = callerfs::TrimSlashes(callerfs::JoinRel(dir, name));
    TRY(gate(ctx, storage_id, writegate::Writes(wanted)));
    auto drv = TRY(services_->Resolver(storage_id));
    callerfs::Session session(services_, t.who, options(ctx, t.storage.Name));
    callerfs::PutOptions exclusive;
    exclusive.Exclusive = true;
    // A name taken meanwhile is refused by the exclusive store before a
    // byte of the body is read, and the next free name is tried.
    return callerfs::placeFree(
        [&]() { return callerfs::UniqueDest(ctx, *drv, wanted); },
        [&](const std::string& rel) -> base::Status {
          TRY(gate(ctx, storage_id, writegate::Writes(rel)));
          auto landed = put(session.files(), rel, exclusive);
          if (!landed) return base::Fail(landed.error());
          return base::Ok();
        },
        [](const base::Error& err) { return callerfs::FaultOf(err) == callerfs::Fault::kExists; });
  }

  // A new version of the file at path as the person: put stores it at rel.
  using versionPut = std::function<base::Result<storage::Object>(callerfs::Files&, const std::string& rel)>;
  base::Status version(const base::Context& ctx, int64_t storage_id, std::string_view path,
                       std::optional<int64_t> actor, const versionPut& put) const {
    auto t = TRY(target(ctx, storage_id, actor));
    std::string rel = callerfs::TrimSlashes(path);
    TRY(gate(ctx, storage_id, writegate::Writes(rel).By(t.who->User()->ID)));
    callerfs::Session session(services_, t.who, options(ctx, t.storage.Name));
    auto landed = put(session.files(), rel);
    if (!landed) return base::Fail(landed.error());
    return base::Ok();
  }

  // A job nobody queued (the app's schedule) writes through the storage's
  // driver and the write path: the write gate, a free name, no folder in
  // the way, the catalogue row, the announcement and the file event; the
  // overwrite guard keeps the version a new version replaces.
  struct plainTarget {
    model::Storage storage;
    storage::DriverPtr drv;
    storage::Writer* writer = nullptr;
  };
  base::Result<plainTarget> plain(const base::Context& ctx, int64_t storage_id) const {
    auto drv = TRY(services_->Resolver(storage_id));
    auto* writer = dynamic_cast<storage::Writer*>(drv.get());
    if (writer == nullptr) return base::Fail("storage is not writable");
    auto st = services_->Store->GetStorage(ctx, storage_id);
    if (!st) return base::Fail("storage row missing");
    return plainTarget{std::move(*st), std::move(drv), writer};
  }

  void record(const base::Context& ctx, const plainTarget& t, const std::string& rel, int64_t size) const {
    std::string mime;
    if (auto o = t.drv->Stat(ctx, rel); o) {
      size = o->Size;
      mime = o->Mime;
    }
    if (mime.empty()) mime = callerfs::MimeOf(rel);
    writepath::Syncer sync = callerfs::NewSyncer(*services_, "plugin");
    (void)sync.Write(ctx, t.storage, rel, size < 0 ? 0 : size, mime);
  }

  // With nobody present the server writes only what it may write in the
  // clear: nothing inside an encrypted folder (it holds no key there, so
  // the result would sit unencrypted among encrypted files) and no
  // encrypted file or key file, which the encryption policy refuses to
  // someone who does not hold "files.encrypt", as it refuses a person's
  // job. A folder the storage cannot answer for counts as encrypted.
  base::Status clearOfEncryption(const base::Context& ctx, const plainTarget& t, const std::string& rel) const {
    size_t slash = rel.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    if (callerfs::encryptedDirOnDriver(ctx, *t.drv, folder)) {
      return base::Fail(base::Error(ErrIntoEncryptedFolder).WithPayload(callerfs::FaultPayload{callerfs::Fault::kDenied}));
    }
    if (!e2epolicy::IsEncryptionName(rel)) return base::Ok();
    if (e2epolicy::FileThere(ctx, t.drv.get(), rel)) {
      return base::Fail(base::Error(ErrEncryptedFileKept).WithPayload(callerfs::FaultPayload{callerfs::Fault::kDenied}));
    }
    // The policy's answer for no person at all.
    base::Status checked = policy_ ? policy_->CheckCreate(ctx, nullptr, &t.storage, rel)
                                   : base::Status(base::Fail(e2epolicy::Refused(e2epolicy::ReasonPermission)));
    if (checked) return base::Ok();
    if (!base::Is(checked.error(), e2epolicy::ErrEncryptionNotAllowed)) {
      return base::Fail(base::Error(doorperm::ErrPolicyUnavailable));
    }
    return base::Fail(base::Error(checked.error())
                          .AlsoIs(callerfs::ErrEncryptionRefused)
                          .WithPayload(callerfs::FaultPayload{callerfs::Fault::kDenied}));
  }

  base::Result<std::string> siblingAsNobody(const base::Context& ctx, int64_t storage_id, std::string_view folder,
                                            std::string_view name, base::Reader& body, int64_t size) const {
    plainTarget t = TRY(plain(ctx, storage_id));
    if (t.storage.ReadOnly) return base::Fail("read_only: the storage is read-only");
    std::string dir = folder == "." || folder == "/" ? "" : callerfs::TrimSlashes(folder);
    std::string wanted = callerfs::TrimSlashes(callerfs::JoinRel(dir, name));
    TRY(gate(ctx, storage_id, writegate::Writes(wanted)));
    TRY(clearOfEncryption(ctx, t, wanted));
    std::string rel = TRY(callerfs::UniqueDest(ctx, *t.drv, wanted));
    TRY(gate(ctx, storage_id, writegate::Writes(rel)));
    TRY(storage::EnsureFileTarget(ctx, t.drv.get(), rel));
    TRY(t.writer->Write(ctx, rel, body, size < 0 ? 0 : size));
    record(ctx, t, rel, size);
    return rel;
  }

  base::Status versionAsNobody(const base::Context& ctx, int64_t storage_id, std::string_view path,
                               base::Reader& body, int64_t size) const {
    plainTarget t = TRY(plain(ctx, storage_id));
    std::string rel = callerfs::TrimSlashes(path);
    TRY(gate(ctx, storage_id, writegate::Writes(rel).By(0)));
    TRY(clearOfEncryption(ctx, t, rel));
    TRY(storage::EnsureFileTarget(ctx, t.drv.get(), rel));
    writehook::Hold hold = TRY(writehook::Default().BeforeOverwrite(ctx, storage_id, rel));
    TRY(t.writer->Write(ctx, rel, body, size < 0 ? 0 : size));
    record(ctx, t, rel, size);
    return base::Ok();
  }

  struct writeTarget {
    model::Storage storage;
    principal::PrincipalPtr who;
  };

  base::Result<writeTarget> target(const base::Context& ctx, int64_t storage_id, std::optional<int64_t> actor) const {
    auto st = services_->Store->GetStorage(ctx, storage_id);
    if (!st) return base::Fail("storage row missing");
    if (!actor || *actor <= 0) return base::Fail("no person to write the results as");
    auto user = services_->Store->GetUser(ctx, *actor);
    if (!user || !db::AccountReaches(ctx, *services_->Store, &*user, storage_id)) {
      return base::Fail("the storage is no longer in the tenant of the person this job runs for");
    }
    auto who = std::make_shared<principal::Principal>(*user, services_->ACL, base::Duration::zero());
    return writeTarget{std::move(*st), std::move(who)};
  }

  // The write gate over the storage's live app locks, with the app the
  // context names, so an app's own locks do not stop its writes.
  base::Status gate(const base::Context& ctx, int64_t storage_id, const writegate::Target& t) const {
    std::optional<acl::Set> locks = services_->ACL ? services_->ACL->Locks(ctx, storage_id) : std::nullopt;
    if (!locks) return writegate::Check(nullptr, writegate::AppFrom(ctx), {t});
    acl::GateView view(*locks);
    return writegate::Check(&view, writegate::AppFrom(ctx), {t});
  }

  static callerfs::SessionOptions options(const base::Context& ctx, std::string storage) {
    callerfs::SessionOptions o;
    o.Origin = "plugin";
    o.Storage = std::move(storage);
    o.Parent = ctx;
    // A job's results are stored once it ended; its cancellation after
    // the call does not cut a store halfway.
    o.FinishStores = true;
    return o;
  }

  std::shared_ptr<const callerfs::Services> services_;
  std::shared_ptr<const e2epolicy::Service> policy_;
};

}  // namespace

std::shared_ptr<OutputSink> FilesOutputSink(callerfs::Services services) {
  return std::make_shared<filesSink>(std::move(services));
}

}  // namespace tavmo::runtime
