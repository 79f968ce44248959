#include "httpapi/handlers/coeditapi/coeditapi.h"
#include "httpapi/handlers/coeditapi/wire.h"

#include <charconv>
#include <climits>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/model/apps.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/presence.h"
#include "lib/crypto/hash.h"
#include "signin/auth/user.h"
#include "backends/storage/storage.h"
#include "catalogue/db/store.h"

namespace tavmo::handlers {

using json = nlohmann::json;

namespace {

constexpr int64_t kJoinBodyLimit = 16384;
constexpr int64_t kSmallBodyLimit = 4096;
constexpr int64_t kMaxEphBytes = 65536;
constexpr auto kTicketLife = std::chrono::seconds(60);
constexpr std::string_view kOwnerLabel = "tavmo coedit owner";
constexpr std::string_view kSocketPath = "/api/coedit/ws";

// A field of the wrong type.
struct coeditBadField {};

void coeditFail(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                const kit::Fields& fields = {}) {
  kit::WriteError(w, r, status, code, {}, fields);
}

void writeRefusal(http::ResponseWriter& w, const http::Request& r, const CoEditRefusal& f) {
  if (f.Bare) return kit::WriteErrorText(w, f.Status, f.Code);
  if (f.Said.empty()) return kit::WriteError(w, r, f.Status, f.Code, f.Vars);
  kit::WriteErrorSaid(w, r, f.Status, f.Code, f.Said, f.Vars);
}

// The relay's errors as answers.
void writeCoEditError(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  if (const auto* c = base::As<coedit::ConflictError>(err)) {
    return coeditFail(w, r, 409, "coedit_conflict", {"head", c->Head});
  }
  struct row {
    const base::Sentinel* s;
    int status;
    std::string_view code;
  };
  static const row rows[] = {
      {&coedit::kErrNoSession, 410, "coedit_gone"},      {&coedit::kErrNotMember, 410, "coedit_gone"},
      {&coedit::kErrReadOnly, 403, "coedit_read_only"},  {&coedit::kErrLease, 409, "coedit_no_lease"},
      {&coedit::kErrTooLarge, 413, "coedit_too_large"},  {&coedit::kErrLogFull, 409, "coedit_log_full"},
      {&coedit::kErrOtherBuild, 409, "coedit_build"},    {&coedit::kErrFileChanged, 409, "coedit_file_changed"},
      {&coedit::kErrNotReady, 409, "coedit_not_ready"},  {&coedit::kErrWatcherOnly, 409, "coedit_nothing_to_watch"},
      {&coedit::kErrFull, 409, "coedit_full"},           {&coedit::kErrBlobExists, 409, "coedit_blob_exists"},
      {&coedit::kErrNoBlob, 404, "coedit_no_blob"},      {&coedit::kErrLaterSave, 409, "coedit_save_order"},
      {&coedit::kErrSaveBeyond, 409, "coedit_save_order"}, {&coedit::kErrNoSecretKey, 503, "coedit_no_secret_key"},
      {&coedit::kErrBusy, 503, "coedit_busy"},           {&coedit::kErrUnknownJoiner, 401, "unauthenticated"},
  };
  for (const row& x : rows) {
    if (base::Is(err, *x.s)) return coeditFail(w, r, x.status, x.code);
  }
  for (const base::Sentinel* s : {&coedit::kErrKind, &coedit::kErrPayload, &coedit::kErrCounter,
                                  &coedit::kErrBlobName, &coedit::kErrBadRequest, &coedit::kErrKeySet}) {
    if (base::Is(err, *s)) return coeditFail(w, r, 400, "coedit_invalid", {"detail", err.message()});
  }
  coeditFail(w, r, 500, "internal_error", {"detail", err.message()});
}

// The body as a JSON object, read through limit: 413 past it, 400 when
// it is not JSON or not an object. Only the first JSON value counts.
std::optional<json> readCoEditBody(http::ResponseWriter& w, http::Request& r, int64_t limit) {
  auto body = http::ReadBody(r, limit);
  if (!body) {
    if (base::Is(body.error(), http::kErrBodyTooLarge)) {
      coeditFail(w, r, 413, "coedit_too_large");
    } else {
      coeditFail(w, r, 400, "bad_json");
    }
    return std::nullopt;
  }
  json j;
  try {
    std::istringstream in(*body);
    in >> j;
  } catch (const json::exception&) {
    coeditFail(w, r, 400, "bad_json");
    return std::nullopt;
  }
  if (!j.is_object()) {
    coeditFail(w, r, 400, "bad_json");
    return std::nullopt;
  }
  return j;
}

std::string textField(const json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw coeditBadField{};
  return it->get<std::string>();
}

int64_t u64Field(const json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  int64_t v = 0;
  if (!coeditU64(*it, v)) throw coeditBadField{};
  return v;
}

bool boolField(const json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw coeditBadField{};
  return it->get<bool>();
}

json wireMember(const coedit::Member& m) {
  return json{{"client", m.Client}, {"user", m.User}, {"name", m.Name}, {"index_user", m.IndexUser},
              {"can_edit", m.CanEdit}};
}

json coeditUnsentWords(const http::Request& r, std::string_view name, int64_t count) {
  std::string lang = kit::RequestLang(r);
  srvtext::Vars vars{{"name", std::string(name)}};
  return json{{"behind", srvtext::Plural(lang, "server.coedit.unsent.behind", count, vars)},
              {"ended", srvtext::Plural(lang, "server.coedit.unsent.ended", count, vars)},
              {"apply", srvtext::Text(lang, "server.coedit.unsent.apply")},
              {"discard", srvtext::Text(lang, "server.coedit.unsent.discard")}};
}

void writeAudit(const std::shared_ptr<db::Store>& store, const http::Request& r, std::string action,
                const std::string& app, const json& meta) {
  if (!store) return;
  model::AuditEntry a;
  if (const model::User* u = auth::UserFrom(r.Context())) a.UserID = u->ID;
  a.Action = std::move(action);
  a.TargetType = "app_plugin";
  a.TargetID = app;
  a.IP = clientip::Of(r);
  a.Metadata = model::RawJSON(meta.dump());
  a.CreatedAt = base::Now();
  if (auto st = store->InsertAuditEntry(base::WithoutCancel(r.Context()), a); !st) {
    base::DefaultLogger().Warn("coedit: audit entry not written", {{"action", a.Action}, {"err", st.error()}});
  }
}

// The display name: the last segment after backslashes became slashes.
std::string displayName(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  size_t at = p.rfind('/');
  return at == std::string::npos ? p : p.substr(at + 1);
}

// The session a save names, when the request's member may act for it and
// it is this app's session of this file.
std::optional<model::CoEditSession> saveSession(coedit::Relay& relay, http::Request& r, const CoEditApp& app,
                                                int64_t storage_id, std::string_view path) {
  std::string sid = r.QueryValue("coedit");
  const model::User* user = auth::UserFrom(r.Context());
  if (sid.empty() || !user) return std::nullopt;
  if (!relay.Authorise(r.Context(), sid, r.QueryValue("client"), r.QueryValue("token"), user->ID)) return std::nullopt;
  auto s = relay.Session(r.Context(), sid);
  if (!s || s->App != app.Name || s->StorageID != storage_id || s->Path != path) return std::nullopt;
  return std::move(*s);
}

}  // namespace

bool coeditU64(const json& v, int64_t& out) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return false;
  uint64_t u = v.get<uint64_t>();
  if (u > static_cast<uint64_t>(INT64_MAX)) return false;
  out = static_cast<int64_t>(u);
  return true;
}

