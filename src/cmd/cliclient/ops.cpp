// Queued server work followed to its end, and the moves and copies built on
// it, with the plan that decides where the source lands.
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/decode_impl.h"
#include "cmd/cliclient/progress.h"
#include "cmd/cliclient/request_impl.h"

namespace tavmo::cliclient {

namespace {

constexpr base::Duration kDefaultPoll = base::milliseconds(500);

// What planTransfer decides.
struct transferPlan {
  RemotePath folder;          // receives the source
  std::optional<std::string> name;  // a new name, when the target names the file itself
  RemotePath to;
  bool renameInPlace = false;
};

// The operation's end judged: "ok" passes, the other ends are OpErrors.
OpResult judged(Op op, std::string raw) {
  OpResult r;
  if (op.Status != "ok") r.Err = base::Fail(opFailure(op));
  r.Op = std::move(op);
  r.Raw = std::move(raw);
  return r;
}

base::Result<transferPlan> planTransfer(const Client& c, const base::Context& ctx, std::string_view verb,
                                        const RemotePath& src, std::string_view target) {
  RemotePath dst = TRY(ParseRemotePath(target));
  bool folder = dst.IsRoot() || target.ends_with('/') || remoteIsDir(c, ctx, dst.Adapter, dst.Rel);
  transferPlan plan;
  if (folder) {
    plan.folder = dst;
    plan.to = dst.Join(src.Base());
    return plan;
  }
  plan.folder = dst.Dir();
  plan.name = dst.Base();
  plan.to = dst;
  if (verb == "move" && src.Adapter == dst.Adapter && src.Dir().Rel == dst.Dir().Rel) {
    plan.renameInPlace = true;
    return plan;
  }
  auto there = entry(c, ctx, dst.Adapter, dst.Rel);
  if (there) {
    return base::Fail(base::Error(fmt::format("{}: {} - nothing was {}; remove it first or pick another name",
                                              ErrTargetExists.message(), dst.String(),
                                              verb == "move" ? "moved" : "copied"))
                          .WithSentinel(ErrTargetExists));
  }
  if (!base::Is(there.error(), ErrNoSuchEntry)) return base::Fail(there.error());
  return plan;
}

// Posts the move or copy and follows its operation.
base::Status transfer(const Client& c, const base::Context& ctx, std::string_view verb, const RemotePath& src,
                      const transferPlan& plan, Transfer& out) {
  nlohmann::ordered_json body{{"source", nlohmann::ordered_json::array({src.String()})},
                              {"target", plan.folder.String()}};
  if (plan.name) body["name"] = *plan.name;
  std::string raw = TRY(postJSON(c, ctx, verb == "move" ? "/api/files/move" : "/api/files/copy", body));
  OpResult settled = settle(c, ctx, std::move(raw));
  out.Op = settled.Op;
  out.Raw = std::move(settled.Raw);
  if (!settled.Err) return settled.Err;
  if (!settled.Op) return base::Fail(base::Errorf("the server accepted the {} but named no operation to follow", verb));
  return base::Ok();
}

base::Result<Transfer> startAndRun(const Client& c, const base::Context& ctx, std::string_view verb,
                                   std::string_view source, std::string_view target, std::string_view root_refusal,
                                   Transfer* planned) {
  RemotePath src = TRY(ParseRemotePath(source));
  if (src.IsRoot()) return base::Fail(std::string(root_refusal));
  transferPlan plan = TRY(planTransfer(c, ctx, verb, src, target));
  Transfer t;
  t.Into = !plan.name.has_value();
  t.Folder = plan.folder;
  t.To = plan.to;
  base::Status st;
  if (plan.renameInPlace) {
    auto raw = rename(c, ctx, src.Adapter, src.Rel, *plan.name);
    if (raw) {
      t.Raw = std::move(*raw);
    } else {
      st = base::Fail(raw.error());
    }
  } else {
    st = transfer(c, ctx, verb, src, plan, t);
  }
  if (!st) {
    if (planned != nullptr) *planned = std::move(t);
    return base::Fail(st.error());
  }
  if (planned != nullptr) *planned = t;
  return t;
}

}  // namespace

bool Op::Finished() const {
  return Status == "ok" || Status == "failed" || Status == "partial" || Status == "cancelled";
}

std::string OpError::Error() const {
  std::string reason = !Op.ErrorText.empty() ? Op.ErrorText : !Op.Error.empty() ? Op.Error : Op.Message;
  if (Op.Status == "partial") {
    if (reason.empty()) {
      return fmt::format("operation #{} finished with {} of {} item(s) failed", Op.ID, Op.Failed, Op.Total);
    }
    return fmt::format("operation #{} finished with {} of {} item(s) failed: {}", Op.ID, Op.Failed, Op.Total, reason);
  }
  if (Op.Status == "cancelled") return fmt::format("operation #{} was cancelled", Op.ID);
  return fmt::format("operation #{} failed: {}", Op.ID, reason.empty() ? "no reason given" : reason);
}

base::Error opFailure(const Op& op) {
  OpError e{op};
  std::string text = e.Error();
  return base::Error(std::move(text)).WithPayload(std::move(e));
}

base::Result<std::pair<Op, std::string>> Client::GetOp(const base::Context& ctx, int64_t id) const {
  Request r = TRY(newRequest(*this, ctx, "GET", "/api/files/ops/" + std::to_string(id)));
  std::string raw = TRY(doJSON(*this, std::move(r)));
  auto op = decodeOp(raw);
  if (!op) return base::Fail(base::Wrap(op.error(), "parse operation"));
  return std::pair<Op, std::string>(std::move(*op), std::move(raw));
}

OpResult Client::WaitOp(const base::Context& ctx, int64_t id) const {
  const base::Duration every = OpPollInterval.count() > 0 ? OpPollInterval : kDefaultPoll;
  OpResult last;
  // The context ended while the operation ran: the last state read stays,
  // whether the end came between two polls or in the middle of one.
  auto stopped = [&] {
    base::Error why = ctx.Err() ? base::Error(base::kErrCanceled) : ctx.Err().error();
    last.Err = base::Fail(Rephrase(why, fmt::format("stopped waiting for operation #{} ({}); the server carries on "
                                                    "with it: {}",
                                                    id, last.Op->Status, why.message())));
    return last;
  };
  const OpProgress* progress = OpProgressOf(ctx);
  for (;;) {
    auto got = GetOp(ctx, id);
    if (!got) {
      if (last.Op && ctx.Done()) return stopped();
      OpResult failed;
      failed.Err = base::Fail(got.error());
      return failed;
    }
    if (progress != nullptr) (*progress)(got->first);
    if (got->first.Finished()) return judged(std::move(got->first), std::move(got->second));
    last.Op = std::move(got->first);
    last.Raw = std::move(got->second);
    if (ctx.WaitFor(every)) return stopped();
  }
}

base::Result<std::optional<Op>> opOf(std::string_view raw) {
  auto op = decodeOpEnvelope(raw);
  if (!op) return base::Fail(base::Wrap(op.error(), "parse answer"));
  if (!*op || (*op)->ID <= 0) return std::optional<Op>();
  return op;
}

OpResult settle(const Client& c, const base::Context& ctx, std::string raw) {
  auto op = opOf(raw);
  if (!op || !*op) {
    OpResult r;
    r.Raw = std::move(raw);
    if (!op) r.Err = base::Fail(op.error());
    return r;
  }
  if ((*op)->Finished()) return judged(std::move(**op), std::move(raw));
  return c.WaitOp(ctx, (*op)->ID);
}

base::Result<Transfer> Client::Move(const base::Context& ctx, std::string_view source, std::string_view target,
                                    Transfer* planned) const {
  return startAndRun(*this, ctx, "move", source, target, "cannot move a storage root", planned);
}

base::Result<Transfer> Client::Copy(const base::Context& ctx, std::string_view source, std::string_view target,
                                    Transfer* planned) const {
  return startAndRun(*this, ctx, "copy", source, target, "cannot copy a storage root - copy its folders", planned);
}

base::Result<bool> Client::IsDir(const base::Context& ctx, std::string_view remote) const {
  RemotePath p = TRY(ParseRemotePath(remote));
  if (p.IsRoot()) return true;
  return remoteIsDir(*this, ctx, p.Adapter, p.Rel);
}

base::Result<ListEntry> entry(const Client& c, const base::Context& ctx, const std::string& storage,
                              const std::string& rel) {
  if (rel.empty()) return base::Fail("a storage root is not a file");
  RemotePath p{storage, rel};
  auto missing = [&] {
    return base::Error(fmt::format("{}: {}", p.String(), ErrNoSuchEntry.message())).WithSentinel(ErrNoSuchEntry);
  };
  auto l = c.List(ctx, p.Dir().String());
  if (!l) {
    const APIError* api = AsAPIError(l.error());
    if (api != nullptr && api->Status == 404) return base::Fail(missing());
    return base::Fail(l.error());
  }
  std::string base = p.Base();
  for (ListEntry& e : l->Files) {
    if (e.Basename == base) return std::move(e);
  }
  return base::Fail(missing());
}

base::Result<int64_t> Client::NodeID(const base::Context& ctx, std::string_view remote) const {
  RemotePath p = TRY(ParseRemotePath(remote));
  ListEntry e = TRY(entry(*this, ctx, p.Adapter, p.Rel));
  if (e.ID && *e.ID > 0) return *e.ID;
  return base::Fail(base::Errorf(
      "{} has no record on the server yet: it is on the storage but not catalogued (the next scan of the storage "
      "catalogues it); pass --id when you know it",
      p.String()));
}

}  // namespace tavmo::cliclient
