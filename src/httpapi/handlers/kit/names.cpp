#include "httpapi/handlers/kit/names.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "backends/storage/stall/stall.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/srvtext/srvtext.h"
#include "kit/leafname/leafname.h"
#include "kit/namefold/namefold.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/json_text.h"
#include "httpapi/handlers/kit/lang.h"

namespace tavmo::handlers::kit {

namespace {

bool namesContains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string NormalizeDBPath(std::string_view path) {
  std::string rel = CleanRel(base::ReplaceAll(path, "\\", "/"));
  return "/" + rel;
}

bool StorageDown(const base::Error& err) {
  if (base::Is(err, storage::ErrUnavailable)) return true;
  if (storage::stall::AsStall(err) != nullptr) return true;
  if (base::As<storage::stall::NetError>(err) != nullptr || base::As<storage::stall::LookupError>(err) != nullptr)
    return true;
  switch (storage::ErrnoOf(err)) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPIPE:
      return true;
    default:
      return false;
  }
}

std::string ClientErrText(const base::Error& err) {
  // A storage that cannot be reached, in a sentence: its address and the
  // paths on it are for the log.
  if (StorageDown(err)) return srvtext::Text("en", "server.error.storage_unavailable");
  // The operating system's own words, without the server-side path.
  if (int code = storage::ErrnoOf(err); code != 0) {
    std::string text = std::strerror(code);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  }
  return err.message();
}

int MapDriverErr(const base::Error* err) {
  if (err == nullptr) return 200;
  if (StorageDown(*err)) return 503;
  if (leafname::IsNotAllowed(*err) || storage::IsNameTooLong(err)) return 400;
  if (base::Is(*err, storage::ErrNotFound)) return 404;
  if (base::Is(*err, storage::ErrReadOnly)) return 403;
  if (base::Is(*err, storage::ErrUnsupported)) return 501;
  if (base::Is(*err, storage::ErrExist) || storage::IsDestinationTaken(*err)) return 409;
  if (base::Is(*err, storage::ErrChangedMeanwhile)) return 412;
  if (base::Is(*err, storage::ErrKindMismatch)) return 409;
  std::string text = base::ToLower(ClientErrText(*err));
  if (namesContains(text, "exists") || namesContains(text, "already")) return 409;
  if (namesContains(text, "not found") || namesContains(text, "no such")) return 404;
  return 500;
}

bool WriteNameRefusal(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  if (leafname::IsNotAllowed(err)) {
    const auto* refusal = base::As<leafname::Error>(err);
    WriteErrorFields(w, r, 400, "name_not_allowed", {},
                     {{"code", "NAME_NOT_ALLOWED"}, {"reason", refusal != nullptr ? refusal->Reason : std::string()}});
    return true;
  }
  if (storage::IsNameTooLong(&err)) {
    WriteErrorFields(w, r, 400, "name_too_long", {}, {{"code", "NAME_TOO_LONG"}});
    return true;
  }
  return false;
}

void WriteDriverErr(http::ResponseWriter& w, const http::Request& r, std::string_view word, const base::Error& err) {
  if (WriteNameRefusal(w, r, err)) return;
  if (StorageDown(err)) {
    base::DefaultLogger().Warn("storage unavailable", {{"op", std::string(word)}, {"err", err}});
    w.Header().Set("Retry-After", "5");
    WriteErrorText(w, 503, srvtext::Text(RequestLang(r), "server.error.storage_unavailable"));
    return;
  }
  std::string text = ClientErrText(err);
  WriteErrorText(w, MapDriverErr(&err), word.empty() ? text : std::string(word) + ": " + text);
}

std::map<int64_t, std::string> personNames(const base::Context& ctx, db::UsersStore* store,
                                          const std::vector<int64_t>& ids) {
  std::vector<int64_t> wanted;
  std::set<int64_t> seen;
  for (int64_t id : ids)
    if (id >= 1 && seen.insert(id).second) wanted.push_back(id);
  if (wanted.empty() || store == nullptr) return {};
  auto names = store->GetUserDisplayNames(ctx, wanted);
  if (!names) return {};
  return std::move(*names);
}

bool LabelMatches(std::string_view query, const std::vector<std::string>& labels) {
  auto words = base::Fields(namefold::Loose(query));
  if (words.empty()) return true;
  std::string hay = namefold::Loose(base::Join(labels, " | "));
  for (const auto& w : words)
    if (hay.find(w) == std::string::npos) return false;
  return true;
}

}  // namespace tavmo::handlers::kit
