// The document-server service: the one object that holds everything about
// the document server the operator runs. Its address and signing secret
// are read live on every operation (an administrator's change takes effect
// without a restart); it signs and verifies the links the document server
// fetches files through, keeps the purpose log, the offers of local files,
// the fetch log behind the blank-editor diagnosis, and the refusal counts
// that move document keys on.
//
// Made once at start by New; its configuration fields and Attach* are set
// while the server is assembled, before requests arrive, and read without
// locks afterwards. Every operation may run on any task; each registry is
// made once on first use and guarded by a mutex of its own, and no
// operation holds two of them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "content/onlyoffice/editor_lang.h"

namespace tavmo::db {
class Store;
}
namespace tavmo::model {
struct Node;
struct User;
}
namespace tavmo::storage {
class Driver;
class Writer;
struct Object;
}
namespace tavmo::http {
class Request;
}
namespace tavmo::filebody {
class Resolver;
}
namespace tavmo::writepath {
class Syncer;
}
namespace tavmo::acl {
class Resolver;
}
namespace tavmo::writehook {
class Hooks;
}

namespace tavmo::onlyoffice {

class Converter;
struct ThumbRequest;
struct ReverseResult;
struct CallbackPayload;
class csvBudget;

// The version of a file an editing session started from.
struct sessionBase {
  int64_t nodeID = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // 0: no time
  std::string etag;
  bool unknown = false;  // the starting version is not known
  bool drop = false;     // a person kept the other version: saves are dropped
};
bool operator==(const sessionBase& a, const sessionBase& b);

// Whether a session's file is still its base version: 0 the same (or
// nothing known), 1 changed, 2 dropped.
enum sessionVerdict : int { verdictSame = 0, verdictChanged = 1, verdictDropped = 2 };

// Why a save is not written: a message-catalogue key and its variables.
// Carried as the payload of the error notWritten makes; its text is the
// key's English text with the variables filled in.
struct errNotWritten {
  std::string Key;
  std::map<std::string, std::string> Vars;
};
base::Error notWritten(std::string key, std::map<std::string, std::string> vars = {});
const errNotWritten* asNotWritten(const base::Error& err);
// name and value pairs as variables.
std::map<std::string, std::string> srvtextVars(std::initializer_list<std::pair<std::string, std::string>> pairs);

// The most a CSV save may take of the process's memory at once.
inline constexpr int64_t kDefaultCSVSaveBudget = int64_t{512} << 20;

inline const base::Sentinel kErrNotConfigured{"onlyoffice: not configured"};
inline const base::Sentinel kErrSignatureExpired{"onlyoffice: signature expired"};
inline const base::Sentinel kErrBadSignature{"onlyoffice: bad signature"};
inline const base::Sentinel kErrUnknownPurpose{"onlyoffice: unknown fetch purpose"};
inline const base::Sentinel kErrNoSuchOffer{"onlyoffice: no such offered file"};

// The one address every signed link of the document server is fetched on,
// below the callback base.
inline constexpr std::string_view kFetchPath = "/api/files/onlyoffice/fetch";

// The document server's address and signing secret in force.
struct LiveSettings {
  std::string URL;
  std::string Secret;
};

// The addresses and secret one reverse-path check uses.
struct Target {
  std::string DocumentServerURL;
  std::string InternalURL;  // set only while the internal address is in force
  std::string Secret;
  std::string CallbackURL;
  bool Draft = false;  // from an unsaved administration form
};

// The last outcome of a purpose fetch.
struct PurposeOutcome {
  base::Time At{};
  int Status = 0;
  std::string Code;  // a short reason ("encrypted"); empty on success
};

// One fetch of a node's signed link.
struct FetchOutcome {
  base::Time At{};
  int Status = 0;
  std::string Code;    // "reason_code", left out when empty
  std::string Reason;  // "reason", left out when empty
};

// Whether the document server fetched a node's document since its editor
// was last opened, as this process saw it.
struct Diagnosis {
  std::string Verdict;  // "not_requested", "served" or "refused"
  std::optional<base::Time> OpenedAt;
  std::optional<FetchOutcome> Fetch;
  std::string Scope = "this_process";
};
void to_json(nlohmann::json& j, const FetchOutcome& v);
void to_json(nlohmann::json& j, const Diagnosis& v);

// A local file offered to the document server.
struct Offer {
  std::string URL;
  // Removes the offer; calling it again does nothing.
  std::function<void()> Revoke;
};

// An offered file opened for the document server.
struct OpenedOffer {
  std::unique_ptr<base::File> File;
  std::string Name;
};

// The editor configuration (content/onlyoffice/config.h).
struct EditorConfig;
struct configExtras;
using ConfigOption = std::function<void(configExtras&)>;

using DriverResolver = std::function<base::Result<std::shared_ptr<storage::Driver>>(int64_t storage_id)>;
using LiveSource = std::function<LiveSettings(const base::Context&)>;
using LiveText = std::function<std::string(const base::Context&)>;

class Service {
 public:
  // Trailing slashes leave both addresses; a lifetime of zero or less is
  // one hour.
  static std::shared_ptr<Service> New(std::shared_ptr<db::Store> store, DriverResolver storage_resolver,
                                      std::string_view document_server_url, std::string_view jwt_secret,
                                      std::string_view public_url, base::Duration fetch_ttl);

