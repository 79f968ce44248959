// The AI doors' one table of refusals: which sentinel gives which code and
// which status.
#include "httpapi/handlers/scopedops/ai_errors.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "access/e2epolicy/e2epolicy.h"
#include "access/writegate/writegate.h"
#include "backends/storage/storage.h"
#include "content/e2e/e2e.h"
#include "content/quota/quota.h"
#include "edge/apierr/apierr.h"
#include "edge/srvtext/srvtext.h"
#include "files/callerfs/freename.h"
#include "kit/leafname/leafname.h"
#include "kit/syspath/syspath.h"
#include "signin/confine/confine.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/tickets.h"
#include "httpapi/handlers/scopedops/scopedops.h"

namespace tavmo::handlers::scopedops {

namespace {

// One refusal: what it matches, its code (may be empty) and its status (0:
// the file manager's mapping of driver errors decides).
struct aiRefusal {
  std::function<bool(const base::Error&)> matches;
  const char* code;
  int status;
};

std::function<bool(const base::Error&)> isSentinel(const base::Sentinel& s) {
  return [&s](const base::Error& e) { return base::Is(e, s); };
}

bool entryUnavailable(const base::Error& e) {
  return base::Is(e, filekit::kErrEntryUnavailable) || base::As<filekit::EntryUnavailableError>(e) != nullptr;
}

// In the order the status is decided; the code is the first coded row that
// matches.
const std::vector<aiRefusal>& aiRefusals() {
  static const std::vector<aiRefusal> rows = {
      {isSentinel(kErrNoStorage), "", 503},
      {isSentinel(kErrBadRequest), "", 400},
      {isSentinel(kErrEncryptedContent), "E2E_ENCRYPTED", 409},
      {isSentinel(kErrPlaintextIntoEncrypted), "E2E_PLAINTEXT_REFUSED", 409},
      {[](const base::Error& e) { return e2e::TransferRefusal(e) != nullptr; }, "E2E_BOUNDARY", 409},
      {entryUnavailable, "ENTRY_UNAVAILABLE", 409},
      {isSentinel(writegate::ErrVaultKeyFile), "VAULT_KEYFILE", 409},
      {isSentinel(writegate::ErrVaultPath), "VAULT_PATH", 403},
      {isSentinel(writegate::ErrLocked), "", 423},
      {isSentinel(syspath::kErrReserved), "RESERVED_NAME", 403},
      {isSentinel(e2epolicy::ErrEncryptionNotAllowed), "", 403},
      {isSentinel(e2epolicy::ErrPolicyUndecided), "", 500},
      {isSentinel(kErrNothingPreserved), "", 503},
      {isSentinel(kErrNameCheck), "", 503},
      {isSentinel(callerfs::ErrNoFreeName), "NO_FREE_NAME", 409},
      {[](const base::Error& e) { return quota::IsFileTooLarge(e); }, "FILE_TOO_LARGE", 413},
      {isSentinel(quota::kErrExceeded), "QUOTA_EXCEEDED", 413},
      {isSentinel(confine::ErrOutsideRoot), "", 403},
      {isSentinel(kErrAccessDenied), "", 403},
      {isSentinel(kit::kErrTooManyTickets), "TOO_MANY_TICKETS", 429},
      {isSentinel(storage::ErrNotFound), "", 404},
      {isSentinel(storage::ErrReadOnly), "", 403},
      {isSentinel(storage::ErrUnsupported), "", 501},
      {isSentinel(leafname::kErrNotAllowed), "NAME_NOT_ALLOWED", 0},
      {[](const base::Error& e) { return storage::IsNameTooLong(&e); }, "NAME_TOO_LONG", 0},
  };
  return rows;
}

}  // namespace

std::string aiErrText(const base::Error& err) {
  if (storage::IsNameTooLong(&err)) return "the name is too long for this storage";
  return err.message();
}

std::string aiErrCode(const base::Error* err) {
  if (err == nullptr) return "";
  for (const auto& row : aiRefusals()) {
    if (*row.code != '\0' && row.matches(*err)) return row.code;
  }
  return "";
}

std::string aiToolErrText(const base::Error& err) {
  if (std::string code = aiErrCode(&err); !code.empty()) return code + ": " + aiErrText(err);
  if (const apierr::Error* coded = apierr::From(err); coded != nullptr && !coded->Code.empty()) {
    if (std::string text = apierr::Text(srvtext::Pick({}), coded->Code, coded->Params); !text.empty()) {
      return base::ToUpper(coded->Code) + ": " + text;
    }
  }
  return aiErrText(err);
}

int aiStatus(const base::Error* err) {
  if (err == nullptr) return 200;
  for (const auto& row : aiRefusals()) {
    if (row.status != 0 && row.matches(*err)) return row.status;
  }
  return kit::MapDriverErr(err);
}

nlohmann::json aiErrorBody(const base::Error& err) {
  nlohmann::json j{{"error", aiErrText(err)}};
  if (std::string code = aiErrCode(&err); !code.empty()) j["code"] = code;
  return j;
}

void WriteAIError(http::ResponseWriter& w, const base::Error& err) {
  if (const auto* gone = base::As<filekit::EntryUnavailableError>(err)) {
    nlohmann::ordered_json extra{{"code", "ENTRY_UNAVAILABLE"}, {"path", gone->path}, {"reason", gone->reason}};
    kit::WriteJSON(w, 409, apierr::Map(srvtext::Pick({}), "entry_unavailable", {}, extra));
    return;
  }
  kit::WriteJSON(w, aiStatus(&err), aiErrorBody(err));
}

bool WriteE2ERefusal(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const auto* refused = base::As<e2epolicy::RefusedError>(err);
  if (refused == nullptr) return false;
  kit::WriteJSON(w, 403,
                 nlohmann::json{{"error", "e2e_not_allowed"},
                                {"reason", refused->Reason},
                                {"message", srvtext::Text(kit::RequestLang(r), "server.e2e.not_allowed." + refused->Reason)}});
  return true;
}

}  // namespace tavmo::handlers::scopedops