std::optional<std::string> coeditBase64(std::string_view text) {
  if (auto raw = base::Base64Decode(text)) return std::move(*raw);
  if (auto raw = base::Base64RawStdDecode(text)) return std::move(*raw);
  return std::nullopt;
}

std::string coeditBuild(const CoEditApp& app) {
  std::string b = app.Version;
  if (!app.BundleSHA256.empty()) b += "+" + base::ToLower(app.BundleSHA256.substr(0, 16));
  return b;
}

std::string coeditSig(int64_t size, base::Time mtime, std::string_view etag) {
  return std::to_string(size) + ":" + std::to_string(base::UnixNanos(mtime)) + ":" + std::string(etag);
}

std::string coeditOwner(std::string_view person, std::string_view doc) {
  std::string in(kOwnerLabel);
  in.push_back('\n');  // with its end mark the label is 19 bytes
  in += person;
  in += ':';
  in += doc;
  return crypto::Sha256Hex(in).substr(0, 32);
}

std::string CoEdit::socketURL(const http::Request& r) const {
  if (!SocketAt) return std::string(kSocketPath);
  return SocketAt->URL(r, kSocketPath);
}

// Common steps 1 and 2; the app, or none when an answer was written.
namespace {

struct routeCtx {
  CoEditApp app;
  const model::User* user = nullptr;
};

std::optional<routeCtx> coeditApp(CoEdit& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.Relay || !h.Apps) {
    coeditFail(w, r, 503, "coedit_off");
    return std::nullopt;
  }
  auto got = h.Apps->App(r, r.PathValue("plugin"), r.PathValue("view"));
  if (auto* f = std::get_if<CoEditRefusal>(&got)) {
    writeRefusal(w, r, *f);
    return std::nullopt;
  }
  routeCtx c{std::get<CoEditApp>(std::move(got)), auth::UserFrom(r.Context())};
  for (std::string_view g : {kGrantCoEdit, kGrantRead}) {
    if (!c.app.Holds(g)) {
      kit::WriteError(w, r, 403, "not_granted", {{"permission", std::string(g)}});
      return std::nullopt;
    }
  }
  return c;
}

