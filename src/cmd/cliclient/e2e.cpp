// The calls around end-to-end encrypted folders (escrow key, the policy's
// verdict, clean-up, small key and marker files, renames, whole reads) and
// the client of the vault API: state, listings, the write lock and its
// lease, packs and index generations put and deleted, the idle preference.
// The lock token travels only in X-Tavmo-Vault-Lock, never in an address.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/e2e.h"
#include "cmd/cliclient/request_impl.h"
#include "cmd/cliclient/upload_impl.h"

namespace tavmo::cliclient {

namespace {

constexpr std::string_view kVaultRoute = "/api/files/e2e/vault";
constexpr int kVaultPage = 10000;
constexpr int kMaxVaultPages = 1002;

// A writer into memory that refuses to hold more than limit bytes.
class cappedBuffer final : public base::Writer {
 public:
  cappedBuffer(int64_t limit, base::Error over) : limit_(limit), over_(std::move(over)) {}
  base::Status Write(std::string_view data) override {
    if (static_cast<int64_t>(data.size()) > limit_ - static_cast<int64_t>(buf_.size())) return base::Fail(over_);
    buf_.append(data);
    return base::Ok();
  }
  std::string take() { return std::move(buf_); }

 private:
  int64_t limit_;
  base::Error over_;
  std::string buf_;
};

// A download into a capped buffer; the buffer's refusal is the error.
base::Result<std::string> readCapped(const Client& c, const base::Context& ctx, std::string_view remote,
                                     int64_t limit, const base::Error& over) {
  cappedBuffer buf(limit < 0 ? 0 : limit, over);
  auto got = c.DownloadSized(ctx, remote, buf, -1);
  if (!got) {
    if (base::Is(got.error(), ErrTooLarge)) return base::Fail(over);
    if (got.error().message().find(over.message()) != std::string::npos) return base::Fail(over);
    return base::Fail(got.error());
  }
  return buf.take();
}

// A vault named by its folder: never a storage root.
base::Result<std::string> vaultPath(std::string_view vault) {
  RemotePath p = TRY(ParseRemotePath(vault));
  if (p.IsRoot()) return base::Fail("a vault is a folder, not a storage root");
  return p.String();
}

std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <class T>
T number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return T{};
  return it->get<T>();
}

VaultHolder holderOf(const nlohmann::json& j) {
  VaultHolder h;
  if (!j.is_object()) return h;
  h.Name = text(j, "name");
  h.Client = text(j, "client");
  h.Label = text(j, "label");
  return h;
}

base::Result<VaultTime> timeAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return VaultTime{};
  return parseVaultTime(*it);
}

// An API refusal whose body names a vault code as a VaultError; a 401 (the
// token) and a 501 (no vault API on this server) stay what they are.
base::Error vaultRefusal(const base::Error& err) {
  const APIError* api = AsAPIError(err);
  if (api == nullptr || api->Status == 401 || api->Status == 501) return err;
  auto j = nlohmann::json::parse(api->Body, nullptr, false);
  if (!j.is_object() || text(j, "error").empty()) return err;
  VaultError v;
  v.Status = api->Status;
  v.Code = text(j, "error");
  v.Message = text(j, "message");
  if (auto it = j.find("holder"); it != j.end() && it->is_object()) v.Holder = holderOf(*it);
  if (auto since = timeAt(j, "since")) v.Since = since->T;
  v.RetryAfter = number<int64_t>(j, "retry_after");
  v.Reason = text(j, "reason");
  v.Latest = number<uint64_t>(j, "latest");
  std::string msg = v.Error();
  return base::Error(std::move(msg)).WithPayload(std::move(v));
}

// One vault request: query values, a JSON body or raw bytes, the lock
// token in its header when given. The answer body, blank allowed.
struct vaultCall {
  std::string method = "GET";
  std::string sub;
  base::Values query;
  std::optional<nlohmann::ordered_json> json;
  std::optional<std::string> bytes;
  std::string token;
};

vaultCall vaultOf(std::string method, std::string sub, std::string_view token = "") {
  vaultCall c;
  c.method = std::move(method);
  c.sub = std::move(sub);
  c.token = std::string(token);
  return c;
}

