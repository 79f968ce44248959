// The call's storage over the caller's file system (callerstorage.h).
#include "apps/runtime/callerstorage.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "content/writepath/writepath.h"
#include "files/callerfs/caller.h"
#include "files/callerfs/callerfs.h"
#include "files/callerfs/files.h"
#include "files/callerfs/session.h"

namespace tavmo::runtime {

namespace {

class callerStorage final : public CallStorage {
 public:
  callerStorage(callerfs::Services services, principal::PrincipalPtr caller, std::string storage,
                base::Context parent)
      : session_(std::make_shared<const callerfs::Services>(std::move(services)), std::move(caller),
                 sessionOptions(std::move(storage), std::move(parent))) {}

  base::Result<storage::Reader> Open(const base::Context& ctx, std::string_view rel) override {
    auto readable = session_.files().OpenRead(rel);
    if (!readable) return base::Fail(readable.error());
    return readable->Source.Open(ctx);
  }

  base::Result<storage::Object> Stat(const base::Context&, std::string_view rel) override {
    auto e = session_.files().Stat(rel);
    if (!e) return base::Fail(e.error());
    storage::Object o;
    o.Path = callerfs::CleanRel(rel);
    o.Name = e->Name;
    o.Size = e->Size;
    o.Kind = std::string(e->Dir ? storage::KindDir : storage::KindFile);
    o.Mime = e->Mime;
    o.Etag = e->Etag;
    o.Mtime = e->Mtime;
    return o;
  }

 private:
  // Paths are always inside the call's storage.
  static callerfs::SessionOptions sessionOptions(std::string storage, base::Context parent) {
    callerfs::SessionOptions o;
    o.Origin = "apps";
    o.Storage = std::move(storage);
    o.Parent = std::move(parent);
    return o;
  }

  callerfs::Session session_;
};

// A storage read as it is, for calls no person is behind (scheduled
// jobs): what they may name is held elsewhere (the files the app keeps
// state on), and only inside the storage.
class driverStorage final : public CallStorage {
 public:
  explicit driverStorage(storage::DriverPtr drv) : drv_(std::move(drv)) {}

  base::Result<storage::Reader> Open(const base::Context& ctx, std::string_view rel) override {
    return drv_->Read(ctx, callerfs::CleanRel(rel));
  }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view rel) override {
    return drv_->Stat(ctx, callerfs::CleanRel(rel));
  }

 private:
  storage::DriverPtr drv_;
};

}  // namespace

std::shared_ptr<CallStorage> DriverStorage(storage::DriverPtr driver) {
  return std::make_shared<driverStorage>(std::move(driver));
}

std::shared_ptr<CallStorage> CallerStorage(callerfs::Services services, principal::PrincipalPtr caller,
                                           std::string storage, base::Context parent) {
  return std::make_shared<callerStorage>(std::move(services), std::move(caller), std::move(storage),
                                         std::move(parent));
}

}  // namespace tavmo::runtime