struct memberCtx {
  routeCtx rc;
  json body;
  std::string sid;
  std::string client;
  model::CoEditMember member;
};

// Common steps 3 and 4 for a session route with a JSON body.
std::optional<memberCtx> coeditMember(CoEdit& h, http::ResponseWriter& w, http::Request& r, int64_t limit,
                                      bool has_body = true) {
  auto rc = coeditApp(h, w, r);
  if (!rc) return std::nullopt;
  memberCtx m{std::move(*rc), json::object(), r.PathValue("sid"), {}, {}};
  std::string token;
  if (has_body) {
    auto body = readCoEditBody(w, r, limit);
    if (!body) return std::nullopt;
    m.body = std::move(*body);
    try {
      m.client = textField(m.body, "client");
      token = textField(m.body, "token");
    } catch (const coeditBadField&) {
      coeditFail(w, r, 400, "bad_json");
      return std::nullopt;
    }
  } else {
    m.client = r.QueryValue("client");
    token = r.QueryValue("token");
  }
  if (!m.rc.user) {
    coeditFail(w, r, 401, "unauthenticated");
    return std::nullopt;
  }
  auto mem = h.Relay->Authorise(r.Context(), m.sid, m.client, token, m.rc.user->ID);
  if (!mem) {
    writeCoEditError(w, r, mem.error());
    return std::nullopt;
  }
  auto s = h.Relay->Session(r.Context(), m.sid);
  if (!s) {
    writeCoEditError(w, r, s.error());
    return std::nullopt;
  }
  if (s->App != m.rc.app.Name) {
    coeditFail(w, r, 410, "coedit_gone");
    return std::nullopt;
  }
  m.member = std::move(*mem);
  return m;
}

}  // namespace