base::Result<std::string> doVault(const Client& c, const base::Context& ctx, vaultCall call) {
  const std::string route = std::string(kVaultRoute) + call.sub;
  Request r = TRY(newRequest(c, ctx, call.method, route, call.query.empty() ? nullptr : &call.query));
  if (call.json) setJSONBody(r, *call.json);
  if (call.bytes) setBody(r, std::move(*call.bytes), "application/octet-stream");
  if (!call.token.empty()) r.req.headers.Set(kVaultLockHeader, call.token);
  auto raw = doJSON(c, std::move(r));
  if (!raw) return base::Fail(vaultRefusal(raw.error()));
  return raw;
}

// The answer as JSON: blank is an empty object.
base::Result<nlohmann::json> vaultAnswer(std::string_view sub, const std::string& raw) {
  if (base::TrimSpace(raw).empty()) return nlohmann::json::object();
  try {
    return nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("parse the vault answer to {}: {}", sub, e.what()));
  }
}

// A listing's next cursor: a string's text, a number's literal, else none.
std::string cursorOf(const nlohmann::json& j) {
  auto it = j.find("next");
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return std::string(base::TrimSpace(it->get<std::string>()));
  return std::string(base::TrimSpace(it->dump()));
}

// A count that is a number, or a list's length; anything else 0.
int64_t countOf(const nlohmann::json& j) {
  if (j.is_number()) return j.get<int64_t>();
  if (j.is_array()) return static_cast<int64_t>(j.size());
  return 0;
}

}  // namespace

base::Result<VaultTime> parseVaultTime(const nlohmann::json& j) {
  if (j.is_null()) return VaultTime{};
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    if (s.empty()) return VaultTime{};
    auto t = base::ParseRFC3339(s);
    if (!t) return base::Fail(base::Wrapf(t.error(), "vault time {}", base::Quote(s)));
    return VaultTime{*t};
  }
  if (j.is_number()) return VaultTime{base::FromUnixMillis(static_cast<int64_t>(j.get<double>()))};
  return base::Fail(base::Errorf("vault time {}: not a time", j.dump()));
}

std::string VaultHolder::String() const {
  std::string s = Name.empty() ? "someone" : Name;
  std::vector<std::string> more;
  if (!Client.empty()) more.push_back(Client);
  if (!Label.empty()) more.push_back(Label);
  if (!more.empty()) s += " (" + base::Join(more, ", ") + ")";
  return s;
}

std::string VaultError::Error() const {
  // An empty message says nothing after the code: the code alone.
  if (!Code.empty() && !Message.empty() && Code != Message) return fmt::format("HTTP {} {}: {}", Status, Code, Message);
  return fmt::format("HTTP {}: {}", Status, Message.empty() ? Code : Message);
}

const VaultError* AsVaultError(const base::Error& err) { return base::As<VaultError>(err); }

// ---- end-to-end folders ----

base::Result<std::string> Client::E2EEscrowKey(const base::Context& ctx) const {
  Request r = TRY(newRequest(*this, ctx, "GET", "/api/capabilities"));
  std::string raw = TRY(doJSON(*this, std::move(r)));
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_object()) return base::Fail("parse capabilities: not a JSON object");
  auto it = j.find("e2e_escrow");
  if (it == j.end() || !it->is_object()) return std::string();
  auto on = it->find("enabled");
  if (on == it->end() || !on->is_boolean() || !on->get<bool>()) return std::string();
  std::string key = text(*it, "public_key");
  if (key.empty()) return base::Fail("the server says escrow is on but publishes no key");
  return key;
}

