#include "content/e2ewatch/e2ewatch.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "backends/jobpool/jobpool.h"
#include "catalogue/model/apps.h"
#include "base/io.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/quota/quota.h"
#include "kit/e2eformat/keyfile.h"
#include "kit/pathkey/pathkey.h"
#include "lib/json/json.h"
#include "signin/auth/user.h"

namespace tavmo::e2ewatch {

namespace {

// A file's bytes up to the limit; empty when it cannot be read.
std::string readUpTo(const base::Context& ctx, storage::Driver& drv, std::string_view key, size_t limit) {
  auto opened = drv.Read(ctx, key);
  if (!opened || !*opened) return {};
  base::LimitReader limited(**opened, static_cast<int64_t>(limit));
  auto bytes = base::ReadAll(limited);
  (void)(*opened)->Close();
  return bytes ? std::move(*bytes) : std::string();
}

std::string dbPath(std::string_view rel) { return "/" + std::string(base::Trim(rel, "/")); }

std::optional<model::Node> nodeAt(const base::Context& ctx, db::Store& store, int64_t storage_id,
                                  std::string_view rel) {
  std::string clean(base::Trim(rel, "/"));
  if (clean.empty()) return std::nullopt;
  auto n = store.GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, dbPath(clean)));
  if (!n || n->DeletedAt) return std::nullopt;
  return std::move(*n);
}

void audit(const base::Context& ctx, db::Store& store, int64_t writer, std::string_view action,
           std::string target, const nlohmann::json& meta) {
  model::AuditEntry e;
  if (writer > 0) e.UserID = writer;
  e.Action = std::string(action);
  e.TargetType = "node";
  e.TargetID = std::move(target);
  e.Metadata = json::Dump(meta);
  (void)store.InsertAuditEntry(ctx, e);
}

}  // namespace

// ---- slot changes ------------------------------------------------------------------

std::pair<int64_t, std::optional<model::User>> WriterOf(const base::Context& ctx, db::Store* store) {
  if (const model::User* me = auth::UserFrom(ctx); me != nullptr && me->ID > 0) return {me->ID, *me};
  int64_t actor = quota::ActorFrom(ctx);
  if (actor <= 0) return {0, std::nullopt};
  if (store == nullptr) return {actor, std::nullopt};
  auto u = store->GetUser(ctx, actor);
  if (!u) return {actor, std::nullopt};
  return {actor, std::move(*u)};
}

std::optional<int64_t> OwnerOf(const base::Context& ctx, db::Store* store, int64_t storage_id,
                               std::string_view path) {
  if (store == nullptr) return std::nullopt;
  auto n = nodeAt(ctx, *store, storage_id, path);
  if (!n) return std::nullopt;
  auto owner = store->GetNodeOwner(ctx, n->ID);
  if (!owner || !*owner || **owner <= 0) return std::nullopt;
  return **owner;
}

Verdict Judge(const base::Context& ctx, db::Store* store, int64_t storage_id, std::string_view path) {
  Verdict v;
  std::tie(v.Writer, v.WriterAccount) = WriterOf(ctx, store);
  v.Owner = OwnerOf(ctx, store, storage_id, path);
  v.Allowed = (v.Owner && v.Writer > 0 && *v.Owner == v.Writer) || (v.WriterAccount && v.WriterAccount->Role == "admin");
  return v;
}

void Teller::Tell(const base::Context& ctx_in, int64_t storage_id, std::string_view path_in, bool is_file,
                  const std::vector<std::string>& changes, const std::string& origin, int64_t deleted, int64_t kept,
                  const Verdict& v, const base::Context* audit_ctx) const {
  const base::Context ctx = base::WithoutCancel(ctx_in);
  const base::Context& actx = audit_ctx != nullptr ? *audit_ctx : ctx;
  const std::string path(base::Trim(path_in, "/"));
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "/") name = path;

  nlohmann::json meta = {{"changes", changes},
                         {"rekey", std::find(changes.begin(), changes.end(), "rekey") != changes.end()},
                         {"origin", origin}};
  if (is_file) {
    meta["file"] = path;
    meta["kind"] = "file";
  } else {
    meta["folder"] = path;
  }
  if (Store) {
    if (auto st = Store->GetStorage(actx, storage_id)) meta["storage"] = st->Name;
  }
  if (deleted > 0) meta["versions_deleted"] = deleted;
  if (kept > 0) meta["versions_kept"] = kept;
  if (v.WriterAccount && !v.WriterAccount->Email.empty()) meta["actor_email"] = v.WriterAccount->Email;
  if (v.WriterAccount) {
    const model::User& u = *v.WriterAccount;
    std::string shown = !u.DisplayName.empty() ? u.DisplayName : !u.Username.empty() ? u.Username : u.Email;
    if (!shown.empty()) meta["actor_name"] = shown;
  }

  if (Store) {
    std::string target;
    if (auto n = nodeAt(actx, *Store, storage_id, path)) target = std::to_string(n->ID);
    model::AuditEntry e;
    if (v.Writer > 0) e.UserID = v.Writer;
    e.Action = "e2e.password_change";
    e.TargetType = "node";
    e.TargetID = target;
    e.Metadata = json::Dump(meta);
    if (auto st = Store->InsertAuditEntry(actx, e); !st)
      Log.Warn("e2e: could not audit a key-slot change", {{"storage", storage_id}, {"path", path}, {"err", st.error()}});
  }
  if (!Notify) return;
  notify::Event ev;
  ev.Event = "e2e.password_changed";
  // Versions kept by a rewrite the owner made are worth a look as well.
  ev.Severity = v.Owner && v.Writer > 0 && *v.Owner == v.Writer && kept == 0 ? "info" : "warning";
  ev.Body = path;
  ev.Meta = meta;
  ev.Node = notify::NodeRef{storage_id, path, name, 0};
  if (v.Writer > 0) {
    ev.Actor = notify::ActorRef{v.Writer, v.WriterAccount ? v.WriterAccount->Email : std::string()};
  }
  model::NotificationTarget target;
  target.Kind = is_file ? "file" : "dir";
  target.Path = notify::CleanTargetPath(path);
  ev.Target = target;
  if (v.Owner) ev.UserID = *v.Owner;
  auto send = [svc = Notify, log = Log, ctx, ev = std::move(ev)] {
    try {
      if (auto sent = svc->Send(ctx, ev); !sent) log.Warn("notify: key-slot change send", {{"err", sent.error()}});
    } catch (...) {
      log.Warn("notify: key-slot change panic", {{"recover", jobpool::PanicText(std::current_exception())}});
    }
  };
  if (Tasks == nullptr) return send();
  if (!Tasks->TryGo(send)) Log.Warn("notify: key-slot change dropped, the queue is full");
}

