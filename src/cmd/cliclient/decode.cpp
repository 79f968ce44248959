// Every JSON table of the package, in one unit.
#include <utility>

#include "cmd/cliclient/decode_impl.h"
#include "cmd/cliclient/upload_impl.h"
#include "lib/json/fields.h"

namespace tavmo::cliclient {

namespace {
template <class T>
base::Result<T> decodeAs(std::string_view body) {
  auto j = TRY(json::Parse(body));
  return json::As<T>(j);
}
}  // namespace

inline constexpr auto kListEntryFields =
    json::Fields(json::F("id", &ListEntry::ID), json::F("path", &ListEntry::Path),
                 json::F("basename", &ListEntry::Basename), json::F("type", &ListEntry::Type),
                 json::F("extension", &ListEntry::Extension), json::F("size", &ListEntry::Size),
                 json::F("mime_type", &ListEntry::MimeType), json::F("last_modified", &ListEntry::LastModified),
                 json::F("e2e", &ListEntry::E2E));
TAVMO_JSON_FIELDS(ListEntry, kListEntryFields)

inline constexpr auto kListResultFields =
    json::Fields(json::F("adapter", &ListResult::Adapter), json::F("storages", &ListResult::Storages),
                 json::F("dirname", &ListResult::Dirname), json::F("read_only", &ListResult::ReadOnly),
                 json::F("files", &ListResult::Files), json::F("e2e_root", &ListResult::E2ERoot),
                 json::F("raw", &ListResult::Raw, json::kNever));
TAVMO_JSON_FIELDS(ListResult, kListResultFields)

inline constexpr auto kSearchHitFields = json::Fields(
    json::F("id", &SearchHit::ID), json::F("storage_id", &SearchHit::StorageID), json::F("name", &SearchHit::Name),
    json::F("path", &SearchHit::Path), json::F("type", &SearchHit::Type), json::F("size", &SearchHit::Size),
    json::F("snippet", &SearchHit::Snippet), json::F("matched", &SearchHit::Matched),
    json::F("storage", &SearchHit::Storage));
TAVMO_JSON_FIELDS(SearchHit, kSearchHitFields)

inline constexpr auto kSearchResultFields =
    json::Fields(json::F("results", &SearchResult::Results), json::F("truncated", &SearchResult::Truncated),
                 json::F("total", &SearchResult::Total), json::F("raw", &SearchResult::Raw, json::kNever));
TAVMO_JSON_FIELDS(SearchResult, kSearchResultFields)

inline constexpr auto kShareResultFields =
    json::Fields(json::F("url", &ShareResult::URL), json::F("token", &ShareResult::Token),
                 json::F("has_pin", &ShareResult::HasPin), json::F("password_pin", &ShareResult::PIN),
                 json::F("expires_at", &ShareResult::ExpiresAt), json::F("raw", &ShareResult::Raw, json::kNever));
TAVMO_JSON_FIELDS(ShareResult, kShareResultFields)

inline constexpr auto kSpaceFields = json::Fields(json::F("total", &Space::Total), json::F("used", &Space::Used),
                                                  json::F("free", &Space::Free), json::F("known", &Space::Known));
TAVMO_JSON_FIELDS(Space, kSpaceFields)

inline constexpr auto kOpOutputFields = json::Fields(json::F("path", &OpOutput::Path));
TAVMO_JSON_FIELDS(OpOutput, kOpOutputFields)

inline constexpr auto kOpFields =
    json::Fields(json::F("id", &Op::ID), json::F("kind", &Op::Kind), json::F("status", &Op::Status),
                 json::F("total", &Op::Total), json::F("done", &Op::Done), json::F("failed", &Op::Failed),
                 json::F("error", &Op::Error, json::kOmitEmpty), json::F("message", &Op::Message, json::kOmitEmpty),
                 json::F("outputs", &Op::Outputs, json::kOmitEmpty),
                 json::F("error_code", &Op::ErrorCode, json::kOmitEmpty),
                 json::F("error_text", &Op::ErrorText, json::kOmitEmpty),
                 json::F("bytes_total", &Op::BytesTotal, json::kOmitEmpty),
                 json::F("bytes_done", &Op::BytesDone, json::kOmitEmpty),
                 json::F("wait_text", &Op::WaitText, json::kOmitEmpty));
TAVMO_JSON_FIELDS(Op, kOpFields)

inline constexpr auto kResumeFields =
    json::Fields(json::F("id", &resumeRecord::id), json::F("url", &resumeRecord::url),
                 json::F("remote", &resumeRecord::remote), json::F("local", &resumeRecord::local),
                 json::F("size", &resumeRecord::size), json::F("mtime_ns", &resumeRecord::mtime_ns),
                 json::F("chunk_size", &resumeRecord::chunk_size), json::F("offset", &resumeRecord::offset),
                 json::F("hash", &resumeRecord::hash, json::kOmitEmpty),
                 json::F("updated_at", &resumeRecord::updated_at));
TAVMO_JSON_FIELDS(resumeRecord, kResumeFields)

inline constexpr auto kBeginFields = json::Fields(
    json::F("id", &beginResponse::id), json::F("chunk_size", &beginResponse::chunk_size),
    json::F("offset", &beginResponse::offset), json::F("total_size", &beginResponse::total_size),
    json::F("state", &beginResponse::state));
TAVMO_JSON_FIELDS(beginResponse, kBeginFields)

inline constexpr auto kStatusFields = json::Fields(
    json::F("id", &statusResponse::id), json::F("offset", &statusResponse::offset),
    json::F("received", &statusResponse::received), json::F("total_size", &statusResponse::total_size),
    json::F("chunk_size", &statusResponse::chunk_size), json::F("state", &statusResponse::state),
    json::F("complete", &statusResponse::complete), json::F("error", &statusResponse::error),
    json::F("op_id", &statusResponse::op_id), json::F("node_id", &statusResponse::node_id));
TAVMO_JSON_FIELDS(statusResponse, kStatusFields)

inline constexpr auto kCommitFields =
    json::Fields(json::F("op_id", &commitResponse::op_id), json::F("node_id", &commitResponse::node_id),
                 json::F("path", &commitResponse::path), json::F("transfer_state", &commitResponse::transfer_state));
TAVMO_JSON_FIELDS(commitResponse, kCommitFields)

inline constexpr auto kOpStatusFields = json::Fields(
    json::F("id", &opStatus::id), json::F("status", &opStatus::status), json::F("error", &opStatus::error));
TAVMO_JSON_FIELDS(opStatus, kOpStatusFields)

inline constexpr auto kTrashEntryFields = json::Fields(
    json::F("id", &TrashEntry::ID), json::F("storage_id", &TrashEntry::StorageID),
    json::F("storage_name", &TrashEntry::StorageName), json::F("path", &TrashEntry::Path),
    json::F("name", &TrashEntry::Name), json::F("size", &TrashEntry::Size),
    json::F("deleted_at", &TrashEntry::DeletedAt), json::F("deleted_by_name", &TrashEntry::DeletedByName),
    json::F("deleted_by_self", &TrashEntry::DeletedBySelf), json::F("draft", &TrashEntry::Draft),
    json::F("e2e_root", &TrashEntry::E2eRoot));
TAVMO_JSON_FIELDS(TrashEntry, kTrashEntryFields)

inline constexpr auto kTrashPageFields =
    json::Fields(json::F("entries", &TrashPage::Entries), json::F("total", &TrashPage::Total),
                 json::F("limit", &TrashPage::Limit), json::F("offset", &TrashPage::Offset),
                 json::F("raw", &TrashPage::Raw, json::kNever));
TAVMO_JSON_FIELDS(TrashPage, kTrashPageFields)

inline constexpr auto kTrashSameItemFields =
    json::Fields(json::F("id", &TrashSameItem::ID), json::F("sha256", &TrashSameItem::SHA256));
TAVMO_JSON_FIELDS(TrashSameItem, kTrashSameItemFields)

inline constexpr auto kTrashSameAnswerFields =
    json::Fields(json::F("id", &TrashSameAnswer::ID), json::F("same", &TrashSameAnswer::Same),
                 json::F("checked", &TrashSameAnswer::Checked));
TAVMO_JSON_FIELDS(TrashSameAnswer, kTrashSameAnswerFields)

inline constexpr auto kVersionFields =
    json::Fields(json::F("id", &Version::ID), json::F("node_id", &Version::NodeID),
                 json::F("version_n", &Version::VersionN), json::F("size", &Version::Size),
                 json::F("created_at", &Version::CreatedAt));
TAVMO_JSON_FIELDS(Version, kVersionFields)

inline constexpr auto kVersionListFields =
    json::Fields(json::F("node_id", &VersionList::NodeID), json::F("versions", &VersionList::Versions),
                 json::F("raw", &VersionList::Raw, json::kNever));
TAVMO_JSON_FIELDS(VersionList, kVersionListFields)

inline constexpr auto kTagItemFields = json::Fields(json::F("name", &TagItem::Name), json::F("kind", &TagItem::Kind));
TAVMO_JSON_FIELDS(TagItem, kTagItemFields)

inline constexpr auto kFileTagsFields =
    json::Fields(json::F("node_id", &FileTags::NodeID), json::F("items", &FileTags::Items),
                 json::F("can_edit_team", &FileTags::CanEditTeam), json::F("raw", &FileTags::Raw, json::kNever));
TAVMO_JSON_FIELDS(FileTags, kFileTagsFields)

inline constexpr auto kTaggedFileFields =
    json::Fields(json::F("id", &TaggedFile::ID), json::F("storage", &TaggedFile::Storage),
                 json::F("path", &TaggedFile::Path), json::F("name", &TaggedFile::Name),
                 json::F("type", &TaggedFile::Type), json::F("size", &TaggedFile::Size));
TAVMO_JSON_FIELDS(TaggedFile, kTaggedFileFields)

inline constexpr auto kShareLinkFields = json::Fields(
    json::F("id", &ShareLink::ID), json::F("token", &ShareLink::Token), json::F("kind", &ShareLink::Kind),
    json::F("has_pin", &ShareLink::HasPin), json::F("expires_at", &ShareLink::ExpiresAt),
    json::F("max_downloads", &ShareLink::MaxDownloads), json::F("download_count", &ShareLink::DownloadCount),
    json::F("created_at", &ShareLink::CreatedAt));
TAVMO_JSON_FIELDS(ShareLink, kShareLinkFields)

inline constexpr auto kMyShareFields =
    json::Fields(json::F("share", &MyShare::Share), json::F("node_path", &MyShare::NodePath),
                 json::F("storage_name", &MyShare::StorageName), json::F("url", &MyShare::URL));
TAVMO_JSON_FIELDS(MyShare, kMyShareFields)

inline constexpr auto kSharePageFields =
    json::Fields(json::F("items", &SharePage::Items), json::F("total", &SharePage::Total),
                 json::F("raw", &SharePage::Raw, json::kNever));
TAVMO_JSON_FIELDS(SharePage, kSharePageFields)

inline constexpr auto kActionAppliesFields =
    json::Fields(json::F("kind", &ActionApplies::Kind), json::F("ext", &ActionApplies::Ext),
                 json::F("mime", &ActionApplies::Mime), json::F("multi", &ActionApplies::Multi));
TAVMO_JSON_FIELDS(ActionApplies, kActionAppliesFields)

inline constexpr auto kAppActionFields =
    json::Fields(json::F("plugin", &AppAction::Plugin), json::F("id", &AppAction::ID),
                 json::F("label", &AppAction::Label), json::F("applies", &AppAction::Applies),
                 json::F("view", &AppAction::View));
TAVMO_JSON_FIELDS(AppAction, kAppActionFields)

inline constexpr auto kPluginRequestFields = json::Fields(
    json::F("id", &PluginRequest::ID), json::F("kind", &PluginRequest::Kind), json::F("op", &PluginRequest::Op),
    json::F("name", &PluginRequest::Name), json::F("version", &PluginRequest::Version),
    json::F("from_version", &PluginRequest::FromVersion), json::F("sha256", &PluginRequest::SHA256),
    json::F("permissions", &PluginRequest::Permissions), json::F("requester", &PluginRequest::Requester),
    json::F("token_label", &PluginRequest::TokenLabel), json::F("reason", &PluginRequest::Reason),
    json::F("status", &PluginRequest::Status), json::F("decision_note", &PluginRequest::DecisionNote),
    json::F("expires_at", &PluginRequest::ExpiresAt), json::F("created_at", &PluginRequest::CreatedAt));
TAVMO_JSON_FIELDS(PluginRequest, kPluginRequestFields)

inline constexpr auto kPluginRequestAnswerFields =
    json::Fields(json::F("request", &PluginRequestAnswer::Request), json::F("created", &PluginRequestAnswer::Created),
                 json::F("message", &PluginRequestAnswer::Message), json::F("raw", &PluginRequestAnswer::Raw, json::kNever));
TAVMO_JSON_FIELDS(PluginRequestAnswer, kPluginRequestAnswerFields)

namespace {
struct actionsEnvelope {
  std::vector<AppAction> actions;
};
inline constexpr auto kActionsEnvelopeFields = json::Fields(json::F("actions", &actionsEnvelope::actions));
TAVMO_JSON_FIELDS(actionsEnvelope, kActionsEnvelopeFields)

struct requestsEnvelope {
  std::vector<PluginRequest> requests;
};
inline constexpr auto kRequestsEnvelopeFields = json::Fields(json::F("requests", &requestsEnvelope::requests));
TAVMO_JSON_FIELDS(requestsEnvelope, kRequestsEnvelopeFields)

template <class T>
struct itemsEnvelope {
  std::vector<T> items;
};
template <class T>
void from_json(const nlohmann::json& j, itemsEnvelope<T>& v) {
  json::FromJSON(j, v, json::Fields(json::F("items", &itemsEnvelope<T>::items)));
}
struct nodesEnvelope {
  std::vector<TaggedFile> nodes;
};
inline constexpr auto kNodesEnvelopeFields = json::Fields(json::F("nodes", &nodesEnvelope::nodes));
TAVMO_JSON_FIELDS(nodesEnvelope, kNodesEnvelopeFields)

struct opEnvelope {
  std::optional<Op> op;
};
inline constexpr auto kOpEnvelopeFields = json::Fields(json::F("op", &opEnvelope::op));
TAVMO_JSON_FIELDS(opEnvelope, kOpEnvelopeFields)

struct shareEnvelope {
  ShareResult share;
};
inline constexpr auto kShareEnvelopeFields = json::Fields(json::F("share", &shareEnvelope::share));
TAVMO_JSON_FIELDS(shareEnvelope, kShareEnvelopeFields)
}  // namespace

base::Result<ListResult> decodeListing(std::string_view body) { return decodeAs<ListResult>(body); }
base::Result<SearchResult> decodeSearch(std::string_view body) { return decodeAs<SearchResult>(body); }
base::Result<ShareResult> decodeShare(std::string_view body) {
  auto env = TRY(decodeAs<shareEnvelope>(body));
  return std::move(env.share);
}
base::Result<struct Space> decodeSpace(std::string_view body) { return decodeAs<struct Space>(body); }
base::Result<Op> decodeOp(std::string_view body) { return decodeAs<Op>(body); }
base::Result<resumeRecord> decodeResume(std::string_view body) { return decodeAs<resumeRecord>(body); }
std::string encodeResume(const resumeRecord& r) { return json::Encode(r); }
base::Result<beginResponse> decodeBegin(std::string_view body) { return decodeAs<beginResponse>(body); }
base::Result<statusResponse> decodeStatus(std::string_view body) { return decodeAs<statusResponse>(body); }
base::Result<commitResponse> decodeCommit(std::string_view body) { return decodeAs<commitResponse>(body); }
base::Result<opStatus> decodeOpStatus(std::string_view body) { return decodeAs<opStatus>(body); }
base::Result<TrashPage> decodeTrash(std::string_view body) { return decodeAs<TrashPage>(body); }
base::Result<std::vector<TrashSameAnswer>> decodeTrashSame(std::string_view body) {
  auto env = TRY(decodeAs<itemsEnvelope<TrashSameAnswer>>(body));
  return std::move(env.items);
}
base::Result<VersionList> decodeVersions(std::string_view body) { return decodeAs<VersionList>(body); }
base::Result<FileTags> decodeTags(std::string_view body) { return decodeAs<FileTags>(body); }
base::Result<std::vector<TagItem>> decodeTagItems(std::string_view body) {
  auto env = TRY(decodeAs<itemsEnvelope<TagItem>>(body));
  return std::move(env.items);
}
base::Result<std::vector<TaggedFile>> decodeTagged(std::string_view body) {
  auto env = TRY(decodeAs<nodesEnvelope>(body));
  return std::move(env.nodes);
}
base::Result<SharePage> decodeShares(std::string_view body) { return decodeAs<SharePage>(body); }
nlohmann::ordered_json encodeTrashSame(const std::vector<TrashSameItem>& items) {
  return nlohmann::ordered_json{{"items", items}};
}
nlohmann::ordered_json encodeTags(int64_t node_id, const std::vector<TagItem>& items) {
  return nlohmann::ordered_json{{"node_id", node_id}, {"items", items}};
}
base::Result<std::vector<AppAction>> decodeAppActions(std::string_view body) {
  auto env = TRY(decodeAs<actionsEnvelope>(body));
  return std::move(env.actions);
}
base::Result<PluginRequestAnswer> decodePluginAnswer(std::string_view body) {
  return decodeAs<PluginRequestAnswer>(body);
}
base::Result<std::vector<PluginRequest>> decodePluginRequests(std::string_view body) {
  auto env = TRY(decodeAs<requestsEnvelope>(body));
  return std::move(env.requests);
}
base::Result<std::optional<Op>> decodeOpEnvelope(std::string_view body) {
  auto env = TRY(decodeAs<opEnvelope>(body));
  return std::move(env.op);
}

}  // namespace tavmo::cliclient