  std::shared_ptr<db::Store> Store;
  DriverResolver StorageResolver;
  // Used only while no live source is attached.
  std::string DocumentServerURL;
  std::string JWTSecret;
  LiveSource Live;
  std::string PublicURL;  // this server's public base, no trailing slash
  LiveText LiveCallbackURL, LiveInternalURL, LiveEditorLang;
  std::string DefaultLocale;
  base::Duration FetchTTL{};
  std::shared_ptr<filebody::Resolver> Body;
  std::shared_ptr<writepath::Syncer> Sync;
  std::shared_ptr<const acl::Resolver> ACL;

  void AttachACL(std::shared_ptr<const acl::Resolver> acl) { ACL = std::move(acl); }
  void AttachMultiTenant(bool on) { multiTenant_ = on; }
  void AttachBody(std::shared_ptr<filebody::Resolver> body) { Body = std::move(body); }
  void AttachSync(std::shared_ptr<writepath::Syncer> sync) { Sync = std::move(sync); }
  bool MultiTenant() const { return multiTenant_; }
  // The folder conversion inputs are spooled in (the data folder's); the
  // system's temporary folder while none is set.
  std::string SpoolDir;
  // The memory all CSV saves of the process may hold at once, in bytes;
  // set before the first save (0 or less: 512 MiB).
  int64_t CSVSaveBudget = kDefaultCSVSaveBudget;
  // How long a CSV save waits for its share of that memory before the
  // document server is told to try again.
  base::Duration CSVSaveWait = base::seconds(45);
  // Where the save callback's notices and overwrite guard are (the
  // server's writehook::Default() when null).
  writehook::Hooks* Hooks = nullptr;
  // The clock of session records and sweeps (the system clock when null).
  std::function<base::Time()> Clock;

  // --- live settings ---
  // The address (no trailing slash) and secret in force.
  LiveSettings settings(const base::Context& ctx) const;
  // Both an address and a secret are set: document-server editing is on.
  bool EnabledCtx(const base::Context& ctx) const;
  bool Enabled() const;
  Target LiveTarget(const base::Context& ctx) const;
  // Where server-to-server requests go (the internal address while it is
  // in force, else the public one; empty without an address), and the
  // browser's address of the document server (the public one while the
  // internal one is in force, else empty).
  struct Bases {
    std::string Server;
    std::string Browser;
  };
  Bases serverBases(const base::Context& ctx) const;
  // The save of a callback whose token, node and key were checked: fetched
  // and written (over the document, beside it or as a conflict copy), or
  // refused; HandleCallback's answer.
  base::Result<nlohmann::json> saveOnce(const base::Context& ctx, const model::Node& node, const CallbackPayload& p,
                                        const std::string& key, const Bases& bases);
  // Where the document server reaches this server.
  std::string callbackBase(const base::Context& ctx) const;

  // --- the editor's language ---
  // The choice for a request (Accept-Language header as sent; user may be
  // null): the live setting, else automatic, with the user's locale and
  // DefaultLocale as the last candidates.
  onlyoffice::EditorLocale EditorLocale(const base::Context& ctx, const model::User* user, std::string_view requested,
                                        std::string_view accept_language) const;
  // The language the setting forces; empty while it is automatic, not
  // valid, or not available.
  std::string FixedEditorLang(const base::Context& ctx) const;

