// DeleteObject and DeleteObjects: entries go to the storage's trash through
// the protocol write path; a key never removes a folder unless it names
// the folder with its trailing "/" and the folder is empty.
#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "kit/syspath/syspath.h"
#include "lib/xml/xml.h"
#include "protocols/s3/answers.h"
#include "protocols/s3/handler.h"
#include "protocols/s3/keys.h"

namespace tavmo::s3 {

namespace {

constexpr size_t kMaxDeleteBody = 8 << 20;
constexpr size_t kMaxDeleteKeys = 1000;

// The children of e named local, whatever their namespace.
std::vector<const xml::Element*> childrenNamed(const xml::Element& e, std::string_view local) {
  std::vector<const xml::Element*> out;
  for (const auto& c : e.Children) {
    if (c.N.Local == local) out.push_back(&c);
  }
  return out;
}

// Whether the file layer lets the caller delete key at all.
bool mayDelete(callerfs::Files& files, const model::Storage& st, const std::string& key) {
  if (st.ReadOnly) return false;
  auto t = files.Locate(key);
  return t && files.CanDo(*t, "files.delete");
}

std::string deleteRefusal(const model::Storage& st) {
  return st.ReadOnly ? "this bucket is read-only" : "you do not have write access to this key";
}

}  // namespace

bool Handler::deletesNothing(const base::Context& ctx, storage::Driver& drv, std::string_view key) const {
  bool slash = key.ends_with('/');
  std::string_view path = slash ? key.substr(0, key.size() - 1) : key;
  auto obj = drv.Stat(ctx, path);
  if (!obj) return false;
  bool dir = obj->Kind == storage::KindDir;
  if (!slash) return dir;
  if (!dir) return true;
  auto entries = drv.List(ctx, path);
  if (!entries) return true;
  for (const auto& e : *entries) {
    if (!syspath::IsName(e.Name)) return true;
  }
  return false;
}

void Handler::deleteObject(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st,
                           const std::string& sent) {
  const base::Context& ctx = r.Context();
  std::string key = sent;
  if (key.ends_with('/')) key.pop_back();
  if (key.empty()) return WriteError(w, r, 400, "InvalidRequest", "a key may not be empty");
  auto drv = writeTarget(w, r, st);
  if (!drv) return;
  // A delete that has begun ends even when the client goes away.
  auto [dctx, cancel] = storage::DetachMutation(ctx);
  base::Defer cancelling{[&] { cancel(); }};
  auto layer = layerFor(dctx, p, st);
  // The layer's rights first: a caller who may not delete the key learns
  // nothing of what is there.
  if (!mayDelete(layer->files, st, key)) return WriteError(w, r, 403, "AccessDenied", deleteRefusal(st));
  // The condition and the removal see no other write of the key through
  // this endpoint in between.
  keylock::Release unlock = lockKey(st, key);
  base::Defer unlocking{[&unlock] { unlock(); }};
  if (preconditionRefuses(w, r, drv, st, key)) return;
  if (deletesNothing(ctx, *drv, sent)) return WriteEmpty(w, r, 204);
  auto removed = layer->files.Remove(key, callerfs::Files::Kind::kAny);
  if (removed || callerfs::FaultOf(removed.error()) == callerfs::Fault::kNotFound) return WriteEmpty(w, r, 204);
  switch (callerfs::FaultOf(removed.error())) {
    case callerfs::Fault::kDenied:
      if (!base::Is(removed.error(), callerfs::ErrPurgeNeeded)) {
        return WriteError(w, r, 403, "AccessDenied", deleteRefusal(st));
      }
      // Where the storage keeps no trash, deleting is purging.
      return WriteError(w, r, 403, "AccessDenied", "permission denied: your account lacks the files.purge permission");
    case callerfs::Fault::kUnsupported: return WriteError(w, r, 501, "NotImplemented", "this storage cannot delete");
    default: return StorageFailed(w, r, true, removed.error());
  }
}

void Handler::deleteObjects(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p,
                            const model::Storage& st) {
  const base::Context& ctx = r.Context();
  if (st.ReadOnly) return WriteError(w, r, 403, "AccessDenied", "this bucket is read-only");
  xml::Options opts;
  opts.MaxBytes = kMaxDeleteBody;
  auto doc = xml::Read(r.Body(), opts);
  if (!doc || doc->Root.N.Local != "Delete") {
    return WriteError(w, r, 400, "MalformedXML", "the delete request body could not be parsed");
  }
  std::vector<const xml::Element*> objects = childrenNamed(doc->Root, "Object");
  if (objects.empty()) return WriteError(w, r, 400, "MalformedXML", "no keys in the delete request");
  if (objects.size() > kMaxDeleteKeys) return WriteError(w, r, 400, "MalformedXML", "too many keys in one request");
  bool quiet = false;
  if (auto q = childrenNamed(doc->Root, "Quiet"); !q.empty()) {
    quiet = base::EqualFold(base::TrimSpace(q.front()->OwnText()), "true");
  }
  auto drv = driverOf(st);
  if (!drv) return WriteError(w, r, 500, "InternalError", "storage unavailable");

  struct failed {
    std::string key, code, message;
  };
  std::vector<std::string> deleted;
  std::vector<failed> errors;
  auto [dctx, cancel] = storage::DetachMutation(ctx);
  auto layer = layerFor(dctx, p, st);
  for (const xml::Element* o : objects) {
    auto keys = childrenNamed(*o, "Key");
    std::string sent = keys.empty() ? std::string() : keys.front()->OwnText();
    std::string key = sent;
    if (key.starts_with('/')) key.erase(0, 1);
    if (key.empty()) {
      errors.push_back({sent, "InvalidRequest", "empty key"});
      continue;
    }
    if (auto bad = KeyError(key); !bad) {
      KeyAnswer a = KeyErrorCode(bad.error());
      errors.push_back({sent, a.Code, a.Message});
      continue;
    }
    std::string withSlash = key;
    if (key.ends_with('/')) key.pop_back();
    if (key.empty()) {
      errors.push_back({sent, "InvalidRequest", "empty key"});
      continue;
    }
    if (!mayDelete(layer->files, st, key)) {
      errors.push_back({sent, "AccessDenied", "no write access to this key"});
      continue;
    }
    if (deletesNothing(dctx, **drv, withSlash)) {
      deleted.push_back(sent);
      continue;
    }
    auto removed = layer->files.Remove(key, callerfs::Files::Kind::kAny);
    if (!removed && callerfs::FaultOf(removed.error()) != callerfs::Fault::kNotFound) {
      const base::Error& err = removed.error();
      StorageAnswer a = StorageAnswerFor(err);
      if (callerfs::FaultOf(err) == callerfs::Fault::kDenied) a = {403, "AccessDenied", "no purge access to this key"};
      if (a.Code == "InternalError") base::DefaultLogger().Warn("s3api: bulk delete", {{"key", key}, {"err", err}});
      errors.push_back({sent, std::string(a.Code), std::string(a.Message)});
      continue;
    }
    deleted.push_back(sent);
  }
  cancel();
  xml::Writer x = S3Doc();
  x.Open(kXMLNS, "DeleteResult");
  if (!quiet) {
    for (const auto& k : deleted) x.Open(kXMLNS, "Deleted").Leaf(kXMLNS, "Key", k).Close();
  }
  for (const auto& e : errors) {
    x.Open(kXMLNS, "Error").Leaf(kXMLNS, "Key", e.key).Leaf(kXMLNS, "Code", e.code).Leaf(kXMLNS, "Message", e.message).Close();
  }
  WriteXML(w, r, 200, x.Take());
}

}  // namespace tavmo::s3
