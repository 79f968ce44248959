// Zip download tickets: minting a selection into a ticket, and streaming
// the zip at /z/{ticket} as its owner.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "kit/syspath/syspath.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "content/sharezip/collect.h"
#include "content/zipstream/zipstream.h"
#include "edge/httpx/httpx.h"
#include "lib/http/answers.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/archive/archive.h"
#include "httpapi/handlers/archive/archives.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/answer_out.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/download_rules.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers::archive {

namespace {

constexpr int64_t kDownloadBodyLimit = 4 << 20;
constexpr std::string_view kIncompleteNotice = "_TAVMO-INCOMPLETE.txt";

std::string downloadLastSegment(std::string_view rel) {
  std::string_view t = base::Trim(rel, "/");
  size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

// The parent folder of a storage-relative path; "" for none.
std::string downloadParent(std::string_view rel) {
  std::string_view t = base::Trim(rel, "/");
  size_t slash = t.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string p(base::Trim(t.substr(0, slash), "/"));
  return p == "." ? "" : p;
}

}  // namespace

std::string sanitizeArchiveName(std::string_view in) {
  std::string s(base::TrimSpace(in));
  if (s.size() > 3 && s.ends_with(".zip")) s.resize(s.size() - 4);
  std::string kept;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    bool drop = d.rune < 0x20 || (d.rune < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(d.rune)) !=
                                                       std::string_view::npos);
    if (!drop) kept.append(s, i, d.width);
    i += d.width;
  }
  std::string t(base::Trim(base::TrimSpace(kept), "."));
  if (t.size() > 120) {
    size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) cut--;
    t = std::string(base::TrimSpace(t.substr(0, cut)));
  }
  return t;
}

std::string ArchiveName(const std::vector<std::string>& paths, std::string_view requested) {
  if (std::string n = sanitizeArchiveName(requested); !n.empty()) return n + ".zip";
  auto relOf = [](const std::string& p) { return std::string(base::Trim(fm::SplitAdapterPath(p).second, "/")); };
  if (paths.size() == 1) {
    if (std::string n = sanitizeArchiveName(downloadLastSegment(relOf(paths[0]))); !n.empty()) return n + ".zip";
  } else if (!paths.empty()) {
    std::string parent = downloadParent(relOf(paths[0]));
    bool same = !parent.empty();
    for (const auto& p : paths) same = same && downloadParent(relOf(p)) == parent;
    if (same) {
      if (std::string n = sanitizeArchiveName(downloadLastSegment(parent)); !n.empty()) return n + ".zip";
    }
  }
  return fmt::format("tavmo-{}-items.zip", paths.size());
}

base::Result<std::vector<archiveMember>> expandDir(const base::Context& ctx, storage::Driver& d, int64_t storage_id,
                                                   std::string_view folder, kit::MemberRule& rule) {
  auto files = TRY(sharezip::CollectFiles(ctx, d, folder));
  std::string_view f = base::Trim(folder, "/");
  std::string prefix = f.empty() || f == "." ? "" : downloadLastSegment(f);
  std::vector<archiveMember> out;
  for (const auto& file : files) {
    if (!rule.allows(ctx, storage_id, file.Path)) continue;
    out.push_back({storage_id, file.Path, prefix.empty() ? file.Rel : prefix + "/" + file.Rel, file.Size, file.Mtime});
  }
  return out;
}

base::Result<std::pair<int64_t, std::string>> Archive::resolveStorage(const base::Context& ctx, int64_t storage_id,
                                                                      std::string_view path) const {
  auto [name, rest] = fm::SplitAdapterPath(path);
  if (kit::PathHasDotDot(rest)) return base::Fail(base::Error("bad path"));
  std::string rel(base::Trim(rest, "/"));
  if (storage_id > 0) return std::pair<int64_t, std::string>{storage_id, rel};
  auto list = TRY(callerfs::TenantStorages(ctx, *Store));
  if (list.empty()) return base::Fail(base::Error("no storages configured"));
  if (name.empty()) return std::pair<int64_t, std::string>{list.front().ID, rel};
  for (const auto& st : list) {
    if (st.Name == name) return std::pair<int64_t, std::string>{st.ID, rel};
  }
  return base::Fail(base::Errorf("unknown adapter: {}", name));
}