  // --- the editor configuration ---
  // The signed configuration that opens node in the editor for user (null:
  // anonymous). The mode is "edit" for an empty or exactly "edit" request,
  // else "view". Fails while not configured, for a name without an
  // extension the document server edits, or when the node's tenant cannot
  // be read; nothing is noted then.
  base::Result<EditorConfig> BuildConfigForNode(const base::Context& ctx, const model::Node* node,
                                                const model::User* user, std::string_view requested_lang,
                                                std::string_view requested_mode,
                                                const std::vector<ConfigOption>& options = {});

  // --- fetch links ---
  std::string SignedFetchURL(int64_t node, int64_t exp) const;
  std::string signedFetchURL(int64_t node, int64_t exp, std::string_view secret) const;
  base::Status VerifyFetchSignatureIn(const base::Context& ctx, int64_t node, int64_t exp, int64_t stamp,
                                      std::string_view sig) const;
  base::Status VerifyFetchSignatureCtx(const base::Context& ctx, int64_t node, int64_t exp,
                                       std::string_view sig) const;
  base::Status VerifyFetchSignature(int64_t node, int64_t exp, std::string_view sig) const;

  // --- purpose links and their log ---
  // A link valid for ten minutes; "thumb" and "convert" only.
  base::Result<std::string> PurposeFetchURL(const base::Context& ctx, int64_t node, std::string_view purpose) const;
  base::Status VerifyPurposeFetchCtx(const base::Context& ctx, int64_t node, int64_t exp, std::string_view purpose,
                                     std::string_view sig) const;
  void NotePurposeFetch(int64_t node, std::string_view purpose, int status, std::string_view code);
  std::optional<PurposeOutcome> LastPurposeFetch(int64_t node, std::string_view purpose) const;

  // --- offers of local files ---
  // The path comes from the server's own code (a conversion input it
  // wrote), never from a request: the offer hands the file to whoever
  // holds the link. Valid for ten minutes or until revoked.
  base::Result<Offer> OfferFile(const base::Context& ctx, std::string path, std::string name);
  base::Result<OpenedOffer> OpenOffered(const base::Context& ctx, std::string_view id, int64_t exp,
                                        std::string_view purpose, std::string_view sig) const;

  // --- document keys ---
  // "<32 hex>-<32 hex>" (the base key alone without a secret); a changed
  // path, size or modification second, or a raised refusal count, gives
  // another key.
  std::string keyFor(const model::Node& node) const;
  std::string DocumentKey(const model::Node& node) const { return keyFor(node); }
  std::string sealKey(int64_t node, std::string_view base_key) const;
  void newSessionKey(int64_t node);
  int64_t refusals(int64_t node) const;

  // --- fetch log and diagnosis ---
  void noteOpened(int64_t node);
  // create false: a node without an entry is not recorded (a refusal
  // decided before the link's signature was checked).
  void NoteFetch(int64_t node, int status, std::string_view code, std::string_view reason, bool create);
  Diagnosis Diagnose(int64_t node) const;

  // --- conversions (convert.h) ---
  // A converter for the live settings, or kErrNotConfigured.
  base::Result<onlyoffice::Converter> Converter(const base::Context& ctx) const;
  std::string ThumbKey(const base::Context& ctx, const ThumbRequest& r) const;
  // A 320x320 PNG of the node drawn by the document server.
  base::Result<std::string> DrawThumbnail(const base::Context& ctx, const ThumbRequest& r) const;

  // --- reverse-path checks (reverse.h) ---
  // Whether the document server reaches this server back through a signed
  // link; the target's values, or the live settings without one. Every
  // outcome is told inside the result.
  ReverseResult CheckReversePath(const base::Context& ctx, const Target* target) const;
  ReverseResult VerifyReversePath(const base::Context& ctx) const;
  // The fetch endpoint's answer to a probe link: status and body.
  std::pair<int, std::string> ServeFetchProbe(const base::Context& ctx, std::string_view token, int64_t exp,
                                              std::string_view sig) const;
  // Whether the document server refuses an unsigned request; nullopt when
  // that could not be told.
  std::optional<bool> jwtEnforced(const base::Context& ctx, std::string_view convert_base,
                                  std::string_view reach_base, std::string_view secret, bool draft) const;

