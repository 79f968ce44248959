#include "files/callerfs/session.h"

namespace tavmo::callerfs {

namespace {

CallerOptions callerOptions(const SessionOptions& o) {
  CallerOptions c;
  c.Parent = o.Parent;
  return c;
}

}  // namespace

FilesOptions Session::filesOptions(writepath::Syncer* rows, writepath::WriteGroup* group, const SessionOptions& o) {
  FilesOptions f;
  f.Origin = o.Origin;
  f.Rows = rows;
  f.Group = group;
  f.Mime = o.Mime;
  f.FinishStores = o.FinishStores;
  f.Quiet = o.Quiet;
  f.SpendApprovals = o.SpendApprovals;
  if (!o.Storage.empty()) {
    f.Split = [name = o.Storage](std::string_view path) { return std::make_pair(name, CleanRel(path)); };
  } else {
    f.Split = SplitRef;
  }
  return f;
}

Session::Session(std::shared_ptr<const Services> services, principal::PrincipalPtr who, SessionOptions options)
    : services_(std::move(services)),
      rows_(NewSyncer(*services_, options.Origin)),
      caller_(*services_, std::move(who), callerOptions(options)),
      files_(*services_, caller_, filesOptions(&rows_, services_->Writes.get(), options)) {}

std::unique_ptr<Session> RequestSession(std::shared_ptr<const Services> services, const base::Context& ctx,
                                        std::string origin) {
  if (!services) return nullptr;
  auto who = principal::FromRequest(ctx, services->ACL);
  if (!who) return nullptr;
  SessionOptions o;
  o.Origin = std::move(origin);
  o.Parent = ctx;
  return std::make_unique<Session>(std::move(services), std::move(who), std::move(o));
}

std::pair<std::string, std::string> SplitRef(std::string_view path) {
  if (auto sep = path.find("://"); sep != std::string_view::npos) {
    return {std::string(path.substr(0, sep)), CleanRel(path.substr(sep + 3))};
  }
  return SplitPath(path);
}

}  // namespace tavmo::callerfs
