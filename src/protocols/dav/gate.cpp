#include "access/perm/catalogue.h"
#include "access/writegate/writegate.h"
#include "base/strings.h"
#include "base/url.h"
#include "edge/basepath/basepath.h"
#include "kit/leafname/leafname.h"
#include "protocols/dav/internal.h"
#include "files/doorperm/doorperm.h"

namespace tavmo::dav {

namespace {

const gateVerdict kGo{};

gateVerdict refuse(int status, std::string message) { return {status, std::move(message)}; }

gateVerdict lacks(std::string_view perm) {
  return refuse(403, "permission denied: your account lacks the " + std::string(perm) + " permission");
}

const std::string kEncryptionRefused = "creating an encrypted folder or file is not allowed here";
const std::string kEncryptionUndecided = "could not check the encryption policy";

gateVerdict encryption(doorperm::Encryption e) {
  if (e == doorperm::EncryptionRefused) return refuse(403, kEncryptionRefused);
  if (e == doorperm::EncryptionUndecided) return refuse(500, kEncryptionUndecided);
  return kGo;
}

enum class methodClass { none, read, write };

struct methodRule {
  methodClass cls;
  std::string_view scope;
};

methodRule classify(std::string_view m) {
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "PROPFIND") return {methodClass::read, "read"};
  if (m == "PUT" || m == "LOCK" || m == "UNLOCK" || m == "MKCOL" || m == "COPY" || m == "MOVE" || m == "PROPPATCH") {
    return {methodClass::write, "write"};
  }
  if (m == "DELETE") return {methodClass::write, "delete"};
  return {methodClass::none, ""};
}

}  // namespace

std::optional<std::string> Handler::newNameRefused(const base::Context& ctx, davFS& fs, const model::Storage& st,
                                                   const std::string& rel, bool file) {
  if (rel.empty()) return std::nullopt;
  auto checked = leafname::Check(base::PathBase(rel));
  if (checked) return std::nullopt;
  if (file) {
    // An existing file keeps its name.
    if (auto drv = fs.caller().DriverFor(st); drv && (*drv)->Stat(ctx, rel)) return std::nullopt;
  }
  if (const auto* le = base::As<leafname::Error>(checked.error())) return le->Message();
  return checked.error().message();
}

gateVerdict Handler::gateWrite(const base::Context& ctx, davFS& fs, const model::Storage& st, const std::string& rel,
                               std::string_view method, bool dest) {
  if (st.ReadOnly) return refuse(403, "storage is read-only");
  auto drv = fs.caller().DriverFor(st);
  if (!drv) return refuse(500, "storage driver unavailable");
  storage::Capabilities caps = storage::ComputeCapabilities(**drv);
  if ((method == "PUT" || method == "COPY") && !caps.Write) return refuse(403, "storage does not support writes");
  if (method == "MOVE" && !caps.Move) return refuse(403, "storage does not support move");
  if (method == "MKCOL" && !caps.Mkdir) return refuse(403, "storage does not support mkdir");
  if (method == "DELETE" && !caps.Delete) return refuse(403, "storage does not support delete");
  auto set = fs.caller().ACLSet(st);
  if (!set) return refuse(500, "acl load failed");
  acl::GateView locks(*set);
  writegate::Target target = method == "COPY" && !dest ? writegate::Names(rel) : writegate::Writes(rel);
  if (auto gated = writegate::Check(&locks, 0, {target}); !gated) {
    if (base::As<writegate::LockedError>(gated.error()) != nullptr) return refuse(423, gated.error().message());
    // A vault's key file is not the caller's to change: a conflict with
    // the vault, answered with the code every other door gives.
    if (base::Is(gated.error(), writegate::ErrVaultKeyFile))
      return refuse(409, "VAULT_KEYFILE: " + gated.error().message());
    return refuse(403, gated.error().message());
  }
  if (set->Effective(rel) < acl::LevelEditor) return refuse(403, "insufficient permissions");
  std::string need;
  if (method == "PUT" || method == "LOCK" || method == "PROPPATCH" || (method == "COPY" && dest)) {
    need = doorperm::WriteNeed(ctx, drv->get(), nullptr, rel);
  } else if (method == "MKCOL") {
    need = doorperm::PermCreate;
  } else if (method == "DELETE") {
    need = "files.delete";
  }
  if (!need.empty() && !set->Can(rel, need)) return lacks(need);
  if ((method == "PUT" || method == "LOCK") && !dest) {
    return encryption(doorperm::EncryptionAllowed(ctx, cfg.E2EPolicy.get(), drv->get(), &st, rel));
  }
  return kGo;
}

gateVerdict Handler::gateDownload(const base::Context& ctx, davFS& fs, const std::string& seg, const std::string& rel) {
  auto st = fs.caller().Storage(seg);
  if (!st) return kGo;
  auto set = fs.caller().ACLSet(*st);
  if (!set) return kGo;
  if (set->Effective(rel) > acl::LevelNone && !set->AllowsAt(rel, doorperm::PermDownload)) {
    return lacks(doorperm::PermDownload);
  }
  return kGo;
}

