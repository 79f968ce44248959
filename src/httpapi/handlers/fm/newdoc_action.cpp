// The file manager's "newfile" action: a blank document of a chosen type
// in a folder, with a dry run that tells whether a name is free and which
// free name to suggest. The blank is stored through the caller's file
// system: it lands under a temporary name and takes its final name with a
// rename that never replaces, so a file that appeared meanwhile is never
// overwritten.
#include "httpapi/handlers/fm/newdoc_action.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "files/callerfs/files.h"
#include "files/callerfs/freename.h"
#include "files/callerfs/session.h"
#include "backends/storage/guards.h"
#include "backends/storage/landing.h"
#include "content/writehook/writehook.h"

namespace tavmo::handlers::fm {

namespace {

// The extension of name from its last "." (without it), "" when none.
std::string_view newdocOwnExt(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string newdocTargetText(const model::Storage& st, std::string_view path) {
  return st.Name + "://" + std::string(base::Trim(path, "/"));
}

void newdocTaken(http::ResponseWriter& w, const newDocPlan& plan, std::string_view path,
                 const std::string& suggested, bool dry) {
  if (dry) {
    nlohmann::ordered_json j{{"dry_run", true},
                             {"path", newdocTargetText(plan.storage, path)},
                             {"name", plan.name},
                             {"taken", true},
                             {"code", "NAME_TAKEN"}};
    if (!suggested.empty()) j["suggested"] = suggested;
    kit::WriteJSON(w, 200, j);
    return;
  }
  kit::WriteJSON(w, 409, nlohmann::ordered_json{{"error", "a file with that name already exists here"},
                                           {"code", "NAME_TAKEN"},
                                           {"name", plan.name},
                                           {"suggested", suggested}});
}

}  // namespace

std::optional<newDocRequest> readNewDocRequest(const nlohmann::json& body) {
  auto target = mutationText(body, "path");
  auto name = mutationText(body, "name");
  auto type = mutationText(body, "type");
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return false;
    if (!it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto exact = flag("exact_name");
  auto dry = flag("dry_run");
  if (!target || !name || !type || !exact || !dry) return std::nullopt;
  return newDocRequest{*target, *name, *type, *exact, *dry};
}

std::pair<std::string, std::string> resolveNewDocName(std::string_view typed, const newdoc::Type& ty,
                                                      bool exact_name) {
  std::string name(base::TrimSpace(typed));
  if (name.empty() || name.find_first_of("/\\") != std::string::npos ||
      name.find_first_not_of('.') == std::string::npos)
    return {"", "BAD_NAME"};
  const std::string wanted = "." + ty.Ext;
  if (!exact_name || ty.ExtRequired) {
    std::string_view own = newdocOwnExt(name);
    bool has = name.rfind('.') != std::string::npos;
    if (!has || base::ToLower(std::string(".") + std::string(own)) != base::ToLower(wanted)) name += wanted;
  } else if (const newdoc::Type* other = newdoc::Lookup(newdoc::normalizeExt(newdocOwnExt(name)));
             name.rfind('.') != std::string::npos && other && other->ExtRequired) {
    return {"", "EXT_NEEDS_TYPE"};
  }
  if (base::ToLower(name) == base::ToLower(wanted)) return {"", "BAD_NAME"};
  auto checked = kit::CheckUploadName(name);
  if (!checked) return {"", "BAD_NAME"};
  return {*checked, ""};
}

std::string freeNewDocName(const base::Context& ctx, storage::Driver& d, std::string_view path) {
  auto free = callerfs::uniqueDest(ctx, d, "", path, callerfs::numberedName);
  if (!free || free->empty()) return "";
  auto cut = free->rfind('/');
  return cut == std::string::npos ? *free : free->substr(cut + 1);
}

bool Manager::planNewDoc(http::ResponseWriter& w, http::Request& r, std::string_view target, std::string_view name,
                         std::string_view type, bool exact_name, newDocPlan& plan) {
  const base::Context& ctx = r.Context();
  std::shared_ptr<const std::string> blob;
  if (const newdoc::Type* builtin = newdoc::Lookup(type)) {
    plan.ty = *builtin;
  } else if (AppDocs && type.starts_with("app:")) {
    auto doc = AppDocs->NewDocument(ctx, type);
    if (doc) {
      auto bytes = AppDocs->NewDocumentBytes(ctx, type);
      if (!bytes) {
        kit::WriteErrorText(w, 500, bytes.error().message());
        return false;
      }
      plan.ty = newdoc::Type{doc->Ext, "app", doc->MIME, "app", true, std::string(type), doc->App};
      blob = std::make_shared<const std::string>(std::move(*bytes));
    }
  }
  if (plan.ty.Ext.empty()) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"code", "UNSUPPORTED_TYPE"},
                                             {"error", "unsupported document type: " + std::string(type)}});
    return false;
  }

  auto [final, code] = resolveNewDocName(name, plan.ty, exact_name);
  if (code == "EXT_NEEDS_TYPE") {
    std::string ext = base::ToLower(std::string(newdocOwnExt(base::TrimSpace(name))));
    kit::WriteJSON(w, 400, nlohmann::ordered_json{
                          {"code", "EXT_NEEDS_TYPE"},
                          {"error", "a ." + ext + " file is created as its own type; an empty one would not open"},
                          {"ext", ext}});
    return false;
  }
  if (!code.empty()) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "bad file name"}, {"code", code}});
    return false;
  }
  plan.name = final;

  auto dir = resolveAdapterDir(w, r, target, "files.create");
  if (!dir) return false;
  if (dir->storage.ReadOnly) {
    kit::WriteError(w, r, 403, "read_only");
    return false;
  }
  plan.storage = dir->storage;
  plan.destRel = dir->folder;
  plan.names = dir->names;

  if (!plan.ty.App) {
    auto bytes = newdoc::Bytes(plan.ty.Ext);
    if (!bytes) {
      kit::WriteErrorText(w, 500, bytes.error().message());
      return false;
    }
    blob = *bytes;
  }
  plan.blob = blob ? blob : std::make_shared<const std::string>();

  int64_t size = static_cast<int64_t>(plan.blob->size());
  if (auto ok = checkQuota(ctx, size, 0); !ok) {
    if (base::Is(ok.error(), quota::kErrExceeded)) {
      base::DefaultLogger().Info("newfile refused: quota", {{"user", quota::OwnerFrom(ctx)}, {"size", size}});
      kit::WriteError(w, r, 413, "quota_exceeded", {}, {"code", "QUOTA_EXCEEDED"});
    } else {
      kit::WriteErrorText(w, 500, ok.error().message());
    }
    return false;
  }

  auto drv = StorageResolver(plan.storage.ID);
  if (!drv) {
    kit::WriteErrorText(w, 500, "no driver: " + drv.error().message());
    return false;
  }
  plan.wr = storage::As<storage::Writer>(*drv);
  if (!plan.wr) {
    kit::WriteErrorText(w, 501, "driver does not support write");
    return false;
  }
  plan.drv = *drv;
  return true;
}