base::Result<std::pair<std::string, std::string>> Client::E2EAllowed(const base::Context& ctx, std::string_view remote,
                                                                     std::string_view kind) const {
  RemotePath p = TRY(ParseRemotePath(remote));
  nlohmann::ordered_json body{{"items", nlohmann::ordered_json::array({{{"path", p.String()}, {"kind", kind}}})}};
  auto raw = postJSON(*this, ctx, "/api/files/e2e/allowed", body);
  if (!raw) {
    const APIError* api = AsAPIError(raw.error());
    if (api != nullptr && api->Status == 404) return std::pair<std::string, std::string>("allowed", "");
    return base::Fail(raw.error());
  }
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object() || !j.contains("encrypt") || !j["encrypt"].is_array()) {
    return base::Fail("parse the encryption answer: no list of verdicts");
  }
  const auto& enc = j["encrypt"];
  if (enc.size() != 1) {
    return base::Fail(base::Errorf("the server answered {} encryption answers for one question", enc.size()));
  }
  if (!enc[0].is_string()) return base::Fail("parse the encryption answer: a verdict is not text");
  std::string reason;
  if (auto it = j.find("reasons"); it != j.end() && it->is_array() && it->size() == 1 && (*it)[0].is_string()) {
    reason = (*it)[0].get<std::string>();
  }
  return std::pair<std::string, std::string>(enc[0].get<std::string>(), reason);
}

base::Result<E2ECleanupResult> Client::E2ECleanup(const base::Context& ctx, std::string_view remote, bool versions,
                                                  bool trash) const {
  RemotePath p = TRY(ParseRemotePath(remote));
  nlohmann::ordered_json body{{"path", p.String()}, {"versions", versions}, {"trash", trash}};
  std::string raw = TRY(postJSON(*this, ctx, "/api/files/e2e/cleanup", body));
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_object()) return base::Fail("parse cleanup: not a JSON object");
  E2ECleanupResult out;
  out.VersionsDeleted = number<int64_t>(j, "versions_deleted");
  out.TrashPurged = number<int64_t>(j, "trash_purged");
  out.ThumbnailsDropped = number<int64_t>(j, "thumbnails_dropped");
  out.IndexCleared = number<int64_t>(j, "index_cleared");
  return out;
}

base::Result<std::string> Client::ReadSmall(const base::Context& ctx, std::string_view remote, int64_t limit) const {
  return readCapped(*this, ctx, remote, limit, base::Errorf("more than {} bytes", limit));
}

base::Status Client::WriteSmall(const base::Context& ctx, std::string_view folder, std::string_view name,
                                std::string bytes, std::string_view expect) const {
  RemotePath dir = TRY(ParseRemotePath(folder));
  auto sent = uploadReader(*this, ctx, dir, name, std::make_shared<base::StringReader>(std::move(bytes)), expect);
  if (!sent) return base::Fail(preconditionErr(sent.error()));
  return base::Ok();
}