gateVerdict Handler::gateDownloadLift(const base::Context& ctx, davFS& fs, const model::Storage& src,
                                      const std::string& srcRel, const model::Storage& dst, const std::string& dstRel) {
  auto srcSet = fs.caller().ACLSet(src);
  auto dstSet = src.ID == dst.ID ? srcSet : fs.caller().ACLSet(dst);
  if (!srcSet || !dstSet) return refuse(500, "acl load failed");
  auto drv = fs.caller().DriverFor(src);
  if (!drv) return refuse(500, "storage driver unavailable");
  auto lift = doorperm::TreeDownloadLifted(ctx, drv->get(), &*srcSet, srcRel, &*dstSet, dstRel);
  if (!lift) return refuse(500, "could not list the source folder");
  if (lift->Lifted) return lacks(doorperm::PermDownload);
  return kGo;
}

gateVerdict Handler::gateDestination(const base::Context& ctx, http::Request& r, davFS& fs, const model::Storage& st,
                                     const std::string& seg, const std::string& rel) {
  auto u = base::ParseURL(r.header.Get("Destination"));
  if (!u || u->path.empty()) return kGo;
  std::string dpath = u->path;
  if (std::string basePath = basepath::From(ctx); !basePath.empty()) {
    if (dpath == basePath) {
      dpath = "/";
    } else if (dpath.starts_with(basePath + "/")) {
      dpath = dpath.substr(basePath.size());
    } else {
      return refuse(502, "destination outside /dav");
    }
  }
  std::string rest;
  if (!SplitDavPath(dpath, rest)) return refuse(502, "destination outside /dav");
  StoragePath dp = SplitStoragePath(rest);
  if (dp.Storage.empty()) return refuse(502, "destination outside /dav");
  if (dp.Storage == seg && dp.Path == rel) return refuse(403, "the destination is the source");
  bool move = r.method == "MOVE";
  if (move && dp.Storage != seg) return refuse(502, "cross-storage MOVE is not supported (use COPY + DELETE)");
  model::Storage dst = st;
  if (dp.Storage != seg) {
    auto found = fs.caller().Storage(dp.Storage);
    if (!found) return refuse(409, "destination storage not found");
    dst = std::move(*found);
  }
  if (auto refused = newNameRefused(ctx, fs, dst, dp.Path, true)) return refuse(400, *refused);
  if (gateVerdict v = gateWrite(ctx, fs, dst, dp.Path, r.method, true); v.status != 0) return v;
  if (!move) {
    auto srcDrv = fs.caller().DriverFor(st);
    auto dstDrv = fs.caller().DriverFor(dst);
    if (!srcDrv || !dstDrv) return refuse(500, "storage driver unavailable");
    gateVerdict v = encryption(doorperm::CopyEncryptionAllowed(ctx, cfg.E2EPolicy.get(), srcDrv->get(), st.ID, rel,
                                                                dstDrv->get(), &dst, dp.Path));
    if (v.status != 0) return v;
  } else {
    auto set = fs.caller().ACLSet(st);
    if (!set) return refuse(500, "acl load failed");
    for (const std::string& need : perm::RelocateNeeds(st.ID, rel, st.ID, dp.Path)) {
      if (!set->Can(rel, need) || !set->Can(dp.Path, need)) return lacks(need);
    }
    auto drv = fs.caller().DriverFor(st);
    if (!drv) return refuse(500, "storage driver unavailable");
    gateVerdict v =
        encryption(doorperm::RenameEncryptionAllowed(ctx, cfg.E2EPolicy.get(), drv->get(), &st, rel, dp.Path));
    if (v.status != 0) return v;
  }
  return gateDownloadLift(ctx, fs, st, rel, dst, dp.Path);
}

gateVerdict Handler::preGate(http::Request& r, protocolauth::Principal& p, davFS& fs) {
  const base::Context& ctx = r.Context();
  methodRule rule = classify(r.method);
  if (rule.cls == methodClass::none) return refuse(405, "method not allowed");
  if (!p.HasScope(rule.scope)) return refuse(403, "token scope does not allow " + r.method);
  std::string rest;
  if (!SplitDavPath(r.url.path, rest)) return refuse(404, "outside /dav");
  StoragePath sp = SplitStoragePath(rest);
  if (rule.cls == methodClass::read) {
    if (r.method == "GET" && !sp.Storage.empty() && !sp.Path.empty()) return gateDownload(ctx, fs, sp.Storage, sp.Path);
    return kGo;
  }
  // The root's entries are the storages: none is made, removed or renamed here.
  bool rootEntry = sp.Path.empty() && (r.method == "MKCOL" || r.method == "PUT" || r.method == "DELETE" ||
                                       r.method == "MOVE");
  if (sp.Storage.empty() || rootEntry) return refuse(405, "the /dav root is read-only");
  auto st = fs.caller().Storage(sp.Storage);
  if (!st) return refuse(404, "storage not found");
  if (r.method == "PUT" || r.method == "LOCK" || r.method == "MKCOL") {
    if (auto refused = newNameRefused(ctx, fs, *st, sp.Path, r.method != "MKCOL")) return refuse(400, *refused);
  }
  if (gateVerdict v = gateWrite(ctx, fs, *st, sp.Path, r.method, false); v.status != 0) return v;
  // Quota and free space for PUT are the file layer's, counted by the net
  // growth when the body is opened; the replaced file is kept as a version
  // when the upload is stored.
  if (r.method == "COPY" || r.method == "MOVE") return gateDestination(ctx, r, fs, *st, sp.Storage, sp.Path);
  return kGo;
}

}  // namespace tavmo::dav