void CoEdit::Join(http::ResponseWriter& w, http::Request& r) {
  auto rc = coeditApp(*this, w, r);
  if (!rc) return;
  if (!rc->user) return coeditFail(w, r, 401, "unauthenticated");
  auto body = readCoEditBody(w, r, kJoinBodyLimit);
  if (!body) return;
  std::string path;
  bool e2e = false;
  int64_t unsent = 0;
  try {
    path = std::string(base::TrimSpace(textField(*body, "path")));
    e2e = boolField(*body, "e2e");
    if (auto it = body->find("unsent"); it != body->end() && !it->is_null()) {
      if (!it->is_object()) throw coeditBadField{};
      if (auto c = it->find("count"); c != it->end() && !c->is_null()) {
        if (!c->is_number_integer()) throw coeditBadField{};
        unsent = c->get<int64_t>();
      }
    }
  } catch (const coeditBadField&) {
    return coeditFail(w, r, 400, "bad_json");
  }
  if (path.empty()) return coeditFail(w, r, 400, "bad_path");
  std::string name = displayName(path);

  auto opened = Apps->Open(r, rc->app, r.PathValue("view"), path, e2e);
  if (auto* f = std::get_if<CoEditRefusal>(&opened)) return writeRefusal(w, r, *f);
  const CoEditOpening& file = std::get<CoEditOpening>(opened);

  bool canEdit = rc->app.Holds(kGrantWrite) && file.MayWrite;
  kit::PresenceIdentity who = kit::presenceOf(r, *rc->user);
  std::string person = std::to_string(rc->user->ID);
  if (!who.Key.empty()) person += "/" + who.Key;

  auto token = coedit::NewToken();
  if (!token) return coeditFail(w, r, 500, "internal_error", {"detail", token.error().message()});
  std::string doc = coedit::DocKey(file.StorageID, file.Path);
  coedit::OpenRequest req{doc, file.StorageID, file.Path, rc->app.Name, coeditBuild(rc->app),
                          coeditSig(file.Size, file.Mtime, file.ETag), file.KeyMode};
  coedit::Identity id{rc->user->ID, person, who.Name, canEdit, coedit::TokenHash(*token)};
  auto hello = Relay->Open(r.Context(), req, id);
  if (!hello) return writeCoEditError(w, r, hello.error());

  auto ticket = tickets->Mint(coeditTicket{hello->SID, hello->Me.Client, rc->user->ID, hello->Me.CanEdit}, kTicketLife);
  if (!ticket) return coeditFail(w, r, 500, "internal_error", {"detail", ticket.error().message()});

  bool folder = hello->KeyMode == coedit::kModeFolder;
  writeAudit(Store, r, hello->Me.CanEdit ? "app_plugin.coedit_join" : "app_plugin.coedit_watch", rc->app.Name,
             json{{"storage_id", file.StorageID},
                  {"path", file.Path},
                  {"session", hello->SID},
                  {"client", hello->Me.Client},
                  {"can_edit", hello->Me.CanEdit},
                  {"created", hello->Created},
                  {"e2e", folder}});

  coedit::Options o = Relay->GetOptions();
  json out{{"session", hello->SID},
           {"doc", doc},
           {"owner", coeditOwner(person, doc)},
           {"created", hello->Created},
           {"me", wireMember(hello->Me)},
           {"head", hello->Head},
           {"changes_head", hello->ChangesHead},
           {"saved_through", hello->SavedThrough},
           {"key_mode", hello->KeyMode},
           {"token", *token},
           {"socket", json{{"url", socketURL(r)}, {"ticket", *ticket}}},
           {"limits", json{{"max_entry_bytes", o.MaxEntryBytes},
                           {"max_eph_bytes", kMaxEphBytes},
                           {"max_blob_bytes", o.MaxBlobBytes},
                           {"lease_ms", o.LeaseTTL.count()},
                           {"member_ttl_ms", o.MemberTTL.count()}}}};
  if (folder) {
    out["sealed_key"] = hello->SealedKey;
  } else {
    out["key"] = base::Base64Encode(hello->Key.view());
  }
  if (unsent > 0) out["unsent_words"] = coeditUnsentWords(r, name, unsent);
  w.Header().Set("Cache-Control", "no-store");
  kit::WriteJSON(w, 200, out);
}

