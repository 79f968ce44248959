// The plain file calls: listings, one entry, folders, the trash, renames,
// search, share links and free space, through the server's file manager.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/decode_impl.h"
#include "cmd/cliclient/request_impl.h"

namespace tavmo::cliclient {

namespace {


Stat entryStat(const ListEntry& e) {
  Stat s;
  s.Name = e.Basename;
  s.Size = e.Size;
  s.IsDir = e.Type == "dir";
  s.Mime = e.MimeType;
  if (e.LastModified > 0) s.ModTime = base::FromUnixMillis(e.LastModified);
  return s;
}

base::Result<ListResult> listPath(const Client& c, const base::Context& ctx, const RemotePath* p) {
  base::Values q;
  q.Set("action", "index");
  if (p != nullptr) q.Set("path", p->String());
  Request r = TRY(newRequest(c, ctx, "GET", kManagerRoute, &q));
  std::string body = TRY(doJSON(c, std::move(r)));
  auto l = decodeListing(body);
  if (!l) return base::Fail(base::Wrap(l.error(), "parse listing"));
  l->Raw = std::move(body);
  return l;
}

}  // namespace

base::Result<std::string> postJSON(const Client& c, const base::Context& ctx, std::string_view path,
                                   const nlohmann::ordered_json& body) {
  Request r = TRY(newRequest(c, ctx, "POST", path));
  setJSONBody(r, body);
  return doJSON(c, std::move(r));
}

base::Result<std::string> postManager(const Client& c, const base::Context& ctx, std::string_view action,
                                      const nlohmann::ordered_json& value) {
  base::Values q;
  q.Set("action", action);
  Request r = TRY(newRequest(c, ctx, "POST", kManagerRoute, &q));
  setJSONBody(r, value);
  return doJSON(c, std::move(r));
}

base::Result<ListResult> Client::List(const base::Context& ctx, std::string_view remote) const {
  if (remote.empty()) return listPath(*this, ctx, nullptr);
  RemotePath p = TRY(ParseRemotePath(remote));
  return listPath(*this, ctx, &p);
}

bool remoteIsDir(const Client& c, const base::Context& ctx, const std::string& storage, const std::string& rel) {
  RemotePath p{storage, rel};
  return static_cast<bool>(listPath(c, ctx, &p));
}

base::Result<Stat> Client::StatPath(const base::Context& ctx, std::string_view remote) const {
  RemotePath p = TRY(ParseRemotePath(remote));
  if (p.IsRoot()) {
    Stat s;
    s.Name = p.Adapter;
    s.IsDir = true;
    return s;
  }
  RemotePath dir = p.Dir();
  ListResult l = TRY(listPath(*this, ctx, &dir));
  std::string base = p.Base();
  for (const ListEntry& e : l.Files) {
    if (e.Basename == base) return entryStat(e);
  }
  APIError missing;
  missing.Status = 404;
  missing.Message = "no such path";
  return base::Fail(ErrorOf(std::move(missing)));
}

base::Result<std::vector<Stat>> Client::ListStats(const base::Context& ctx, std::string_view remote) const {
  ListResult l = TRY(List(ctx, remote));
  std::vector<Stat> out;
  out.reserve(l.Files.size());
  for (const ListEntry& e : l.Files) out.push_back(entryStat(e));
  return out;
}

base::Result<std::string> Client::Mkdir(const base::Context& ctx, std::string_view remote) const {
  RemotePath p = TRY(ParseRemotePath(remote));
  if (p.IsRoot()) return base::Fail("mkdir needs a folder path below the storage root");
  return postManager(*this, ctx, "newfolder", {{"path", p.Dir().String()}, {"name", p.Base()}});
}

base::Result<std::string> Client::Remove(const base::Context& ctx, std::string_view remote) const {
  RemotePath p = TRY(ParseRemotePath(remote));
  if (p.IsRoot()) return base::Fail("refusing to delete a storage root");
  nlohmann::ordered_json item{{"path", p.String()}};
  return postManager(*this, ctx, "delete",
                     {{"path", p.Dir().String()}, {"items", nlohmann::ordered_json::array({item})}});
}

base::Result<std::string> rename(const Client& c, const base::Context& ctx, const std::string& storage,
                                 const std::string& rel, std::string_view name) {
  RemotePath p{storage, rel};
  return postManager(c, ctx, "rename", {{"path", p.Dir().String()}, {"item", p.String()}, {"name", name}});
}

base::Result<SearchResult> Client::Search(const base::Context& ctx, std::string_view query, std::string_view scope,
                                          int64_t storage_id, int limit) const {
  return SearchFiltered(ctx, query, scope, storage_id, limit, base::Values{});
}

base::Result<SearchResult> Client::SearchFiltered(const base::Context& ctx, std::string_view query,
                                                  std::string_view scope, int64_t storage_id, int limit,
                                                  const base::Values& extra) const {
  if (!scope.empty() && scope != "name" && scope != "content" && scope != "all") {
    return base::Fail(base::Errorf("bad --scope {}: want name, content or all", base::Quote(scope)));
  }
  base::Values q;
  q.Set("q", query);
  if (!scope.empty()) q.Set("scope", scope);
  if (storage_id > 0) q.Set("storage_id", std::to_string(storage_id));
  if (limit > 0) q.Set("limit", std::to_string(limit));
  for (const auto& [key, values] : extra.map()) {
    for (const std::string& v : values) {
      if (!v.empty()) q.Set(key, v);
    }
  }
  Request r = TRY(newRequest(*this, ctx, "GET", "/api/files/search", &q));
  std::string body = TRY(doJSON(*this, std::move(r)));
  auto res = decodeSearch(body);
  if (!res) return base::Fail(base::Wrap(res.error(), "parse search response"));
  res->Raw = std::move(body);
  return res;
}

base::Result<ShareResult> Client::Share(const base::Context& ctx, std::string_view remote, bool pin, int days) const {
  RemotePath p = TRY(ParseRemotePath(remote));
  if (p.IsRoot()) return base::Fail("share needs a file or folder path, not a storage root");
  nlohmann::ordered_json body{{"path", p.String()}};
  if (pin) body["password"] = true;
  if (days > 0) body["expires_at"] = base::FormatRFC3339(base::Now() + base::hours(24) * days);
  std::string raw = TRY(postJSON(*this, ctx, "/api/files/share", body));
  auto share = decodeShare(raw);
  if (!share) return base::Fail(base::Wrap(share.error(), "parse share response"));
  if (share->URL.empty()) return base::Fail("share response carried no URL");
  share->Raw = std::move(raw);
  return share;
}

base::Result<struct Space> Client::Space(const base::Context& ctx, std::string_view remote) const {
  base::Values q;
  q.Set("action", "space");
  if (!remote.empty()) {
    RemotePath p = TRY(ParseRemotePath(remote));
    q.Set("path", p.String());
  }
  Request r = TRY(newRequest(*this, ctx, "GET", kManagerRoute, &q));
  std::string body = TRY(doJSON(*this, std::move(r)));
  auto s = decodeSpace(body);
  if (!s) return base::Fail(base::Wrap(s.error(), "parse space"));
  return s;
}

}  // namespace tavmo::cliclient
