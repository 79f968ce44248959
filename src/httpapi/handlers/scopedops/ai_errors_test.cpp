// Every refusal of the AI doors' vocabulary, as the core wraps it (a
// specific message of its own over the sentinel), to its code and status.
#include <gtest/gtest.h>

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
#include "lib/http/recorder.h"
#include "signin/confine/confine.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/kit/tickets.h"
#include "httpapi/handlers/scopedops/ai_errors.h"
#include "httpapi/handlers/scopedops/scopedops.h"

namespace tavmo::handlers::scopedops {
namespace {

// The sentinel under a message of the core's own.
base::Error worded(const base::Sentinel& s) { return deniedErr("docs://a/b.txt: refused here", s); }

TEST(AIErrors, EverySentinelHasItsCodeAndStatus) {
  struct Case {
    const char* what;
    base::Error err;
    std::string code;
    int status;
  } cases[] = {
      {"no storage", worded(kErrNoStorage), "", 503},
      {"bad request", worded(kErrBadRequest), "", 400},
      {"encrypted content", worded(kErrEncryptedContent), "E2E_ENCRYPTED", 409},
      {"plaintext refusal", worded(kErrPlaintextIntoEncrypted), "E2E_PLAINTEXT_REFUSED", 409},
      {"transfer guard", e2e::TransferRefusedError("docs/a.txt", "safe", e2e::ErrIntoEncrypted), "E2E_BOUNDARY", 409},
      {"entry unavailable", filekit::EntryUnavailableError{"docs://a", "scan failed"}.AsError(), "ENTRY_UNAVAILABLE", 409},
      {"vault key file", worded(writegate::ErrVaultKeyFile), "VAULT_KEYFILE", 409},
      {"vault path", worded(writegate::ErrVaultPath), "VAULT_PATH", 403},
      {"app lock", worded(writegate::ErrLocked), "", 423},
      {"reserved name", worded(syspath::kErrReserved), "RESERVED_NAME", 403},
      {"encryption not allowed", worded(e2epolicy::ErrEncryptionNotAllowed), "", 403},
      {"policy undecided", worded(e2epolicy::ErrPolicyUndecided), "", 500},
      {"nothing preserved", worded(kErrNothingPreserved), "", 503},
      {"free-name check", worded(kErrNameCheck), "", 503},
      {"no free name", worded(callerfs::ErrNoFreeName), "NO_FREE_NAME", 409},
      {"per-file limit", quota::ErrFileTooLarge(), "FILE_TOO_LARGE", 413},
      {"quota", base::Wrap(base::Error(quota::kErrExceeded), "upload"), "QUOTA_EXCEEDED", 413},
      {"outside root", worded(confine::ErrOutsideRoot), "", 403},
      {"access denied", worded(kErrAccessDenied), "", 403},
      {"storage not found", storage::Detail(storage::ErrNotFound, "\"b.txt\""), "", 404},
      {"read-only", worded(storage::ErrReadOnly), "", 403},
      {"unsupported", worded(storage::ErrUnsupported), "", 501},
      {"name not allowed", worded(leafname::kErrNotAllowed), "NAME_NOT_ALLOWED", 400},
      {"name too long", worded(storage::ErrNameTooLong), "NAME_TOO_LONG", 400},
      {"too many tickets", worded(kit::kErrTooManyTickets), "TOO_MANY_TICKETS", 429},
      // What no row names falls to the file manager's driver mapping.
      {"already exists", base::Error("mkdir a: file already exists"), "", 409},
      {"no such file", base::Error("open a: no such file or directory"), "", 404},
      {"anything else", base::Error("disk on fire"), "", 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aiErrCode(&c.err), c.code) << c.what;
    EXPECT_EQ(aiStatus(&c.err), c.status) << c.what;
    http::ResponseRecorder w;
    WriteAIError(w, c.err);
    EXPECT_EQ(w.code, c.status) << c.what;
    auto body = nlohmann::json::parse(w.body);
    EXPECT_EQ(body.value("code", ""), c.code) << c.what;
  }
  EXPECT_EQ(aiErrCode(nullptr), "");
  EXPECT_EQ(aiStatus(nullptr), 200);
}

TEST(AIErrors, TheAgentReadsTheRefusalsOwnWords) {
  auto body = aiErrorBody(worded(kErrEncryptedContent));
  EXPECT_EQ(body, (nlohmann::json{{"error", "docs://a/b.txt: refused here"}, {"code", "E2E_ENCRYPTED"}}));
  // No code: the key is left out.
  EXPECT_FALSE(aiErrorBody(worded(kErrAccessDenied)).contains("code"));
  // A name the storage found too long is said plainly, whatever the errno.
  EXPECT_EQ(aiErrText(worded(storage::ErrNameTooLong)), "the name is too long for this storage");
}

TEST(AIErrors, AnUnavailableEntryAnswersTheCodedEnvelope) {
  http::ResponseRecorder w;
  WriteAIError(w, base::Wrap(filekit::EntryUnavailableError{"docs://a/b.txt", "stat timed out"}.AsError(), "read"));
  EXPECT_EQ(w.code, 409);
  auto body = nlohmann::json::parse(w.body);
  EXPECT_EQ(body["error"], "entry_unavailable");
  EXPECT_EQ(body["code"], "ENTRY_UNAVAILABLE");
  EXPECT_EQ(body["path"], "docs://a/b.txt");
  EXPECT_EQ(body["reason"], "stat timed out");
  EXPECT_EQ(body["message"],
            "This item is unavailable: the storage could not say whether it still exists. Try again after the next "
            "scan.");
}

TEST(AIErrors, AFailedToolCallReadsTheCodeAndTheCataloguesWording) {
  struct Case {
    const char* what;
    base::Error err;
    std::string lang;  // the server's default language
    std::string want;
  } cases[] = {
      {"vocabulary code", worded(kErrEncryptedContent), "", "E2E_ENCRYPTED: docs://a/b.txt: refused here"},
      {"vocabulary code whatever the language", worded(kErrPlaintextIntoEncrypted), "tr",
       "E2E_PLAINTEXT_REFUSED: docs://a/b.txt: refused here"},
      {"catalogue wording", apierr::New("bad_path"), "", "BAD_PATH: Give the file's path as storage://path."},
      {"catalogue wording in the default language", apierr::New("bad_path"), "tr",
       "BAD_PATH: Dosyanın yolunu storage://path biçiminde verin."},
      {"catalogue wording over the cause's text", apierr::New("bad_path", {}, base::Errorf("raw cause")), "",
       "BAD_PATH: Give the file's path as storage://path."},
      {"a code the catalogue does not word", apierr::New("no_such_wording_here", {}, base::Errorf("raw cause")), "",
       "raw cause"},
      {"plain error", base::Errorf("disk on fire"), "", "disk on fire"},
  };
  for (const auto& c : cases) {
    srvtext::SetDefault(c.lang);
    EXPECT_EQ(aiToolErrText(c.err), c.want) << c.what;
  }
  srvtext::SetDefault("");
}

}  // namespace
}  // namespace tavmo::handlers::scopedops