void CoEdit::Append(http::ResponseWriter& w, http::Request& r) {
  int64_t limit = (Relay ? Relay->GetOptions().MaxEntryBytes : 0) * 4 / 3 + 4096;
  auto m = coeditMember(*this, w, r, limit);
  if (!m) return;
  std::string kind, ct;
  int64_t base = 0, ctr = 0;
  try {
    kind = textField(m->body, "kind");
    base = u64Field(m->body, "base");
    ctr = u64Field(m->body, "ctr");
    ct = textField(m->body, "ct");
  } catch (const coeditBadField&) {
    return coeditFail(w, r, 400, "bad_json");
  }
  auto raw = coeditBase64(ct);
  if (!raw) return coeditFail(w, r, 400, "bad_json");
  auto seq = Relay->Append(r.Context(), m->sid, m->client, kind, base, ctr, *raw);
  if (!seq) return writeCoEditError(w, r, seq.error());
  kit::WriteJSON(w, 200, json{{"seq", *seq}});
}

void CoEdit::Lease(http::ResponseWriter& w, http::Request& r) {
  auto m = coeditMember(*this, w, r, kSmallBodyLimit);
  if (!m) return;
  std::string op;
  int64_t seen = 0;
  try {
    op = textField(m->body, "op");
    seen = u64Field(m->body, "changes_seen");
  } catch (const coeditBadField&) {
    return coeditFail(w, r, 400, "bad_json");
  }
  auto granted = Relay->Lease(r.Context(), m->sid, m->client, op, seen);
  if (!granted) return writeCoEditError(w, r, granted.error());
  kit::WriteJSON(w, 200, json{{"granted", *granted}});
}

void CoEdit::Key(http::ResponseWriter& w, http::Request& r) {
  auto m = coeditMember(*this, w, r, kJoinBodyLimit);
  if (!m) return;
  std::string sealed;
  try {
    sealed = textField(m->body, "sealed");
  } catch (const coeditBadField&) {
    return coeditFail(w, r, 400, "bad_json");
  }
  if (auto st = Relay->SetKey(r.Context(), m->sid, m->client, sealed); !st) return writeCoEditError(w, r, st.error());
  kit::WriteJSON(w, 200, json{{"stored", true}});
}

void CoEdit::Ticket(http::ResponseWriter& w, http::Request& r) {
  auto m = coeditMember(*this, w, r, kSmallBodyLimit);
  if (!m) return;
  auto t = tickets->Mint(coeditTicket{m->sid, m->client, m->member.UserID, m->member.CanEdit}, kTicketLife);
  if (!t) return coeditFail(w, r, 500, "internal_error", {"detail", t.error().message()});
  kit::WriteJSON(w, 200, json{{"url", socketURL(r)}, {"ticket", *t}});
}

void CoEdit::Leave(http::ResponseWriter& w, http::Request& r) {
  auto m = coeditMember(*this, w, r, kSmallBodyLimit);
  if (!m) return;
  auto st = Relay->Leave(r.Context(), m->sid, m->client, "left");
  if (!st && !base::Is(st.error(), coedit::kErrNotMember)) return writeCoEditError(w, r, st.error());
  kit::WriteJSON(w, 200, json{{"left", true}});
}

void CoEdit::PutBlob(http::ResponseWriter& w, http::Request& r) {
  auto m = coeditMember(*this, w, r, 0, false);
  if (!m) return;
  int64_t max = Relay->GetOptions().MaxBlobBytes;
  if (r.content_length > max) return coeditFail(w, r, 413, "coedit_too_large");
  base::LimitReader limited(r.Body(), max + 1);
  struct capped final : base::Reader {
    base::LimitReader& in;
    int64_t max;
    int64_t seen = 0;
    bool over = false;
    capped(base::LimitReader& i, int64_t m) : in(i), max(m) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
      auto k = in.Read(buf, n);
      if (!k) return k;
      seen += static_cast<int64_t>(*k);
      if (seen > max) {
        over = true;
        return base::Fail(coedit::kErrTooLarge);
      }
      return k;
    }
  } body(limited, max);
  auto size = Relay->PutBlob(r.Context(), m->sid, m->client, r.PathValue("name"), body);
  if (!size) {
    if (body.over || base::Is(size.error(), http::kErrBodyTooLarge)) return coeditFail(w, r, 413, "coedit_too_large");
    return writeCoEditError(w, r, size.error());
  }
  kit::WriteJSON(w, 201, json{{"size", *size}});
}

