// Sessions, members, the log, the lease, the session key and saves.
#include "content/coedit/coedit.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"

namespace tavmo::coedit {
namespace {

// Binds a document key to this system; never changes.
constexpr std::string_view kDocKeyLabel = "tavmo coedit document\n";
// Binds a sealed server-held key to its session: exactly 16 characters.
constexpr std::string_view kKeyBindingLabel = "coedit-session:1";
static_assert(kKeyBindingLabel.size() == 16);

constexpr int kAttempts = 12;
constexpr size_t kMaxSealedKey = 4096;

base::Result<std::string> randHex(size_t n) {
  std::string raw = TRY(crypto::RandomBytes(n));
  return base::HexEncode(raw);
}

std::string keyAAD(std::string_view sid) { return std::string(kKeyBindingLabel) + std::string(sid); }

std::string userRef(std::string_view salt, std::string_view person) {
  return base::HexEncode(crypto::HmacSha256(salt, person)).substr(0, 16);
}

uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

bool ready(const model::CoEditSession& s) { return s.HasBase && !s.SealedKey.empty(); }

template <class D>
D orDefault(D v, D def) {
  return v.count() > 0 ? v : def;
}
int64_t orDefault(int64_t v, int64_t def) { return v > 0 ? v : def; }

// Another writer moved the session first: the attempt wrote nothing and
// runs again on what is there now.
bool raced(const base::Error& err) { return base::Is(err, kErrLostRace) || db::IsContention(err); }

// Before the next attempt: a database that refused a write because another
// connection holds it (SQLite answers at once rather than wait) is given a
// moment, growing with each attempt to 200 ms, about a second in all, so a
// busy machine's slow writer is outwaited; a lost compare-and-set is
// retried at once.
void backOff(const base::Context& ctx, const base::Error& err, int attempt) {
  if (!db::IsContention(err)) return;
  auto wait = std::chrono::milliseconds(std::min(1 << attempt, 200));
  thread_local std::minstd_rand jitter{std::random_device{}()};
  wait += std::chrono::milliseconds(jitter() % 4);
  (void)base::Sleep(ctx, wait);
}

// The entry at the session's head, as the step that moved the head writes it.
model::CoEditEntry atHead(const model::CoEditSession& s, std::string_view kind, std::string_view client, int64_t now) {
  model::CoEditEntry e;
  e.SID = s.SID;
  e.Seq = s.Head;
  e.Kind = std::string(kind);
  e.Client = std::string(client);
  e.AtMs = now;
  return e;
}

base::Error conflictAt(int64_t head) {
  return base::Error(fmt::format("coedit: the log's head is {}", head)).WithPayload(ConflictError{head});
}

}  // namespace

bool MemberKind(std::string_view kind) {
  return kind == kKindChanges || kind == kKindLock || kind == kKindRelease;
}

Member WireMember(const model::CoEditMember& m) {
  return Member{m.Client, m.UserRef, m.Name, m.IndexUser, m.CanEdit};
}

namespace {
nlohmann::json memberObject(const Member& m) {
  return nlohmann::json{
      {"client", m.Client}, {"user", m.User}, {"name", m.Name}, {"index_user", m.IndexUser}, {"can_edit", m.CanEdit}};
}
}  // namespace

std::string MemberJSON(const Member& m) { return memberObject(m).dump(); }

std::string EntryJSON(const Entry& e) {
  nlohmann::json j{{"seq", e.Seq}, {"kind", e.Kind}, {"client", e.Client}, {"at", e.At}};
  if (e.Ctr != 0) j["ctr"] = e.Ctr;
  if (!e.CT.empty()) j["ct"] = base::Base64Encode(e.CT);
  if (e.Joined) j["member"] = memberObject(*e.Joined);
  if (e.Through != 0) j["through"] = e.Through;
  return j.dump();
}

std::string DocKey(int64_t storage_id, std::string_view path) {
  std::string in(kDocKeyLabel);
  in += std::to_string(storage_id);
  in.push_back('\0');
  in += path;
  return crypto::Sha256Hex(in);
}

std::string TokenHash(std::string_view token) { return crypto::Sha256Hex(token); }

base::Result<std::string> NewToken() { return randHex(32); }

bool ValidSID(std::string_view sid) {
  return sid.size() == 32 &&
         std::all_of(sid.begin(), sid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ValidBlobName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::shared_ptr<Relay> Relay::New(Options opt) {
  using std::chrono::milliseconds;
  opt.LeaseTTL = orDefault(opt.LeaseTTL, milliseconds(60'000));
  opt.MemberTTL = orDefault(opt.MemberTTL, milliseconds(45'000));
  opt.MaxEntryBytes = orDefault(opt.MaxEntryBytes, int64_t{2} << 20);
  opt.MaxLogBytes = orDefault(opt.MaxLogBytes, int64_t{64} << 20);
  opt.MaxBlobBytes = orDefault(opt.MaxBlobBytes, int64_t{256} << 20);
  opt.MaxMembers = orDefault(opt.MaxMembers, int64_t{20});
  opt.SavedIdle = orDefault(opt.SavedIdle, milliseconds(3'600'000));
  opt.UnsavedRetention = orDefault(opt.UnsavedRetention, milliseconds(int64_t{30} * 86'400'000));
  opt.NotReadyTTL = orDefault(opt.NotReadyTTL, milliseconds(600'000));
  opt.PollEvery = orDefault(opt.PollEvery, milliseconds(2'000));
  if (!opt.Now) opt.Now = [] { return base::Now(); };
  if (!opt.Timers) opt.Timers = std::make_shared<realtime::Scheduler>();
  return std::shared_ptr<Relay>(new Relay(std::move(opt)));
}

Relay::Relay(Options opt) : opt_(std::move(opt)), store_(opt_.Store) {}

Relay::~Relay() {
  std::lock_guard lk(cur_mu_);
  for (auto& [key, slot] : slots_) opt_.Timers->Cancel(slot.timer);
  slots_.clear();
}

bool Relay::ServerKeys() const { return opt_.Keys != nullptr && opt_.Keys->Enabled(); }

int64_t Relay::nowMs() const { return base::UnixMillis(opt_.Now()); }

base::Status Relay::change(const base::Context& ctx, std::string_view sid, const Step& step) {
  std::lock_guard stripe(stripes_[fnv1a(sid) % stripes_.size()]);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto st = store_->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
      auto got = TRY(store_->GetCoEditSession(tx, sid));
      if (!got) return base::Fail(kErrNoSession);
      model::CoEditSession s = std::move(*got);
      const int64_t rev = s.Rev;
      Then then;
      bool changed = TRY(step(tx, s, then));
      if (changed) {
        bool moved = TRY(store_->UpdateCoEditSession(tx, s, rev));
        if (!moved) return base::Fail(kErrLostRace);
      }
      for (auto& write : then) TRY(write(tx));
      return base::Ok();
    });
    if (st || !raced(st.error())) return st;
    backOff(ctx, st.error(), attempt);
  }
  return base::Fail(kErrBusy);
}

base::Result<bool> Relay::reusable(const model::CoEditSession& s, const OpenRequest& req) const {
  if (!ready(s)) return s.Members == 0;
  const bool saved_here = !s.SavedSig.empty() && s.SavedTo.empty();
  const std::string& expected = saved_here ? s.SavedSig : s.BaseSig;
  const bool busy = s.Members > 0 || s.SavedThrough < s.ChangesHead;
  if (s.App != req.App || s.Build != req.Build) {
    if (busy) return base::Fail(kErrOtherBuild);
    return true;
  }
  if (s.SavedTo.empty() || busy) {
    if (s.KeyMode == req.KeyMode && expected == req.FileSig) return false;
    if (busy) return base::Fail(kErrFileChanged);
    return true;
  }
  return true;
}

base::Result<model::CoEditSession> Relay::newSession(const OpenRequest& req, int64_t now) const {
  model::CoEditSession s;
  s.SID = TRY(randHex(16));
  s.UserSalt = TRY(randHex(16));
  s.DocKey = req.Doc;
  s.StorageID = req.StorageID;
  s.Path = req.Path;
  s.App = req.App;
  s.Build = req.Build;
  s.BaseSig = req.FileSig;
  s.KeyMode = req.KeyMode;
  s.CreatedMs = now;
  s.ActiveMs = now;
  if (req.KeyMode == kModeServer) {
    if (!ServerKeys()) return base::Fail(kErrNoSecretKey);
    std::string raw = TRY(crypto::RandomBytes(32));
    std::string text = base::Base64Encode(raw);
    crypto::Cleanse(raw);
    auto sealed = opt_.Keys->SealFor(text, keyAAD(s.SID));
    crypto::Cleanse(text);
    if (!sealed) return base::Fail(sealed.error());
    s.SealedKey = std::move(*sealed);
  }
  return s;
}

base::Result<model::CoEditMember> Relay::addMember(const base::Context& tx, model::CoEditSession& s,
                                                   const Identity& id, int64_t now) const {
  const int64_t rev = s.Rev;
  s.NextClient += 1;
  s.NextIndex += 1;
  model::CoEditMember m;
  m.SID = s.SID;
  m.Client = fmt::format("c{}", s.NextClient);
  m.TokenHash = id.TokenHash;
  m.UserID = id.User;
  m.UserRef = userRef(s.UserSalt, id.Person.empty() ? std::to_string(id.User) : id.Person);
  m.Name = id.Name;
  m.IndexUser = s.NextIndex;
  m.CanEdit = id.CanEdit;
  m.JoinSeq = s.Head + 1;
  m.SeenMs = now;
  s.Head = m.JoinSeq;
  s.Members += 1;
  s.ActiveMs = now;
  // The row moves first: a process that read the same revision stops here
  // instead of clashing on the join entry's place.
  bool moved = TRY(store_->UpdateCoEditSession(tx, s, rev));
  if (!moved) return base::Fail(kErrLostRace);
  TRY(store_->InsertCoEditMember(tx, m));
  model::CoEditEntry e = atHead(s, kKindJoin, m.Client, now);
  e.Member = MemberJSON(WireMember(m));
  TRY(store_->InsertCoEditEntry(tx, e));
  return m;
}

base::Result<Hello> Relay::hello(const model::CoEditSession& s, const model::CoEditMember& me, bool created) const {
  Hello h;
  h.SID = s.SID;
  h.Created = created;
  h.Me = WireMember(me);
  h.Head = s.Head;
  h.ChangesHead = s.ChangesHead;
  h.SavedThrough = s.SavedThrough;
  h.KeyMode = s.KeyMode;
  if (s.KeyMode == kModeServer) {
    if (!ServerKeys()) return base::Fail(kErrNoSecretKey);
    auto text = opt_.Keys->OpenFor(s.SealedKey, keyAAD(s.SID));
    if (!text) return base::Fail("coedit: the session key does not open");
    auto raw = base::Base64Decode(text->view());
    if (!raw || raw->size() != 32) {
      if (raw) crypto::Cleanse(*raw);
      return base::Fail("coedit: the session key does not open");
    }
    h.Key = crypto::Secret::Take(std::move(*raw));
  } else {
    h.SealedKey = s.SealedKey;
  }
  return h;
}

base::Result<Hello> Relay::Open(const base::Context& ctx, const OpenRequest& req, const Identity& id) {
  if (req.Doc.empty() || req.App.empty() || req.Build.empty() || req.FileSig.empty() ||
      (req.KeyMode != kModeServer && req.KeyMode != kModeFolder)) {
    return base::Fail(kErrBadRequest);
  }
  if (id.User <= 0) return base::Fail(kErrUnknownJoiner);
  if (req.KeyMode == kModeServer && !ServerKeys()) return base::Fail(kErrNoSecretKey);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::optional<std::string> replaced;
    std::optional<Hello> out;
    const int64_t now = nowMs();
    auto st = store_->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
      replaced.reset();
      out.reset();
      auto cur = TRY(store_->GetCoEditSessionByDoc(tx, req.Doc));
      if (cur) {
        bool replace = TRY(reusable(*cur, req));
        if (replace) {
          if (!id.CanEdit) return base::Fail(kErrWatcherOnly);
          model::CoEditSession old = *cur;
          bool moved = TRY(store_->UpdateCoEditSession(tx, old, cur->Rev));
          if (!moved) return base::Fail(kErrLostRace);
          TRY(store_->DeleteCoEditSession(tx, old.SID));
          replaced = old.SID;
          cur.reset();
        }
      }
      bool created = false;
      model::CoEditSession s;
      if (!cur) {
        if (!id.CanEdit) return base::Fail(kErrWatcherOnly);
        s = TRY(newSession(req, now));
        bool inserted = TRY(store_->InsertCoEditSession(tx, s));
        if (!inserted) return base::Fail(kErrLostRace);
        s.Rev = 1;
        created = true;
      } else {
        s = std::move(*cur);
        if (!ready(s)) return base::Fail(kErrNotReady);
      }
      if (s.Members >= opt_.MaxMembers) return base::Fail(kErrFull);
      model::CoEditMember me = TRY(addMember(tx, s, id, now));
      out = TRY(hello(s, me, created));
      return base::Ok();
    });
    if (st) {
      if (replaced) ended(*replaced);
      publish(out->SID);
      return std::move(*out);
    }
    if (!raced(st.error())) return base::Fail(st.error());
    backOff(ctx, st.error(), attempt);
  }
  return base::Fail(kErrBusy);
}

base::Status Relay::SetKey(const base::Context& ctx, std::string_view sid, std::string_view client,
                           std::string_view sealed) {
  if (sealed.empty() || sealed.size() > kMaxSealedKey) return base::Fail(kErrBadRequest);
  return change(ctx, sid, [&](const base::Context& tx, model::CoEditSession& s, Then&) -> base::Result<bool> {
    auto m = TRY(store_->GetCoEditMember(tx, s.SID, client));
    if (!m) return base::Fail(kErrNotMember);
    if (s.KeyMode != kModeFolder || !s.SealedKey.empty()) return base::Fail(kErrKeySet);
    s.SealedKey = std::string(sealed);
    s.ActiveMs = nowMs();
    return true;
  });
}

base::Result<model::CoEditMember> Relay::GetMember(const base::Context& ctx, std::string_view sid,
                                                   std::string_view client) {
  auto m = TRY(store_->GetCoEditMember(ctx, sid, client));
  if (!m) return base::Fail(kErrNotMember);
  return std::move(*m);
}

base::Result<model::CoEditMember> Relay::writer(const base::Context& ctx, std::string_view sid,
                                                std::string_view client) {
  model::CoEditMember m = TRY(GetMember(ctx, sid, client));
  if (!m.CanEdit) return base::Fail(kErrReadOnly);
  return m;
}

base::Result<model::CoEditMember> Relay::Authorise(const base::Context& ctx, std::string_view sid,
                                                   std::string_view client, std::string_view token, int64_t user) {
  if (!ValidSID(sid) || client.empty() || token.empty() || user <= 0) return base::Fail(kErrNotMember);
  model::CoEditMember m = TRY(GetMember(ctx, sid, client));
  if (m.UserID != user || m.TokenHash.empty()) return base::Fail(kErrNotMember);
  if (!crypto::ConstantTimeEqual(TokenHash(token), m.TokenHash)) return base::Fail(kErrNotMember);
  return m;
}

base::Result<model::CoEditSession> Relay::Session(const base::Context& ctx, std::string_view sid) {
  auto s = TRY(store_->GetCoEditSession(ctx, sid));
  if (!s) return base::Fail(kErrNoSession);
  return std::move(*s);
}

base::Status Relay::Leave(const base::Context& ctx, std::string_view sid, std::string_view client,
                          std::string_view reason) {
  model::CoEditMember removed;
  model::CoEditSession session;
  TRY(change(ctx, sid, [&](const base::Context& tx, model::CoEditSession& s, Then& then) -> base::Result<bool> {
    auto m = TRY(store_->GetCoEditMember(tx, s.SID, client));
    if (!m) return base::Fail(kErrNotMember);
    const int64_t now = nowMs();
    if (s.LeaseHolder == client) {
      s.LeaseHolder.clear();
      s.LeaseUntilMs = 0;
    }
    s.Head += 1;
    if (s.Members > 0) s.Members -= 1;
    s.ActiveMs = now;
    model::CoEditEntry e = atHead(s, kKindLeave, client, now);
    then.push_back([this, sid = s.SID, client = std::string(client)](const base::Context& t) -> base::Status {
      TRY(store_->DeleteCoEditMember(t, sid, client));
      return base::Ok();
    });
    then.push_back([this, e](const base::Context& t) { return store_->InsertCoEditEntry(t, e); });
    removed = std::move(*m);
    session = s;
    return true;
  }));
  end(sid, client, reason);
  publish(sid);
  forgetCursors(sid, client);
  if (opt_.OnDeparture) {
    opt_.OnDeparture(ctx, Departure{session.SID, session.StorageID, session.Path, session.App, std::move(removed),
                                    std::string(reason)});
  }
  return base::Ok();
}

base::Status Relay::Touch(const base::Context& ctx, std::string_view sid, std::string_view client) {
  bool found = TRY(store_->TouchCoEditMember(ctx, sid, client, nowMs()));
  if (!found) return base::Fail(kErrNotMember);
  return base::Ok();
}

base::Result<int64_t> Relay::Append(const base::Context& ctx, std::string_view sid, std::string_view client,
                                    std::string_view kind, int64_t base, int64_t ctr, std::string_view ct) {
  if (!MemberKind(kind)) return base::Fail(kErrKind);
  if (ct.empty()) return base::Fail(kErrPayload);
  if (static_cast<int64_t>(ct.size()) > opt_.MaxEntryBytes) return base::Fail(kErrTooLarge);
  int64_t seq = 0;
  TRY(change(ctx, sid, [&](const base::Context& tx, model::CoEditSession& s, Then& then) -> base::Result<bool> {
    auto m = TRY(store_->GetCoEditMember(tx, s.SID, client));
    if (!m) return base::Fail(kErrNotMember);
    if (!m->CanEdit) return base::Fail(kErrReadOnly);
    if (ctr <= m->LastCtr) return base::Fail(kErrCounter);
    const int64_t now = nowMs();
    const bool changes = kind == kKindChanges;
    if (changes && (s.LeaseHolder != client || now >= s.LeaseUntilMs)) return base::Fail(kErrLease);
    if (base != s.Head) return base::Fail(conflictAt(s.Head));
    if (s.LogBytes + static_cast<int64_t>(ct.size()) > opt_.MaxLogBytes) return base::Fail(kErrLogFull);
    s.Head += 1;
    s.LogBytes += static_cast<int64_t>(ct.size());
    if (changes) {
      s.ChangesHead = s.Head;
      s.LeaseUntilMs = now + opt_.LeaseTTL.count();
    }
    s.ActiveMs = now;
    seq = s.Head;
    model::CoEditEntry e = atHead(s, kind, client, now);
    e.Ctr = ctr;
    e.CT = std::string(ct);
    then.push_back([this, e = std::move(e)](const base::Context& t) -> base::Status {
      TRY(store_->InsertCoEditEntry(t, e));
      return store_->SetCoEditMemberCounter(t, e.SID, e.Client, e.Ctr);
    });
    return true;
  }));
  publish(sid);
  return seq;
}

base::Result<bool> Relay::Lease(const base::Context& ctx, std::string_view sid, std::string_view client,
                                std::string_view op, int64_t changes_seen) {
  if (op != kLeaseAcquire && op != kLeaseRelease) return base::Fail(kErrBadRequest);
  bool granted = false;
  TRY(change(ctx, sid, [&](const base::Context& tx, model::CoEditSession& s, Then&) -> base::Result<bool> {
    granted = false;
    auto m = TRY(store_->GetCoEditMember(tx, s.SID, client));
    if (!m) return base::Fail(kErrNotMember);
    if (!m->CanEdit) return base::Fail(kErrReadOnly);
    const int64_t now = nowMs();
    if (op == kLeaseRelease) {
      if (s.LeaseHolder != client) return false;
      s.LeaseHolder.clear();
      s.LeaseUntilMs = 0;
      return true;
    }
    if (!s.LeaseHolder.empty() && s.LeaseHolder != client && now < s.LeaseUntilMs) return false;
    if (changes_seen != s.ChangesHead) return false;
    s.LeaseHolder = std::string(client);
    s.LeaseUntilMs = now + opt_.LeaseTTL.count();
    granted = true;
    return true;
  }));
  return granted;
}

base::Result<int64_t> Relay::SavedTo(const base::Context& ctx, std::string_view sid, std::string_view client,
                                     int64_t through, std::string_view sig, std::string_view saved_to) {
  if (sig.empty()) return base::Fail(kErrBadRequest);
  int64_t seq = 0;
  TRY(change(ctx, sid, [&](const base::Context& tx, model::CoEditSession& s, Then& then) -> base::Result<bool> {
    auto m = TRY(store_->GetCoEditMember(tx, s.SID, client));
    if (!m) return base::Fail(kErrNotMember);
    if (!m->CanEdit) return base::Fail(kErrReadOnly);
    if (through > s.Head) return base::Fail(kErrSaveBeyond);
    if (through < s.SavedThrough) return base::Fail(kErrLaterSave);
    const int64_t now = nowMs();
    s.Head += 1;
    s.SavedThrough = through;
    s.SavedSig = std::string(sig);
    if (!saved_to.empty()) s.SavedTo = std::string(saved_to);
    s.ActiveMs = now;
    seq = s.Head;
    model::CoEditEntry e = atHead(s, kKindSaved, client, now);
    e.Through = through;
    e.Sig = std::string(sig);
    then.push_back([this, e](const base::Context& t) { return store_->InsertCoEditEntry(t, e); });
    return true;
  }));
  publish(sid);
  return seq;
}

base::Result<std::vector<Entry>> Relay::Entries(const base::Context& ctx, std::string_view sid, int64_t after,
                                                int64_t limit) {
  auto rows = TRY(store_->ListCoEditEntries(ctx, sid, after, limit));
  std::vector<Entry> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    Entry e;
    e.Seq = r.Seq;
    e.Kind = std::move(r.Kind);
    e.Client = std::move(r.Client);
    e.At = r.AtMs;
    e.Ctr = r.Ctr;
    e.CT = std::move(r.CT);
    e.Through = r.Through;
    if (!r.Member.empty()) {
      auto j = nlohmann::json::parse(r.Member, nullptr, false);
      if (j.is_object()) {
        Member m;
        bool ok = true;
        auto text = [&](const char* k, std::string& v) {
          auto it = j.find(k);
          if (it == j.end() || !it->is_string()) ok = false;
          else v = it->get<std::string>();
        };
        text("client", m.Client);
        text("user", m.User);
        text("name", m.Name);
        auto idx = j.find("index_user");
        if (idx == j.end() || !idx->is_number_integer()) ok = false;
        else m.IndexUser = idx->get<int64_t>();
        auto can = j.find("can_edit");
        if (can == j.end() || !can->is_boolean()) ok = false;
        else m.CanEdit = can->get<bool>();
        if (ok) e.Joined = std::move(m);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tavmo::coedit
