// The calls for a user's history and labels: the trash, versions, tags and
// the user's own share links, each one exchange with its raw answer kept.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/decode_impl.h"
#include "cmd/cliclient/request_impl.h"

namespace tavmo::cliclient {

namespace {

// Whether a stored tag is the one a name asks for: names trimmed and
// compared in any case, and of the kind when one is given.
bool tagMatches(const TagItem& tag, std::string_view name, std::string_view kind) {
  if (!base::EqualFold(base::TrimSpace(tag.Name), base::TrimSpace(name))) return false;
  return kind.empty() || tag.Kind == kind;
}

}  // namespace

std::string locationOf(const std::string& storage, const std::string& path) {
  if (storage.empty()) return path;
  return storage + "://" + std::string(base::Trim(path, "/"));
}

std::string TrashEntry::Location() const { return locationOf(StorageName, Path); }
std::string TaggedFile::Location() const { return locationOf(Storage, Path); }
std::string MyShare::Location() const { return locationOf(StorageName, NodePath); }

base::Result<TrashPage> Client::Trash(const base::Context& ctx, int64_t storage_id, int64_t limit,
                                      int64_t offset) const {
  base::Values q = pageQuery(limit, offset);
  if (storage_id > 0) q.Set("storage_id", std::to_string(storage_id));
  Request r = TRY(newRequest(*this, ctx, "GET", "/api/files/manager/trash", &q));
  std::string body = TRY(doJSON(*this, std::move(r)));
  auto page = decodeTrash(body);
  if (!page) return base::Fail(base::Wrap(page.error(), "parse trash"));
  page->Raw = std::move(body);
  return page;
}

base::Result<std::vector<TrashSameAnswer>> Client::TrashSame(const base::Context& ctx,
                                                             const std::vector<TrashSameItem>& items) const {
  if (items.empty()) return std::vector<TrashSameAnswer>{};
  if (items.size() > kMaxTrashSame) {
    return base::Fail(base::Errorf("at most {} trash entries at a time, not {}", kMaxTrashSame, items.size()));
  }
  std::string body = TRY(postJSON(*this, ctx, "/api/files/manager/trash/same", encodeTrashSame(items)));
  auto answers = decodeTrashSame(body);
  if (!answers) return base::Fail(base::Wrap(answers.error(), "parse trash/same answer"));
  return answers;
}

base::Result<std::string> Client::RestoreTrash(const base::Context& ctx, int64_t id) const {
  if (id <= 0) return base::Fail(base::Errorf("bad trash entry id {}", id));
  return postJSON(*this, ctx, "/api/files/manager/restore", {{"node_id", id}});
}

base::Result<VersionList> Client::Versions(const base::Context& ctx, int64_t node_id) const {
  base::Values q;
  q.Set("node_id", std::to_string(node_id));
  Request r = TRY(newRequest(*this, ctx, "GET", "/api/files/versions", &q));
  std::string body = TRY(doJSON(*this, std::move(r)));
  auto list = decodeVersions(body);
  if (!list) return base::Fail(base::Wrap(list.error(), "parse versions"));
  list->Raw = std::move(body);
  return list;
}

base::Result<std::string> Client::RestoreVersion(const base::Context& ctx, int64_t node_id, int64_t version_id) const {
  if (node_id <= 0 || version_id <= 0) {
    return base::Fail(base::Errorf("bad file id {} or version id {}", node_id, version_id));
  }
  return postJSON(*this, ctx, "/api/files/versions/restore",
                  {{"node_id", node_id}, {"version_id", version_id}, {"snapshot_current", true}});
}

base::Result<FileTags> Client::TagsOf(const base::Context& ctx, int64_t node_id) const {
  base::Values q;
  q.Set("node_id", std::to_string(node_id));
  Request r = TRY(newRequest(*this, ctx, "GET", "/api/files/manager/tags", &q));
  std::string body = TRY(doJSON(*this, std::move(r)));
  auto tags = decodeTags(body);
  if (!tags) return base::Fail(base::Wrap(tags.error(), "parse tags"));
  tags->Raw = std::move(body);
  return tags;
}

base::Result<FileTags> Client::SetTags(const base::Context& ctx, int64_t node_id,
                                       const std::vector<TagItem>& items) const {
  std::string body = TRY(postJSON(*this, ctx, "/api/files/manager/tags", encodeTags(node_id, items)));
  auto tags = decodeTags(body);
  if (!tags) return base::Fail(base::Wrap(tags.error(), "parse tags"));
  tags->Raw = std::move(body);
  return tags;
}

base::Result<FileTags> Client::EditTags(const base::Context& ctx, int64_t node_id, const std::vector<std::string>& add,
                                        const std::vector<std::string>& remove, std::string_view kind) const {
  if (!kind.empty() && kind != "personal" && kind != "team") {
    return base::Fail(base::Errorf("bad tag kind {}: want personal or team", base::Quote(kind)));
  }
  FileTags current = TRY(TagsOf(ctx, node_id));
  std::vector<TagItem> out;
  for (const TagItem& t : current.Items) {
    bool drop = false;
    for (const std::string& name : remove) drop = drop || tagMatches(t, name, kind);
    if (!drop) out.push_back(t);
  }
  const std::string_view add_kind = kind.empty() ? "personal" : kind;
  for (const std::string& name : add) {
    std::string_view trimmed = base::TrimSpace(name);
    if (trimmed.empty()) continue;
    bool there = false;
    for (const TagItem& t : out) there = there || tagMatches(t, trimmed, add_kind);
    if (!there) out.push_back({std::string(trimmed), std::string(add_kind)});
  }
  return SetTags(ctx, node_id, out);
}

base::Result<std::pair<std::vector<TagItem>, std::string>> Client::AllTags(const base::Context& ctx) const {
  Request r = TRY(newRequest(*this, ctx, "GET", "/api/files/manager/tags/all"));
  std::string body = TRY(doJSON(*this, std::move(r)));
  auto items = decodeTagItems(body);
  if (!items) return base::Fail(base::Wrap(items.error(), "parse tags"));
  return std::pair<std::vector<TagItem>, std::string>(std::move(*items), std::move(body));
}

base::Result<std::pair<std::vector<TaggedFile>, std::string>> Client::TaggedFiles(const base::Context& ctx,
                                                                                   std::string_view tag,
                                                                                   std::string_view kind,
                                                                                   int limit) const {
  base::Values q;
  q.Set("tag", tag);
  if (!kind.empty()) q.Set("kind", kind);
  if (limit > 0) q.Set("limit", std::to_string(limit));
  Request r = TRY(newRequest(*this, ctx, "GET", "/api/files/manager/tagged", &q));
  std::string body = TRY(doJSON(*this, std::move(r)));
  auto nodes = decodeTagged(body);
  if (!nodes) return base::Fail(base::Wrap(nodes.error(), "parse tagged files"));
  return std::pair<std::vector<TaggedFile>, std::string>(std::move(*nodes), std::move(body));
}

base::Result<SharePage> Client::MyShares(const base::Context& ctx, bool active_only, int64_t limit,
                                         int64_t offset) const {
  base::Values q = pageQuery(limit, offset);
  if (active_only) q.Set("active", "true");
  Request r = TRY(newRequest(*this, ctx, "GET", "/api/shares", &q));
  std::string body = TRY(doJSON(*this, std::move(r)));
  auto page = decodeShares(body);
  if (!page) return base::Fail(base::Wrap(page.error(), "parse shares"));
  page->Raw = std::move(body);
  return page;
}

base::Result<std::string> Client::Unshare(const base::Context& ctx, int64_t share_id) const {
  if (share_id <= 0) return base::Fail(base::Errorf("bad share id {}", share_id));
  Request r = TRY(newRequest(*this, ctx, "DELETE", "/api/files/share/" + std::to_string(share_id)));
  return doJSON(*this, std::move(r));
}

}  // namespace tavmo::cliclient