void Archive::DownloadTicket(http::ResponseWriter& w, http::Request& r) const {
  if (!Tickets) {
    kit::WriteErrorText(w, 503, "archive downloads unavailable");
    return;
  }
  auto body = http::ReadBody(r, kDownloadBodyLimit);
  nlohmann::json j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  std::vector<std::string> paths;
  bool shaped = j.is_object();
  if (shaped && j.contains("paths") && !j["paths"].is_null()) {
    shaped = j["paths"].is_array();
    for (const auto& p : shaped ? j["paths"] : nlohmann::json::array()) {
      if (!p.is_string()) {
        shaped = false;
        break;
      }
      paths.push_back(p.get<std::string>());
    }
  }
  for (const char* k : {"name", "mode"}) shaped = shaped && (!j.contains(k) || j[k].is_string() || j[k].is_null());
  shaped = shaped && (!j.contains("expires_in_seconds") || j["expires_in_seconds"].is_number_integer() ||
                      j["expires_in_seconds"].is_null());
  if (!body || !shaped) {
    kit::WriteBadJSON(w, r);
    return;
  }
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  std::string mode = text("mode");
  if (mode == "file") {
    int64_t life = j.contains("expires_in_seconds") && j["expires_in_seconds"].is_number_integer()
                       ? j["expires_in_seconds"].get<int64_t>()
                       : 0;
    mintFileLink(w, r, paths, life);
    return;
  }
  if (!mode.empty() && mode != "zip") {
    kit::WriteErrorText(w, 400, "unknown mode: " + mode);
    return;
  }
  if (paths.empty()) {
    kit::WriteErrorText(w, 400, "missing paths");
    return;
  }
  const base::Context& ctx = r.Context();
  kit::MemberRule rule(ACL.get(), Store.get());
  std::vector<archiveMember> members;
  for (const auto& client : paths) {
    auto resolved = resolveStorage(ctx, 0, client);
    if (!resolved) {
      kit::WriteErrorText(w, 400, resolved.error().message());
      return;
    }
    auto [sid, rel] = *resolved;
    if (!kit::OwnsStorage(w, r, sid, "storage")) return;
    // The server's own folders (another person's drafts among them) are
    // not there for a download.
    if (const auto* caller = auth::UserFrom(ctx); syspath::SealedFor(rel, caller != nullptr ? caller->ID : 0)) {
      base::DefaultLogger().Info("archive download: source skipped at mint", {{"path", client}, {"err", "not found"}});
      continue;
    }
    if (!filekit::RootAllows(ctx, Store.get(), sid, rel)) {
      kit::WriteErrorText(w, 403, "path outside confined root");
      return;
    }
    kit::PermVerdict may = kit::ACLCanID(ctx, ACL.get(), Store.get(), sid, rel, "files.download");
    if (!may) {
      if (!may.WritePerm(r, w)) kit::WriteErrorText(w, 403, "insufficient permission: " + client);
      return;
    }
    if (filekit::RefuseUnavailableID(w, r, Store.get(), sid, rel)) return;
    auto drv = StorageResolver ? StorageResolver(sid) : base::Result<storage::DriverPtr>(base::Fail("no resolver"));
    if (!drv || !*drv) {
      kit::WriteErrorText(w, 400, "bad storage");
      return;
    }
    auto st = (*drv)->Stat(ctx, rel);
    if (!st) {
      base::DefaultLogger().Info("archive download: source skipped at mint", {{"path", client}, {"err", st.error()}});
      continue;
    }
    if (st->Kind == storage::KindDir) {
      auto more = expandDir(ctx, **drv, sid, rel, rule);
      if (!more) {
        kit::WriteErrorText(w, 502, "could not list " + client + ": " + more.error().message());
        return;
      }
      for (auto& m : *more) members.push_back(std::move(m));
    } else {
      members.push_back({sid, rel, downloadLastSegment(rel), st->Size, st->Mtime});
    }
    if (members.size() > kArchiveMaxMembers) {
      kit::WriteJSON(w, 413, nlohmann::json{{"error", "too many files for one archive"}, {"max", kArchiveMaxMembers}});
      return;
    }
  }
  if (members.empty()) {
    kit::WriteErrorText(w, 409, "nothing to download: the selection contains no readable file");
    return;
  }
  archiveTicket t;
  t.Name = ArchiveName(paths, text("name"));
  for (const auto& m : members) t.Bytes += m.Size;
  t.Members = std::move(members);
  const model::User* user = auth::UserFrom(ctx);
  t.OwnerID = user ? user->ID : 0;
  const model::APIToken* token = auth::TokenFrom(ctx);
  t.TokenID = token ? token->ID : 0;
  t.ExpiresAt = base::Now() + kArchiveTicketLife;
  size_t files = t.Members.size();
  int64_t bytes = t.Bytes;
  std::string name = t.Name;
  base::Time expires = t.ExpiresAt;
  auto minted = Tickets->mint(std::move(t));
  if (!minted) {
    kit::WriteErrorText(w, base::Is(minted.error(), kit::kErrTooManyTickets) ? 429 : 500, minted.error().message());
    return;
  }
  kit::WriteJSON(w, 200,
            nlohmann::json{{"url", "/z/" + *minted},
                           {"ticket", *minted},
                           {"name", name},
                           {"files", files},
                           {"bytes", bytes},
                           {"expires_at", base::FormatRFC3339(expires)},
                           {"mode", "zip"},
                           {"ttl_seconds", std::chrono::duration_cast<std::chrono::seconds>(kArchiveTicketLife).count()}});
}