base::Status Client::Rename(const base::Context& ctx, std::string_view storage, std::string_view rel,
                            std::string_view name) const {
  auto done = rename(*this, ctx, std::string(storage), std::string(rel), name);
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

base::Result<std::string> Client::ReadWhole(const base::Context& ctx, std::string_view remote, int64_t cap) const {
  const int64_t limit = cap > 0 && cap <= kMaxWholeRead ? cap : kMaxWholeRead;
  return readCapped(*this, ctx, remote, limit, base::Error(ErrTooLarge));
}

// ---- vaults ----

base::Result<struct VaultState> Client::VaultState(const base::Context& ctx, std::string_view vault) const {
  vaultCall call = vaultOf("GET", "/state");
  call.query.Set("path", TRY(vaultPath(vault)));
  std::string raw = TRY(doVault(*this, ctx, std::move(call)));
  auto j = TRY(vaultAnswer("/state", raw));
  struct VaultState s;
  auto parsed = [&]() -> base::Status {
    if (!j.is_object()) return base::Fail("not a JSON object");
    s.VaultID = text(j, "vault_id");
    s.PackLog2 = number<int64_t>(j, "pack_log2");
    s.Generation = number<uint64_t>(j, "generation");
    if (auto it = j.find("lock"); it != j.end() && it->is_object()) {
      VaultLockInfo l;
      if (auto h = it->find("holder"); h != it->end()) l.Holder = holderOf(*h);
      l.Since = TRY(timeAt(*it, "since"));
      l.ExpiresAt = TRY(timeAt(*it, "expires_at"));
      if (auto m = it->find("mine"); m != it->end() && m->is_boolean()) l.Mine = m->get<bool>();
      s.Lock = std::move(l);
    }
    return base::Ok();
  }();
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parse the vault state"));
  return s;
}

base::Result<std::pair<std::vector<VaultListItem>, std::string>> Client::VaultList(const base::Context& ctx,
                                                                                   std::string_view vault,
                                                                                   std::string_view kind,
                                                                                   std::string_view after,
                                                                                   int limit) const {
  vaultCall call = vaultOf("GET", "/list");
  call.query.Set("path", TRY(vaultPath(vault)));
  call.query.Set("kind", kind);
  if (!after.empty()) call.query.Set("after", after);
  if (limit > 0) call.query.Set("limit", std::to_string(limit));
  std::string raw = TRY(doVault(*this, ctx, std::move(call)));
  auto j = TRY(vaultAnswer("/list", raw));
  std::vector<VaultListItem> items;
  auto parsed = [&]() -> base::Status {
    if (!j.is_object()) return base::Fail("not a JSON object");
    auto it = j.find("items");
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_array()) return base::Fail("items is not a list");
    for (const auto& e : *it) {
      if (!e.is_object()) return base::Fail("an item is not an object");
      VaultListItem v;
      v.Generation = number<uint64_t>(e, "generation");
      v.ID = text(e, "id");
      v.Size = number<int64_t>(e, "size");
      v.MTime = TRY(timeAt(e, "mtime"));
      items.push_back(std::move(v));
    }
    return base::Ok();
  }();
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parse the vault listing"));
  return std::pair<std::vector<VaultListItem>, std::string>(std::move(items), j.is_object() ? cursorOf(j) : "");
}

base::Result<std::vector<VaultListItem>> Client::VaultListAll(const base::Context& ctx, std::string_view vault,
                                                              std::string_view kind) const {
  std::vector<VaultListItem> all;
  std::string cursor;
  for (int page = 0; page < kMaxVaultPages; ++page) {
    auto [items, next] = TRY(VaultList(ctx, vault, kind, cursor, kVaultPage));
    const bool empty = items.empty();
    all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    if (next.empty() || next == cursor || empty) return all;
    cursor = std::move(next);
  }
  return base::Fail("the vault listing does not end");
}

base::Result<struct VaultLock> Client::VaultLock(const base::Context& ctx, std::string_view vault,
                                                 std::string_view client_name, std::string_view label) const {
  vaultCall call = vaultOf("POST", "/lock");
  call.json = nlohmann::ordered_json{{"path", TRY(vaultPath(vault))}, {"client", client_name}, {"label", label}};
  std::string raw = TRY(doVault(*this, ctx, std::move(call)));
  auto j = TRY(vaultAnswer("/lock", raw));
  struct VaultLock l;
  if (j.is_object()) {
    l.Token = text(j, "token");
    l.Generation = number<uint64_t>(j, "generation");
    l.LeaseSeconds = number<int64_t>(j, "lease_seconds");
    l.IdleSeconds = number<int64_t>(j, "idle_seconds");
    auto exp = timeAt(j, "expires_at");
    if (!exp) return base::Fail(base::Wrap(exp.error(), "parse the vault answer to /lock"));
    l.ExpiresAt = *exp;
  }
  if (l.Token.empty()) return base::Fail("the server took the vault lock but sent no token");
  return l;
}

base::Result<VaultRenewal> Client::VaultRenew(const base::Context& ctx, std::string_view vault, std::string_view token,
                                              bool active) const {
  vaultCall call = vaultOf("POST", "/lock/renew", token);
  call.json = nlohmann::ordered_json{{"path", TRY(vaultPath(vault))}, {"active", active}};
  std::string raw = TRY(doVault(*this, ctx, std::move(call)));
  auto j = TRY(vaultAnswer("/lock/renew", raw));
  VaultRenewal out;
  if (!j.is_object()) return out;
  auto exp = timeAt(j, "expires_at");
  auto idle = timeAt(j, "idle_until");
  if (!exp || !idle) {
    return base::Fail(base::Wrap(!exp ? exp.error() : idle.error(), "parse the vault answer to /lock/renew"));
  }
  out.ExpiresAt = *exp;
  out.IdleUntil = *idle;
  return out;
}