  // --- openers and editing identities ---
  // An editor in edit mode was opened for key by a signed-in user.
  void noteOpener(std::string_view key, int64_t user_id);
  // The users who opened key within the last 48 hours; Known when any did.
  struct Openers {
    std::set<int64_t> Users;
    bool Known = false;
  };
  Openers openersOf(std::string_view key) const;
  // The editor ids the callback's users name, kept to the key's openers
  // when this instance knows them.
  std::vector<int64_t> sessionEditors(std::string_view key, const std::vector<std::string>& users) const;
  // Whether the user, as the account stands now, may exercise permission
  // at path on the node's storage.
  bool mayDo(const base::Context& ctx, const model::Node& node, int64_t user_id, std::string_view path,
             std::string_view permission) const;
  // mayDo with "files.create" at path (a copy beside node).
  bool mayCreate(const base::Context& ctx, const model::Node& node, int64_t user_id, std::string_view path) const;
  // Whether a signed editor configuration names the user as an editor of
  // key in edit mode.
  bool editorTokenNames(const base::Context& ctx, std::string_view token, std::string_view key,
                        int64_t user_id) const;

  // --- the save callback (callback.cpp) ---
  // The answer to a callback of the document server for node, or an error
  // before the payload is known (not configured, unreadable body, missing
  // or refused token). The answer is {"error":0} or {"error":1,
  // "message":...}; the endpoint sends either with status 200.
  base::Result<nlohmann::json> HandleCallback(const http::Request& r, int64_t node_id);
  // Tells the catalogue and the rest of the system that node was written.
  void announceSave(const base::Context& ctx, const model::Node& node, int64_t size, std::string_view mime,
                    int64_t status);
  // Refuses a save for the editors: a new session key, the log line, a
  // notice to each editor (or one without a person), the audit row.
  void refuseSave(const base::Context& ctx, const model::Node& node, const std::vector<int64_t>& editors,
                  std::string_view filetype, const base::Error& reason);

  // --- editing sessions and base versions (sessions.cpp) ---
  bool KeyBelongsTo(const base::Context& ctx, std::string_view key, const model::Node* node) const;
  // Records the node's current version as the base of key's session
  // unless a base is known already.
  void noteBase(const base::Context& ctx, std::string_view key, const model::Node& node) const;
  std::optional<sessionBase> cachedBase(const base::Context& ctx, std::string_view key) const;
  std::optional<sessionBase> freshBase(const base::Context& ctx, std::string_view key) const;
  base::Status putBase(const base::Context& ctx, std::string_view key, const sessionBase& b) const;
  void forgetBase(const base::Context& ctx, std::string_view key) const;
  void advanceBase(const base::Context& ctx, std::string_view key, const model::Node& node,
                   const storage::Object& written) const;
  bool dropped(const base::Context& ctx, std::string_view key, const model::Node& node) const;
  sessionVerdict verdict(const base::Context& ctx, storage::Driver& d, const model::Node& node,
                         std::string_view key) const;
  // Removes the key's base when the answer ends the session.
  void sessionOver(const base::Context& ctx, const nlohmann::json& answer, const CallbackPayload& p) const;
  // Sweeps expired session records, at most once an hour.
  void PruneSessions(const base::Context& ctx);
  struct SessionFlags {
    bool Stale = false;
    bool Known = false;
  };
  SessionFlags SessionState(const base::Context& ctx, const model::Node& node, std::string_view key) const;
  base::Status RebaseSession(const base::Context& ctx, const model::Node& node, std::string_view key) const;
  base::Status DropSession(const base::Context& ctx, const model::Node& node, std::string_view key) const;
  bool MayAnswer(const base::Context& ctx, const model::Node* node, std::string_view key, int64_t user_id,
                 std::string_view editor_token) const;
  void NoteAnswer(const base::Context& ctx, const model::Node* node, int64_t user_id, std::string_view answer) const;
  // A save written as a conflict copy beside the document: the answer, or
  // an errNotWritten refusal.
  base::Result<nlohmann::json> saveConflict(const base::Context& ctx, const std::shared_ptr<storage::Driver>& d,
                                            storage::Writer* w, const model::Node& node,
                                            std::shared_ptr<base::Reader> body, int64_t length,
                                            std::string_view key, const std::vector<std::string>& users);