void Archive::DownloadArchive(http::ResponseWriter& w, http::Request& r) const {
  if (!Tickets) {
    http::Error(w, "archive downloads unavailable", 503);
    return;
  }
  std::string text = r.PathValue("ticket");
  auto claimed = Tickets->claim(text);
  if (!claimed) {
    if (base::Is(claimed.error(), kit::kErrTicketExpired)) {
      http::Error(w, "this download link has expired - select the files again", 410);
    } else if (base::Is(claimed.error(), kit::kErrTicketInUse)) {
      http::Error(w, "this download is already running", 409);
    } else {
      http::Error(w, "unknown download link", 404);
    }
    return;
  }
  const archiveTicket& t = *claimed;
  if (t.File) {
    redeemFileLink(w, r, text, t);
    return;
  }
  // Back to the owner's identity, checked again.
  http::Request owned = r;
  if (ACL) {
    kit::TicketCaller who = kit::TicketMinter(r.Context(), Store.get(), MultiTenant, t.OwnerID, t.TokenID);
    if (!who.failure.empty() || !who.account) {
      Tickets->consume(text);
      http::Error(w, "this download link is no longer valid", 403);
      return;
    }
    owned = asOwner(r, Store.get(), MultiTenant, *who.account, who.token);
  }
  const base::Context& ctx = owned.Context();
  kit::MemberRule rule(ACL.get(), Store.get());
  std::vector<zipstream::Member> members;
  members.reserve(t.Members.size());
  for (const auto& m : t.Members) {
    zipstream::Member z;
    z.Name = m.Name;
    z.Size = m.Size;
    z.Mtime = m.Mtime;
    z.Open = [this, &rule, m](const base::Context& c) -> base::Result<std::unique_ptr<base::ReadCloser>> {
      if (!rule.allows(c, m.StorageID, m.Path)) return base::Fail("not downloadable for this account any more");
      if (!StorageResolver) return base::Fail("no storage resolver");
      storage::DriverPtr drv = TRY(StorageResolver(m.StorageID));
      if (!Body) return TRY(drv->Read(c, m.Path));
      auto src = TRY(Body->Resolve(c, drv, m.StorageID, m.Path, nullptr));
      return TRY(src.Open(c));
    };
    members.push_back(std::move(z));
  }
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", httpx::ContentDisposition("attachment", t.Name));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  kit::AnswerOut out(w);
  zipstream::Options opt;
  opt.flush = kit::Flusher(w);
  opt.manifest = std::string(kIncompleteNotice);
  auto [skips, st] = zipstream::Write(ctx, out, members, opt);
  for (const auto& s : skips) {
    base::DefaultLogger().Warn("archive download: member left out",
                               {{"entry", s.Name}, {"partial", s.Partial}, {"err", s.Err}});
  }
  if (!st) {
    Tickets->release(text);
    base::DefaultLogger().Warn("archive download: stream ended early", {{"name", t.Name}, {"err", st.error()}});
    return;
  }
  Tickets->consume(text);
}

std::shared_ptr<Archive> NewArchive(std::shared_ptr<db::Store> store, kit::StorageResolverFunc drivers) {
  auto a = std::make_shared<Archive>();
  a->Store = std::move(store);
  a->StorageResolver = std::move(drivers);
  return a;
}

void RegisterArchive(routes::HandlerSet& set, const std::shared_ptr<Archive>& a,
                     const std::shared_ptr<ArchiveAdmin>& admin) {
  set.Set("Archive.DownloadTicket", [a](http::ResponseWriter& w, http::Request& r) { a->DownloadTicket(w, r); });
  set.Set("Archive.DownloadArchive", [a](http::ResponseWriter& w, http::Request& r) { a->DownloadArchive(w, r); });
  set.Set("Archive.List", [a](http::ResponseWriter& w, http::Request& r) { a->List(w, r); });
  set.Set("Archive.Extract", [a](http::ResponseWriter& w, http::Request& r) { a->Extract(w, r); });
  set.Set("Archive.Add", [a](http::ResponseWriter& w, http::Request& r) { a->Add(w, r); });
  set.Set("Archive.Create", [a](http::ResponseWriter& w, http::Request& r) { a->Create(w, r); });
  if (admin && admin->Service) {
    set.Set("ArchiveAdmin.Get", [admin](http::ResponseWriter& w, http::Request& r) { admin->Get(w, r); });
    set.Set("ArchiveAdmin.Patch", [admin](http::ResponseWriter& w, http::Request& r) { admin->Patch(w, r); });
    set.Set("ArchiveAdmin.Test", [admin](http::ResponseWriter& w, http::Request& r) { admin->Test(w, r); });
  }
}

}  // namespace tavmo::handlers::archive
