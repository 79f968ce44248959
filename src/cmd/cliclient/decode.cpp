// Every JSON table of the package, in one unit.
#include <utility>

#include "cmd/cliclient/decode_impl.h"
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
    json::F("snippet", &SearchHit::Snippet), json::F("matched", &SearchHit::Matched));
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
                 json::F("error_text", &Op::ErrorText, json::kOmitEmpty));
TAVMO_JSON_FIELDS(Op, kOpFields)

namespace {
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
base::Result<std::optional<Op>> decodeOpEnvelope(std::string_view body) {
  auto env = TRY(decodeAs<opEnvelope>(body));
  return std::move(env.op);
}

}  // namespace tavmo::cliclient