base::Status Client::VaultRelease(const base::Context& ctx, std::string_view vault, std::string_view token) const {
  vaultCall call = vaultOf("POST", "/lock/release", token);
  call.json = nlohmann::ordered_json{{"path", TRY(vaultPath(vault))}};
  TRY(doVault(*this, ctx, std::move(call)));
  return base::Ok();
}

base::Status Client::VaultBreak(const base::Context& ctx, std::string_view vault) const {
  vaultCall call = vaultOf("POST", "/lock/break");
  call.json = nlohmann::ordered_json{{"path", TRY(vaultPath(vault))}};
  TRY(doVault(*this, ctx, std::move(call)));
  return base::Ok();
}

base::Status Client::VaultPutPack(const base::Context& ctx, std::string_view vault, std::string_view token,
                                  std::string_view pack_id, std::string bytes) const {
  vaultCall call = vaultOf("PUT", "/pack", token);
  call.query.Set("path", TRY(vaultPath(vault)));
  call.query.Set("id", pack_id);
  call.bytes = std::move(bytes);
  TRY(doVault(*this, ctx, std::move(call)));
  return base::Ok();
}

base::Result<uint64_t> Client::VaultPutIndex(const base::Context& ctx, std::string_view vault, std::string_view token,
                                             uint64_t generation, std::string bytes) const {
  vaultCall call = vaultOf("PUT", "/index", token);
  call.query.Set("path", TRY(vaultPath(vault)));
  call.query.Set("generation", std::to_string(generation));
  call.bytes = std::move(bytes);
  std::string raw = TRY(doVault(*this, ctx, std::move(call)));
  if (base::TrimSpace(raw).empty()) return generation;
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_object()) return base::Fail("parse the commit answer: not a JSON object");
  if (j.contains("generation") && !j["generation"].is_number_unsigned() && !j["generation"].is_null()) {
    return base::Fail("parse the commit answer: generation is not a whole number");
  }
  uint64_t got = number<uint64_t>(j, "generation");
  return got == 0 ? generation : got;
}

base::Result<std::pair<int64_t, int64_t>> Client::VaultDelete(const base::Context& ctx, std::string_view vault,
                                                              std::string_view token,
                                                              const std::vector<std::string>& packs,
                                                              const std::vector<uint64_t>& indexes) const {
  vaultCall call = vaultOf("POST", "/delete", token);
  nlohmann::ordered_json p = nlohmann::ordered_json::array(), g = nlohmann::ordered_json::array();
  for (const auto& id : packs) p.push_back(id);
  for (uint64_t n : indexes) g.push_back(n);
  call.json = nlohmann::ordered_json{{"path", TRY(vaultPath(vault))}, {"packs", std::move(p)}, {"indexes", std::move(g)}};
  std::string raw = TRY(doVault(*this, ctx, std::move(call)));
  auto j = TRY(vaultAnswer("/delete", raw));
  if (!j.is_object()) return std::pair<int64_t, int64_t>(0, 0);
  auto d = j.find("deleted");
  if (d == j.end() || !d->is_object()) return std::pair<int64_t, int64_t>(0, 0);
  auto of = [&](const char* key) -> int64_t {
    auto it = d->find(key);
    return it == d->end() ? 0 : countOf(*it);
  };
  return std::pair<int64_t, int64_t>(of("packs"), of("indexes"));
}

base::Result<int64_t> Client::VaultIdleMinutes(const base::Context& ctx) const {
  std::string raw = TRY(doVault(*this, ctx, vaultOf("GET", "/prefs")));
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_object() || (j.contains("idle_minutes") && !j["idle_minutes"].is_number_integer())) {
    return base::Fail("parse the vault preferences: no whole number of idle minutes");
  }
  return number<int64_t>(j, "idle_minutes");
}

}  // namespace tavmo::cliclient