void Manager::vfNewFile(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto body = readMutationBody(w, r);
  if (!body) return;
  auto req = readNewDocRequest(*body);
  if (!req) {
    kit::WriteBadJSON(w, r);
    return;
  }

  newDocPlan plan;
  if (!planNewDoc(w, r, req->path, req->name, req->type, req->exact_name, plan)) return;
  const std::string path = JoinRel(plan.destRel, plan.name);
  if (kit::Gate(w, r, ACL.get(), plan.storage.ID, {kit::GateTarget(path, syspath::VerbWrite)})) return;

  if (auto ok = storage::EnsureFileTarget(ctx, plan.drv.get(), path); !ok) {
    if (req->dry_run && base::Is(ok.error(), storage::ErrKindMismatch)) {
      newdocTaken(w, plan, path, freeNewDocName(ctx, *plan.drv, path), true);
      return;
    }
    kit::WriteErrorText(w, kit::MapDriverErr(&ok.error()), ok.error().message());
    return;
  }

  auto seen = plan.drv->Stat(ctx, path);
  if (seen) {
    newdocTaken(w, plan, path, freeNewDocName(ctx, *plan.drv, path), req->dry_run);
    return;
  }
  if (storage::IsNameTooLong(&seen.error())) {
    kit::WriteNameRefusal(w, r, seen.error());
    return;
  }
  if (!base::Is(seen.error(), storage::ErrNotFound)) {
    base::DefaultLogger().Warn("newfile refused: existence check inconclusive",
                               {{"storage", plan.storage.Name}, {"path", path}, {"err", seen.error()}});
    kit::WriteJSON(w, 503, nlohmann::ordered_json{
                          {"code", "EXISTS_CHECK_FAILED"},
                          {"error", "could not check whether that file already exists: " + seen.error().message()}});
    return;
  }

  // The name is free.
  if (req->dry_run) {
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"dry_run", true},
                                             {"path", newdocTargetText(plan.storage, path)},
                                             {"name", plan.name},
                                             {"taken", false}});
    return;
  }
  // The caller's file system judges the blank (the right to create it,
  // its name, the encryption policy, the quota) and writes its row, event
  // and announcement; the storing step lands it by a rename that never
  // replaces, so a file that came meanwhile stays.
  auto fs = WriteSession(*this, ctx, plan.storage.Name);
  if (!fs) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return;
  }
  const int64_t size = static_cast<int64_t>(plan.blob->size());
  callerfs::PutOptions o;
  o.Exclusive = true;
  o.Mime = plan.ty.MIME;
  o.Head = [&](const base::Context&, size_t n) -> base::Result<std::string> { return plan.blob->substr(0, n); };
  auto stored = fs->files().Store(path, size, o, [&](const base::Context& c, storage::Driver&, const std::string& rel) {
    auto started = std::chrono::steady_clock::now();
    base::StringReader blob(*plan.blob);
    storage::Landing landing(plan.drv, plan.destRel);
    base::Status wrote = landing.Put(c, rel, blob, size, LandingTag(), false);
    if (wrote && Throughput) Throughput("write", size, std::chrono::steady_clock::now() - started);
    return wrote;
  });
  if (!stored) {
    const base::Error& err = stored.error();
    if (callerfs::FaultOf(err) == callerfs::Fault::kExists) {
      // Someone made that name meanwhile: theirs stays.
      newdocTaken(w, plan, path, freeNewDocName(ctx, *plan.drv, path), false);
      return;
    }
    if (callerfs::FaultOf(err) == callerfs::Fault::kQuota) {
      kit::WriteError(w, r, 413, "quota_exceeded", {}, {"code", "QUOTA_EXCEEDED"});
      return;
    }
    if (WriteLayerRefusal(*this, w, r, plan.storage, path, err)) return;
    base::DefaultLogger().Warn("newfile failed", {{"storage", plan.storage.Name},
                                                  {"path", path},
                                                  {"type", plan.ty.Ext},
                                                  {"reason", err}});
    kit::WriteDriverErr(w, r, "write", err);
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"path", newdocTargetText(plan.storage, path)},
                                           {"name", plan.name},
                                           {"ext", plan.ty.Ext},
                                           {"size", size},
                                           {"mime", plan.ty.MIME}});
}

}  // namespace tavmo::handlers::fm
