// The AI file REST API under /api/ai: plain JSON endpoints for clients
// that hold an API token (listing, reading, writing, moving, deleting,
// searching, tagging, sharing and packing files), each a thin call of the
// scoped core acting as the token's user. Refusals are answered with the
// AI doors' error vocabulary (ai_errors.h).
//
// An AI record is built once at start and only read afterwards; requests
// share it from many threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/files.h"
#include "content/search/names.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/scopedops/scopedops.h"

namespace tavmo::handlers::scopedops {

// The tag terms of a search resolved for the caller: the filter they make
// (none without terms) and the nodes carrying every included tag.
struct AITagMatch {
  std::optional<search::Filter> Filter;
  std::vector<model::Node> Nodes;
};
using AITagFilterFunc = std::function<base::Result<AITagMatch>(
    const base::Context& ctx, const std::vector<std::string>& include, const std::vector<std::string>& exclude)>;

// A search of the AI doors on the storage of path: query's tag:NAME and
// -tag:NAME terms narrow by tag (a tag nobody has finds nothing), the
// rest is matched forgivingly against names and paths, and value gives
// the listing filters by key ("" for none). With content, the full-text
// hits come first, each once, then the other name hits; matched is
// "name" for a name hit. A bad filter value fails with nodefilter's
// badField.
base::Result<std::vector<AIOps::contentHit>> AISearch(const base::Context& ctx, const AIOps& ops,
                                                      const AITagFilterFunc& tags, std::string_view path,
                                                      std::string_view query,
                                                      const std::function<std::string(std::string_view)>& value,
                                                      bool content);

// The largest file one multipart upload takes.
inline constexpr int64_t kAIUploadMax = 536870912;
// The JSON bodies: the inline upload, and every other one.
inline constexpr int64_t kAIUploadBodyLimit = 8 << 20;
inline constexpr int64_t kAIBodyLimit = 1 << 20;

class AI {
 public:
  // The core, origin "ai".
  std::shared_ptr<AIOps> ops;
  // Resolves the tag terms of a search; searches with tag terms find
  // nothing without it.
  AITagFilterFunc TagFilter;

  void Root(http::ResponseWriter& w, http::Request& r) const;
  void List(http::ResponseWriter& w, http::Request& r) const;
  void Info(http::ResponseWriter& w, http::Request& r) const;
  void Download(http::ResponseWriter& w, http::Request& r) const;
  void Search(http::ResponseWriter& w, http::Request& r) const;
  void TagsGet(http::ResponseWriter& w, http::Request& r) const;
  void TagsSet(http::ResponseWriter& w, http::Request& r) const;
  void Upload(http::ResponseWriter& w, http::Request& r) const;
  void Mkdir(http::ResponseWriter& w, http::Request& r) const;
  void Move(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  void Share(http::ResponseWriter& w, http::Request& r) const;
  void Unshare(http::ResponseWriter& w, http::Request& r) const;
  void Zip(http::ResponseWriter& w, http::Request& r) const;
  void Unzip(http::ResponseWriter& w, http::Request& r) const;
  // The door rows: the file manager's handlers answer through the door.
  void Copy(http::ResponseWriter& w, http::Request& r) const;
  void OpsList(http::ResponseWriter& w, http::Request& r) const;
  void OpGet(http::ResponseWriter& w, http::Request& r) const;
  void OpCancel(http::ResponseWriter& w, http::Request& r) const;
  void TrashList(http::ResponseWriter& w, http::Request& r) const;
  void TrashRestore(http::ResponseWriter& w, http::Request& r) const;
  void VersionsList(http::ResponseWriter& w, http::Request& r) const;
  void VersionRestore(http::ResponseWriter& w, http::Request& r) const;
  void VersionSnapshot(http::ResponseWriter& w, http::Request& r) const;
  void AppActions(http::ResponseWriter& w, http::Request& r) const;
  void AppRun(http::ResponseWriter& w, http::Request& r) const;
  void Convert(http::ResponseWriter& w, http::Request& r) const;
  void ArchiveCreate(http::ResponseWriter& w, http::Request& r) const;
  void ArchiveExtract(http::ResponseWriter& w, http::Request& r) const;
  void SharesList(http::ResponseWriter& w, http::Request& r) const;
  void FileRequest(http::ResponseWriter& w, http::Request& r) const;
  void NotificationsList(http::ResponseWriter& w, http::Request& r) const;
  void NotificationRead(http::ResponseWriter& w, http::Request& r) const;
  void Star(http::ResponseWriter& w, http::Request& r) const;
  void CommentsList(http::ResponseWriter& w, http::Request& r) const;
  void CommentAdd(http::ResponseWriter& w, http::Request& r) const;
  void CommentDelete(http::ResponseWriter& w, http::Request& r) const;
  void PermissionsList(http::ResponseWriter& w, http::Request& r) const;
  void PermissionUsers(http::ResponseWriter& w, http::Request& r) const;
  void PermissionSet(http::ResponseWriter& w, http::Request& r) const;
  void PermissionRevoke(http::ResponseWriter& w, http::Request& r) const;

 private:
  void uploadForm(http::ResponseWriter& w, http::Request& r) const;
  void writeTags(http::ResponseWriter& w, const base::Result<aiTagsResult>& result) const;
};

// The core of the AI doors over the store, the drivers, the share service
// and the public address, with origin "ai"; the caller attaches the rest.
std::shared_ptr<AI> NewAI(std::shared_ptr<db::Store> store, kit::StorageResolverFunc drivers,
                          std::shared_ptr<share::Service> shares, std::string public_url);

// Registers the AI.* actions of the file API (AI.UploadTicket is the
// upload tickets').
void RegisterAI(routes::HandlerSet& set, const std::shared_ptr<AI>& ai);

}  // namespace tavmo::handlers::scopedops