void CoEdit::GetBlob(http::ResponseWriter& w, http::Request& r) {
  auto m = coeditMember(*this, w, r, 0, false);
  if (!m) return;
  auto blob = Relay->Blob(r.Context(), m->sid, m->client, r.PathValue("name"));
  if (!blob) return writeCoEditError(w, r, blob.error());
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Length", std::to_string(blob->Size));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (r.method != "HEAD") {
    std::string buf(64 << 10, '\0');
    while (true) {
      auto k = blob->File->Read(buf.data(), buf.size());
      if (!k || *k == 0) break;
      if (!w.Write(std::string_view(buf.data(), *k))) break;
    }
  }
  (void)blob->File->Close();
}

CoEditHold CoEdit::coeditSaveHolds(http::Request& r, const CoEditApp& app, storage::Driver& driver,
                                   int64_t storage_id, std::string_view path) {
  if (!Relay) return {};
  auto s = saveSession(*Relay, r, app, storage_id, path);
  if (!s) return {};
  std::string file = s->SavedTo.empty() ? std::string(path) : s->SavedTo;
  CoEditHold h{true, false, s->SavedTo};
  if (auto st = driver.Stat(r.Context(), file)) {
    const std::string& want = s->SavedSig.empty() ? s->BaseSig : s->SavedSig;
    h.Unchanged = coeditSig(st->Size, st->Mtime, st->Etag) == want;
  }
  return h;
}

void CoEdit::coeditSaved(http::Request& r, const CoEditApp& app, storage::Driver& driver, int64_t storage_id,
                         std::string_view requested, std::string_view written) {
  std::string sid = r.QueryValue("coedit");
  if (!Relay || sid.empty()) return;
  std::string throughText = r.QueryValue("through");
  uint64_t through = 0;
  auto [end, ec] = std::from_chars(throughText.data(), throughText.data() + throughText.size(), through);
  if (throughText.empty() || ec != std::errc() || end != throughText.data() + throughText.size() ||
      through > static_cast<uint64_t>(INT64_MAX))
    return;
  if (!saveSession(*Relay, r, app, storage_id, requested)) return;
  std::string client = r.QueryValue("client");
  auto st = driver.Stat(r.Context(), written);
  if (!st) return;
  std::string savedTo = written == requested ? std::string() : std::string(written);
  auto rec = Relay->SavedTo(r.Context(), sid, client, static_cast<int64_t>(through),
                            coeditSig(st->Size, st->Mtime, st->Etag), savedTo);
  if (!rec) {
    base::DefaultLogger().Warn("coedit: a save was written but not recorded in its session",
                               {{"sid", sid}, {"client", client}, {"err", rec.error()}});
    return;
  }
  json meta{{"storage_id", storage_id}, {"path", requested}, {"session", sid}, {"client", client},
            {"through", static_cast<int64_t>(through)}};
  if (!savedTo.empty()) meta["saved_to"] = savedTo;
  writeAudit(Store, r, "app_plugin.coedit_saved", app.Name, meta);
}

void RegisterCoEdit(routes::HandlerSet& set, const std::shared_ptr<CoEdit>& h) {
  auto bind = [&](std::string action, void (CoEdit::*fn)(http::ResponseWriter&, http::Request&)) {
    set.Set(std::move(action), [h, fn](http::ResponseWriter& w, http::Request& r) { ((*h).*fn)(w, r); });
  };
  bind("CoEdit.Join", &CoEdit::Join);
  bind("CoEdit.Append", &CoEdit::Append);
  bind("CoEdit.Lease", &CoEdit::Lease);
  bind("CoEdit.Key", &CoEdit::Key);
  bind("CoEdit.Ticket", &CoEdit::Ticket);
  bind("CoEdit.Leave", &CoEdit::Leave);
  bind("CoEdit.PutBlob", &CoEdit::PutBlob);
  bind("CoEdit.GetBlob", &CoEdit::GetBlob);
  bind("CoEdit.Socket", &CoEdit::Socket);
}

}  // namespace tavmo::handlers
