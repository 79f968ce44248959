#include "content/officesave/beside.h"

#include <ctime>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "content/e2e/e2e.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"

namespace tavmo::officesave {

// "title_<lang>" and "body_<lang>" for every built-in language, plus the
// title and body in the instance's default language.
struct Notice {
  nlohmann::json Meta = nlohmann::json::object();
  std::string Title, Body;
};
Notice NoticeMeta(std::string_view titleKey, std::string_view bodyKey, const srvtext::Vars& vars);

const std::set<std::string, std::less<>> BesideFormats = {"docx", "xlsx", "pptx", "docm", "xlsm",
                                                          "pptm", "odt",  "ods",  "odp"};

base::Error GateError::AsError() const { return base::Wrap(Err, "officesave: beside the document").WithPayload(*this); }

namespace {

std::shared_mutex freeSearchMu;
FreeSearch& installedSearch() {
  static FreeSearch s;
  return s;
}

// {folder with its trailing "/" or "", last segment}.
std::pair<std::string_view, std::string_view> splitLast(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string utcStamp(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The editors with the first who may create the path moved to the front;
// none when nobody may.
std::optional<std::vector<int64_t>> creatorFirst(const std::vector<int64_t>& editors, const MayCreateFunc& may,
                                                 std::string_view path) {
  if (!may) return std::nullopt;
  for (size_t i = 0; i < editors.size(); ++i) {
    if (!may(editors[i], path)) continue;
    std::vector<int64_t> out{editors[i]};
    for (size_t j = 0; j < editors.size(); ++j) {
      if (j != i) out.push_back(editors[j]);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string DocExt(std::string_view path) {
  auto [folder, last] = splitLast(path);
  (void)folder;
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(last.substr(dot + 1));
}

std::string FormatName(std::string_view ext) { return base::ToUpper(ext); }

bool BesideBytesOK(std::string_view head) { return head.size() >= 4 && head.substr(0, 4) == std::string_view("PK\x03\x04", 4); }

std::string BesideName(std::string_view path, std::string_view ext) {
  auto [folder, last] = splitLast(path);
  size_t dot = last.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? last : last.substr(0, dot);
  return std::string(folder) + std::string(stem) + "." + std::string(ext);
}

std::string ConflictName(std::string_view name, base::Time t) {
  auto [folder, last] = splitLast(name);
  std::string_view stem = last, ext;
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = last.substr(0, dot);
    ext = last.substr(dot);
  }
  return std::string(folder) + std::string(stem) + ".tavmo-conflict-" + utcStamp(t) + std::string(ext);
}

bool IsConflictName(std::string_view path) {
  static const RE2 re(R"(\.tavmo-conflict-\d{8}T\d{6}( \(\d+\))?(\.[^.]*)?$)");
  return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), re);
}

void SetFreeSearch(FreeSearch search) {
  std::unique_lock lk(freeSearchMu);
  installedSearch() = std::move(search);
}

base::Result<std::string> FreeName(const base::Context& ctx, const Env& env, int64_t storage_id,
                                   std::string_view wished) {
  if (!env.Driver) return base::Fail(std::string("officesave: no storage driver"));
  FreeSearch search;
  {
    std::shared_lock lk(freeSearchMu);
    search = installedSearch();
  }
  if (!search) return base::Fail(ErrNoFreeSearch);
  std::vector<TakenTest> taken;
  if (env.Store) {
    taken.emplace_back([&](std::string_view candidate) {
      auto n = env.Store->GetNodeByPath(ctx, storage_id,
                                        pathkey::Hash(storage_id, writepath::NormalizePath(candidate)));
      return n.has_value() && !n->DeletedAt;
    });
  }
  return search(ctx, *env.Driver, wished, taken, e2e::LooksEncryptedFile);
}

base::Result<std::string> BesideTarget(const base::Context& ctx, const Env& env, const model::Node& doc,
                                       std::string_view ext) {
  return FreeName(ctx, env, doc.StorageID, BesideName(doc.Path, ext));
}

base::Result<std::string> ConflictTarget(const base::Context& ctx, const Env& env, const model::Node& doc,
                                         std::string_view ext, base::Time t) {
  std::string name = doc.Name;
  if (!ext.empty() && ext != DocExt(name)) name = std::string(splitLast(BesideName(name, ext)).second);
  auto [folder, last] = splitLast(doc.Path);
  (void)last;
  return FreeName(ctx, env, doc.StorageID, std::string(folder) + ConflictName(name, t));
}

Notice NoticeMeta(std::string_view titleKey, std::string_view bodyKey, const srvtext::Vars& vars) {
  Notice n;
  for (const auto& lang : srvtext::BuiltinLanguages()) {
    n.Meta["title_" + lang] = srvtext::Text(lang, titleKey, vars);
    n.Meta["body_" + lang] = srvtext::Text(lang, bodyKey, vars);
  }
  std::string lang = srvtext::Pick({});
  n.Title = srvtext::Text(lang, titleKey, vars);
  n.Body = srvtext::Text(lang, bodyKey, vars);
  return n;
}

void Audit(const base::Context& ctx, const std::shared_ptr<db::Store>& store, std::string_view action,
           const std::vector<int64_t>& editors, int64_t node_id, nlohmann::json meta, const base::Logger& log) {
  if (!store) return;
  if (!meta.is_object()) meta = nlohmann::json::object();
  auto [actx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(5));
  model::AuditEntry row;
  row.Action = std::string(action);
  row.TargetType = "file";
  row.TargetID = std::to_string(node_id);
  row.CreatedAt = base::Now();
  if (!editors.empty()) {
    meta["editors"] = editors;
    if (auto u = store->GetUser(actx, editors.front())) row.UserID = u->ID;
  }
  row.Metadata = meta.dump();
  if (auto st = store->InsertAuditEntry(actx, row); !st) {
    log.Warn("office save: audit row not written", {{"action", row.Action}, {"err", st.error()}});
  }
  cancel();
}

base::Status Write(const base::Context& ctx, const Env& env, const model::Node& doc, Copy copy, Written& out) {
  out = Written{};
  out.For = copy.Editors;

  // The gate judges the copy's own path: a copy never lands where the
  // document's path would have been let through.
  syspath::SaveKind kind = syspath::SaveVerb(copy.Path);
  writegate::Target target = writegate::Writes(copy.Path).As(kind.verb);
  if (kind.person > 0) target = target.By(kind.person);
  if (auto st = writegate::Check(env.Locks.get(), env.PluginID, {target}); !st) {
    return base::Fail(GateError{st.error()}.AsError());
  }

  if (copy.Editors.empty()) return base::Fail(ErrNoEditor);
  auto ordered = creatorFirst(copy.Editors, env.MayCreate, copy.Path);
  if (!ordered) return base::Fail(ErrNoCreator);
  out.For = *ordered;

  if (!copy.Body || (env.Writer == nullptr && !env.Put)) {
    return base::Fail(std::string("write beside: no writer for the storage"));
  }
  int64_t size = 0;
  std::string mime = copy.Mime;
  const std::string normal = writepath::NormalizePath(copy.Path);
  std::optional<model::Node> node;
  if (env.Put) {
    // The caller's file system writes the row; only the notice is ours.
    auto landed = env.Put(ctx, copy.Path, *copy.Body, copy.Size, copy.Mime);
    if (!landed) return base::Fail(base::Wrap(landed.error(), "write beside"));
    size = landed->Size;
    if (!landed->Mime.empty()) mime = landed->Mime;
    if (env.Store) {
      if (auto n = env.Store->GetNodeByPath(ctx, doc.StorageID, pathkey::Hash(doc.StorageID, normal))) node = *n;
    }
  } else {
    if (auto st = env.Writer->Write(ctx, copy.Path, *copy.Body, copy.Size); !st) {
      return base::Fail(base::Wrap(st.error(), "write beside"));
    }
    if (env.Driver) {
      if (auto obj = env.Driver->Stat(ctx, copy.Path)) {
        size = obj->Size;
        if (!obj->Mime.empty()) mime = obj->Mime;
      }
    }
    if (env.Store && env.Sync) {
      if (auto st = env.Store->GetStorage(ctx, doc.StorageID)) {
        env.Sync->WriteWithoutNotification(ctx, *st, copy.Path, size, mime);
        if (auto n = env.Store->GetNodeByPath(ctx, doc.StorageID, pathkey::Hash(doc.StorageID, normal))) node = *n;
      }
    }
  }

  Notice notice = NoticeMeta(copy.TitleKey, copy.BodyKey, copy.Vars);
  notice.Meta["saved_beside"] = doc.Path;
  notice.Meta["filetype"] = copy.FileType;
  if (!node) {
    model::Node built;
    built.StorageID = doc.StorageID;
    built.Name = std::string(splitLast(normal).second);
    built.Path = normal;
    built.Size = size;
    built.Mime = mime;
    built.Type = std::string(model::NodeTypeFile);
    node = std::move(built);
  }

  writehook::Hooks& hooks = env.Hooks != nullptr ? *env.Hooks : writehook::Default();
  hooks.EmitWrittenFor(ctx, doc.StorageID, &*node, env.Origin, writehook::Created, out.For, {notice.Meta});

  env.Log.Info("office save: written beside the document", {{"storage", doc.StorageID},
                                                            {"path", doc.Path},
                                                            {"saved", copy.Path},
                                                            {"filetype", copy.FileType},
                                                            {"why", copy.Why}});

  Audit(ctx, env.Store, copy.Action, out.For, node->ID,
        nlohmann::json{{"target_name", copy.Path},
                       {"storage_id", doc.StorageID},
                       {"original", doc.Path},
                       {"filetype", copy.FileType}},
        env.Log);

  out.Node = std::move(*node);
  out.Size = size;
  return base::Ok();
}

}  // namespace tavmo::officesave
