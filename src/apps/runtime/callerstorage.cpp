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

namespace tavmo::runtime {

namespace {

class callerStorage final : public CallStorage {
 public:
  callerStorage(callerfs::Services services, principal::PrincipalPtr caller, std::string storage,
                base::Context parent)
      : services_(std::move(services)),
        rows_(callerfs::NewSyncer(services_, "apps")),
        caller_(services_, std::move(caller), callerOptions(std::move(parent))),
        storage_(std::move(storage)),
        files_(services_, caller_, filesOptions()) {}

  base::Result<storage::Reader> Open(const base::Context& ctx, std::string_view rel) override {
    auto readable = files_.OpenRead(rel);
    if (!readable) return base::Fail(readable.error());
    return readable->Source.Open(ctx);
  }

  base::Result<storage::Object> Stat(const base::Context&, std::string_view rel) override {
    auto e = files_.Stat(rel);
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
  static callerfs::CallerOptions callerOptions(base::Context parent) {
    callerfs::CallerOptions o;
    o.Parent = std::move(parent);
    return o;
  }
  callerfs::FilesOptions filesOptions() {
    callerfs::FilesOptions o;
    o.Origin = "apps";
    o.Rows = &rows_;
    // Paths are always inside the call's storage.
    o.Split = [name = storage_](std::string_view path) {
      return std::make_pair(name, callerfs::CleanRel(path));
    };
    return o;
  }

  callerfs::Services services_;
  writepath::Syncer rows_;
  callerfs::Caller caller_;
  std::string storage_;
  callerfs::Files files_;
};

}  // namespace

std::shared_ptr<CallStorage> CallerStorage(callerfs::Services services, principal::PrincipalPtr caller,
                                           std::string storage, base::Context parent) {
  return std::make_shared<callerStorage>(std::move(services), std::move(caller), std::move(storage),
                                         std::move(parent));
}

}  // namespace tavmo::runtime