// ---- the key-file watcher ------------------------------------------------------------

bool OnlySecretsChanged(const std::vector<std::string>& classes) {
  if (classes.empty()) return false;
  for (const auto& c : classes)
    if (c != "password" && c != "recovery_key") return false;
  return true;
}

void Watch::OnWritten(const base::Context& ctx_in, int64_t storage_id, const model::Node& node,
                      const std::string& origin, bool updated) const {
  if (node.Name != kKeyFileName || !updated || node.Type == model::NodeTypeDir) return;
  const base::Context ctx = base::WithoutCancel(ctx_in);

  std::string cur, prev;
  bool compared = false;
  std::vector<model::NodeVersion> versions;
  storage::DriverPtr drv;
  if (Drivers) {
    if (auto d = Drivers(storage_id); d && *d) drv = *d;
  }
  if (drv) {
    cur = readUpTo(ctx, *drv, node.StorageKey.empty() ? node.Path : node.StorageKey, kKeyFileReadLimit);
    if (Kept && node.ID > 0) {
      if (auto listed = Kept->List(ctx, node.ID)) versions = std::move(*listed);
      if (!versions.empty()) {
        prev = readUpTo(ctx, *drv, versions.front().StorageKey, kKeyFileReadLimit);
        compared = !prev.empty();
      }
    }
  }
  const auto diff = e2eformat::DiffKeyFiles(prev, cur);

  std::string rel(base::Trim(node.Path, "/"));
  auto cut = rel.rfind('/');
  const std::string folderRel = cut == std::string::npos ? std::string() : rel.substr(0, cut);
  const std::string folder = "/" + folderRel;

  int64_t deleted = 0, kept = 0;
  std::optional<Verdict> verdict;
  // The deletions and the audit row commit together: one wait for the
  // disk on the writing task instead of one per row.
  bool recorded = false, told = false;
  auto record = [&](const base::Context& tx) -> base::Status {
    recorded = true;
    deleted = kept = 0;
    if (diff.KeyFile && diff.SecretChanged) {
      verdict = Judge(tx, Store.get(), storage_id, folderRel);
      if (Kept) {
        // A rewrite that changed more than the secret slots may be another
        // folder's key file, or a folder key made anew: the old versions may
        // then be the only way into the folder's files, so they stay.
        if (verdict->Allowed && OnlySecretsChanged(diff.Classes)) {
          for (const auto& v : versions) {
            if (auto st = Kept->HardDeleteVersion(tx, v.ID)) {
              ++deleted;
            } else {
              Log.Warn("e2e: could not delete an old key-file version",
                       {{"storage", storage_id}, {"path", node.Path}, {"err", st.error()}});
            }
          }
        } else {
          kept = static_cast<int64_t>(versions.size());
        }
      }
    }

    if (Store) {
      nlohmann::json meta = {{"storage_id", storage_id}, {"folder", folder},       {"origin", origin},
                             {"changes", diff.Classes},  {"compared", compared},   {"valid", diff.KeyFile}};
      if (deleted > 0) meta["versions_deleted"] = deleted;
      if (kept > 0) meta["versions_kept"] = kept;
      auto writer = verdict ? std::make_pair(verdict->Writer, verdict->WriterAccount) : WriterOf(tx, Store.get());
      if (writer.second && !writer.second->Email.empty()) meta["actor_email"] = writer.second->Email;
      audit(tx, *Store, writer.first, "e2e.key_file_rewritten", node.ID > 0 ? std::to_string(node.ID) : "", meta);
    }
    if (verdict && Tell) {
      Tell->Tell(ctx, storage_id, folderRel, false, diff.Classes, origin, deleted, kept, *verdict, &tx);
      told = true;
    }
    return base::Ok();
  };
  if (Store) {
    if (auto st = Store->WithTx(ctx, record); !st) {
      Log.Warn("e2e: the key-file watcher's rows did not commit", {{"storage", storage_id}, {"path", node.Path},
                                                                  {"err", st.error()}});
      if (!recorded) (void)record(ctx);
    }
  } else {
    (void)record(ctx);
  }
  if (verdict && Tell && !told) Tell->Tell(ctx, storage_id, folderRel, false, diff.Classes, origin, deleted, kept, *verdict);
}

}  // namespace tavmo::e2ewatch