  // --- saves beside the document and CSV saves (beside_save.cpp) ---
  base::Result<nlohmann::json> saveBeside(const base::Context& ctx, const std::shared_ptr<storage::Driver>& d,
                                          storage::Writer* w, const model::Node& node,
                                          std::shared_ptr<base::Reader> body, int64_t length, std::string_view ft,
                                          std::string_view key, const std::vector<std::string>& users);
  // The CSV text to write over node, an errNotWritten refusal, or another
  // failure. length is what the response declared (-1: nothing).
  base::Result<std::string> csvSave(const base::Context& ctx, const std::shared_ptr<storage::Driver>& d,
                                    const model::Node& node, base::Reader& body, int64_t length,
                                    std::string_view ft);
  // The spreadsheet's bytes turned into CSV by the document server.
  base::Result<std::string> spreadsheetToCSV(const base::Context& ctx, std::string_view bytes, std::string_view ft,
                                             std::string_view name);
  // The memory reserved by CSV saves in flight, in bytes.
  int64_t csvReserved() const;

  struct PurposeLog;
  struct OfferRegistry;
  struct ProbeRegistry;
  ProbeRegistry& probeRegistry() const;
  struct FetchLog;

 private:
  std::shared_ptr<const acl::Resolver> aclResolver() const;
  Service() = default;
  PurposeLog& purposeLog() const;
  OfferRegistry& offerRegistry() const;
  FetchLog& fetchLog() const;

  struct SessionBases;
  SessionBases& bases() const;
  base::Time now() const { return Clock ? Clock() : base::Now(); }
  csvBudget& csvSaveBudget() const;
  std::shared_ptr<writepath::Syncer> syncer() const;

  bool multiTenant_ = false;
  // Saves already written, by document key and the saved document's
  // address: a callback sent again writes nothing twice.
  struct AppliedSaves;
  AppliedSaves& applied() const;
  mutable std::once_flag appliedOnce_;
  mutable std::shared_ptr<AppliedSaves> appliedV_;
  mutable std::once_flag basesOnce_, budgetOnce_, syncOnce_;
  mutable std::shared_ptr<SessionBases> basesV_;
  mutable std::shared_ptr<csvBudget> budget_;
  mutable std::shared_ptr<writepath::Syncer> ownSync_;
  std::atomic<int64_t> prunedAt_{0};
  mutable std::once_flag purposeOnce_, offerOnce_, fetchOnce_, probeOnce_;
  mutable std::shared_ptr<ProbeRegistry> probes_;
  mutable std::shared_ptr<PurposeLog> purposeLog_;
  mutable std::shared_ptr<OfferRegistry> offers_;
  mutable std::shared_ptr<FetchLog> fetchLog_;
  mutable std::mutex refusedMu_;
  std::map<int64_t, int64_t> refused_;
  mutable std::mutex openersMu_;
  std::map<std::string, std::map<int64_t, base::Time>, std::less<>> openers_;
  mutable std::once_flag aclOnce_;
  mutable std::shared_ptr<const acl::Resolver> ownACL_;
};

// The editor list the texts name: decimal ids above 0, in order of first
// appearance, without repeats; anything else is skipped.
std::vector<int64_t> editorIDs(const std::vector<std::string>& texts);

// --- signing pieces, pure ---
// The signature of a fetch link (stamp 0: no tenant part).
std::string fetchSignatureIn(int64_t node, int64_t exp, int64_t stamp, std::string_view secret);
base::Status verifyFetchIn(int64_t node, int64_t exp, int64_t stamp, std::string_view sig, std::string_view secret);
// base + "/api/files/onlyoffice/fetch?" + exp, n, sig and (stamp > 0) ten.
std::string signedFetchURLBase(std::string_view base, int64_t node, int64_t exp, int64_t stamp,
                               std::string_view secret);
std::string purposeSignature(int64_t node, int64_t exp, std::string_view purpose, std::string_view secret);
std::string offerSignature(std::string_view id, int64_t exp, std::string_view purpose, std::string_view secret);

// The lower-case hex MD5 of text; nanoseconds since 1970 (0 for the zero
// time).
std::string md5Hex(std::string_view text);
int64_t mtimeNs(base::Time t);
// The 32-hex seal binding a base key to its node under secret.
std::string keySeal(int64_t node, std::string_view base_key, std::string_view secret);

// The document server's code of a CSV delimiter byte: tab 1, semicolon 2,
// colon 3, comma 4, space 5; 0 for any other byte.
int delimiterCode(char delimiter);
// Whether a CSV document may be saved from a spreadsheet of this format
// (extension in lower case, without the dot): xlsx, xlsm, xlsb, xls, ods.
bool csvSaveSource(std::string_view ext);

// The answer to the document server when the write gate refused a save:
// {"error": 1, "message": ...}.
nlohmann::json gateRefusal(const base::Error& err);

}  // namespace tavmo::onlyoffice
