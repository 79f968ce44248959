#include "httpapi/handlers/live/live.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/socket_url.h"
#include "kit/tenant/tenant.h"
#include "lib/http/worker_pool.h"
#include "lib/ws/ws.h"
#include "signin/auth/auth.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/scope.h"
#include "signin/auth/token.h"
#include "signin/auth/token_admission.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers::live {

using ojson = nlohmann::ordered_json;

namespace {

constexpr size_t kMaxMessageBytes = 65536;
constexpr size_t kMaxWatchRoots = 1000;
constexpr size_t kInboxSize = 8;

std::atomic<int64_t> gClientSerial{0};

void livePlain(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(text);
}

void liveJSON(http::ResponseWriter& w, int status, const ojson& body) {
  w.Header().Set("Cache-Control", "no-store");
  kit::WriteJSON(w, status, body);
}

std::optional<std::string> liveDump(const ojson& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void liveOffer(realtime::Client& c, const ojson& j) {
  if (auto m = liveDump(j)) c.Send.TryPush(std::move(*m));
}

// A segment that is "..", or only dots and blanks holding "..".
bool liveDotDot(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    std::string_view seg = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.find("..") != std::string_view::npos && seg.find_first_not_of(". \t") == std::string_view::npos) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::string liveTrimSlashes(std::string_view s) {
  size_t b = s.find_first_not_of('/');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of('/');
  return std::string(s.substr(b, e - b + 1));
}

bool liveWithin(std::string_view root, std::string_view rel) {
  return root.empty() || rel == root || (rel.size() > root.size() && rel.starts_with(root) && rel[root.size()] == '/');
}

}  // namespace

struct WS::socket {
  realtime::Client client;
  std::shared_ptr<ws::Socket> conn;
  std::string session;  // the session it was opened under (its key); empty for a token
  base::Context msgCtx;
  std::mutex mu;  // what follows
  // The page's messages that wait for a worker (they read the catalogue),
  // in order; reading pauses while kInboxSize wait.
  std::vector<nlohmann::json> inbox;
  bool working = false;  // a worker is taking them
  bool paused = false;
  bool ended = false;
};

namespace {

// The catalogue key of the session a request was signed in with; empty
// for an API token or none.
std::string sessionKeyOf(const http::Request& r) {
  if (auth::TokenFrom(r.Context()) != nullptr) return "";
  std::string token = auth::local::ExtractToken(r);
  return token.empty() ? "" : auth::local::SessionKey(token);
}

}  // namespace

// Subscriptions and watches read the catalogue: a few threads take them,
// in turn per socket. Four, the threads a pool keeps once started: a
// burst of sockets subscribing at once (a thousand tabs coming back after
// a restart) waits in turn for them instead of adding threads.
WS::WS() : workers_(std::make_shared<http::WorkerPool>(4, 512 * 1024)) {}

WS::~WS() { Stop(); }

void WS::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  // The workers stay: a socket that ends after this still has its waiting
  // messages taken and leaves the hub; idle, they go by themselves.
}

bool WS::admit(socket* s, int64_t user) {
  std::lock_guard lk(mu_);
  if (static_cast<int>(open_.size()) >= MaxSockets) return false;
  if (user > 0 && perAccount_[user] >= MaxPerAccount) return false;
  open_[s] = user;
  if (user > 0) perAccount_[user]++;
  if (!sweeping_ && !stopping_) {
    sweeping_ = true;
    auto every = SweepEvery > std::chrono::milliseconds::zero() ? SweepEvery : std::chrono::milliseconds(30000);
    sweeper_ = std::thread([this, every] {
      std::unique_lock lk(mu_);
      while (!stopping_) {
        if (cv_.wait_for(lk, every, [this] { return stopping_; })) break;
        lk.unlock();
        sweep();
        lk.lock();
      }
    });
  }
  return true;
}

void WS::release(socket* s) {
  std::lock_guard lk(mu_);
  auto it = open_.find(s);
  if (it == open_.end()) return;
  if (it->second > 0 && --perAccount_[it->second] <= 0) perAccount_.erase(it->second);
  open_.erase(it);
  // What many closed sockets held goes back to the system, not only to the
  // allocator: after every 256 closes, or once the last of 32 is gone.
  if (++closedSinceTrim_ >= 256 || (open_.empty() && closedSinceTrim_ >= 32)) {
    closedSinceTrim_ = 0;
    workers_->Post([] { (void)::malloc_trim(0); });
  }
}

void WS::sweep() {
  if (!Store) return;
  // A socket stays alive while it is in open_ (it leaves under mu_), and
  // its close is only queued on its event loop.
  std::lock_guard lk(mu_);
  std::map<int64_t, std::string> verdict;
  std::map<std::string, bool> signedOut;  // session key -> ended
  for (auto& [s, user] : open_) {
    if (user <= 0 || !s->conn) continue;
    // A socket opened under a session ends with it (a sign-out, here or on
    // another server, or its expiry); a catalogue that does not answer
    // ends nothing.
    if (!s->session.empty()) {
      auto ended = signedOut.find(s->session);
      if (ended == signedOut.end()) {
        auto got = Store->GetSessionByToken(base::Background(), s->session);
        bool gone = got ? got->ExpiresAt <= base::Now() : db::IsNotFound(got.error());
        ended = signedOut.emplace(s->session, gone).first;
      }
      if (ended->second) {
        base::DefaultLogger().Info("realtime socket closed: its session ended", {{"user_id", user}});
        s->conn->Close(ws::kClosePolicyViolation, "signed_out");
        continue;
      }
    }
    auto it = verdict.find(user);
    if (it == verdict.end()) {
      std::string reason;
      if (auto u = Store->GetUser(base::Background(), user)) reason = auth::AccountBlock(base::Background(), Store.get(), &*u);
      it = verdict.emplace(user, reason).first;
    }
    if (it->second.empty()) continue;
    base::DefaultLogger().Info("realtime socket closed: its account may no longer act",
                               {{"user_id", user}, {"reason", it->second}});
    s->conn->Close(ws::kClosePolicyViolation, it->second);
  }
}

std::string WS::socketURL(const http::Request& r, std::string_view path) const {
  return kit::SocketURL(r, Tenants, PublicURLSet, path);
}

void WS::Ticket(http::ResponseWriter& w, http::Request& r) {
  const model::User* user = auth::UserFrom(r.Context());
  if (!user) return liveJSON(w, 401, ojson{{"error", "unauthorized"}});
  if (!Hub || !Tickets) return liveJSON(w, 503, ojson{{"error", "realtime unavailable"}});
  confine::RequestRoot root = confine::FromRequest(r);
  if (!root.err) return liveJSON(w, 403, ojson{{"error", "forbidden"}});
  kit::PresenceIdentity p = kit::presenceOf(r, *user);
  realtime::Ticket t{user->ID, p.Name, p.Avatar, p.Key, "", "", sessionKeyOf(r)};
  if (root.confined && !root.root.Nothing) {
    t.ConfineAdapter = root.root.Adapter;
    t.ConfineRel = liveTrimSlashes(root.root.Rel);
  }
  auto minted = Tickets->Mint(std::move(t));
  if (!minted) return liveJSON(w, 500, ojson{{"error", "mint failed"}});
  liveJSON(w, 200, ojson{{"ticket", *minted}, {"ws_url", socketURL(r, "/api/ws")}});
}

void WS::Handle(http::ResponseWriter& w, http::Request& r) {
  if (!Hub) return livePlain(w, 503, "realtime unavailable");
  auto s = std::make_shared<socket>();
  realtime::Client& c = s->client;
  std::optional<model::User> loaded;
  std::string ticket = r.QueryValue("ticket");
  bool ticketed = !ticket.empty() && Tickets;
  if (ticketed) {
    auto [t, ok] = Tickets->Consume(ticket);
    if (!ok) return livePlain(w, 401, "invalid or expired ticket");
    if (Store) {
      if (auto u = Store->GetUser(r.Context(), t.UserID)) {
        if (auth::RefuseBlockedAccount(w, r, Store.get(), &*u)) return;
        loaded = *u;
      }
    }
    c.UserID = t.UserID;
    s->session = t.SessionKey;
    c.Name = t.Name;
    c.Avatar = t.Avatar;
    c.PresenceKey = t.PresenceKey;
    c.Confined = !t.ConfineAdapter.empty();
    c.ConfineAdapter = t.ConfineAdapter;
    c.ConfineRel = t.ConfineRel;
  } else {
    const model::User* user = auth::UserFrom(r.Context());
    if (!user) return livePlain(w, 401, "unauthorized");
    confine::RequestRoot root = confine::FromRequest(r);
    if (!root.err) return livePlain(w, 403, "forbidden");
    c.UserID = user->ID;
    s->session = sessionKeyOf(r);
    c.Name = kit::wsDisplayName(*user);
    c.Avatar = user->AvatarURL;
    if (root.confined && !root.root.Nothing && !root.root.Adapter.empty()) {
      c.Confined = true;
      c.ConfineAdapter = root.root.Adapter;
      c.ConfineRel = liveTrimSlashes(root.root.Rel);
    }
  }
  // The message context: the request's values without its cancellation.
  base::Context msgCtx = base::WithoutCancel(r.Context());
  if (ticketed && loaded) {
    msgCtx = auth::WithUser(msgCtx, *loaded);
    if (MultiTenant && Store) msgCtx = tenant::WithScope(msgCtx, auth::ScopeForUser(msgCtx, *Store, &*loaded));
  }
  if (auto scope = tenant::FromContext(msgCtx); scope && !scope->IsSupertenant && scope->ProviderID > 0)
    c.Tenant = scope->ProviderID;

  if (!admit(s.get(), c.UserID)) {
    return liveJSON(w, 503, ojson{{"error", "too_many_sockets"},
                                  {"message", "Too many live connections are open for this server or this account. "
                                              "Close some tabs or clients and try again."}});
  }
  ws::SocketOptions opt;
  opt.options.max_message_bytes = kMaxMessageBytes;
  if (ticketed) opt.options.check_origin = [](const http::Request&) { return true; };
  auto conn = ws::UpgradeSocket(w, r, opt);
  if (!conn) {
    base::DefaultLogger().Debug("ws accept failed", {{"err", conn.error()}});
    release(s.get());
    return;
  }
  s->msgCtx = std::move(msgCtx);
  {
    std::lock_guard lk(mu_);
    s->conn = std::move(*conn);
  }
  // What the hub queues wakes the socket's writer on its event loop.
  ws::Socket* sock = s->conn.get();
  c.Send.SetOnPush([sock] { sock->Wake(); });
  c.ID = ++gClientSerial;
  Hub->Connect(c);
  std::shared_ptr<WS> self = shared_from_this();
  ws::Socket::Handlers h;
  h.on_message = [self, s](ws::Message&& m) {
    if (m.type != ws::MessageType::kText) return true;
    return self->onMessage(s, m.data);
  };
  h.next_outgoing = [s]() -> ws::Socket::Outgoing { return s->client.Send.TryPop(); };
  h.on_end = [self, s](const ws::CloseInfo&) {
    {
      std::lock_guard lk(s->mu);
      s->ended = true;
      // The worker taking its messages ends it when it is through.
      if (s->working) return;
    }
    // Leaving the hub tells the room's other members: a worker does it,
    // so that the event loop never waits for the hub's lock.
    self->workers_->Post([self, s] { self->finish(s); });
  };
  // The request's thread goes back to the server: the socket is served on
  // the event loop that read its upgrade.
  s->conn->Start(std::move(h));
}

bool WS::onMessage(const std::shared_ptr<socket>& s, std::string_view data) {
  nlohmann::json m = nlohmann::json::parse(data, nullptr, false);
  if (!m.is_object()) return true;
  auto type = m.find("type");
  bool atOnce = type != m.end() && type->is_string() && (*type == "ping" || *type == "focus");
  std::unique_lock lk(s->mu);
  if (s->ended) return false;
  if (atOnce && !s->working && s->inbox.empty()) {
    // Answered from memory, here on the event loop (the only one that
    // hands messages to a worker: none starts meanwhile).
    lk.unlock();
    handleClientMessage(*s, s->msgCtx, m);
    return true;
  }
  s->inbox.push_back(std::move(m));
  if (!s->working) {
    s->working = true;
    workers_->Post([self = shared_from_this(), s] { self->work(s); });
  }
  if (s->inbox.size() < kInboxSize) return true;
  s->paused = true;
  return false;
}

void WS::work(const std::shared_ptr<socket>& s) {
  for (;;) {
    nlohmann::json m;
    bool resume = false;
    {
      std::lock_guard lk(s->mu);
      if (s->ended || s->inbox.empty()) {
        s->working = false;
        if (!s->ended) return;
        s->inbox.clear();
        break;
      }
      m = std::move(s->inbox.front());
      s->inbox.erase(s->inbox.begin());
      if (s->paused) {
        s->paused = false;
        resume = true;
      }
    }
    if (resume) s->conn->Resume();
    handleClientMessage(*s, s->msgCtx, m);
  }
  finish(s);
}

void WS::finish(const std::shared_ptr<socket>& s) {
  Hub->Unsubscribe(s->client);
  s->client.Send.Close();
  release(s.get());
}

void WS::handleClientMessage(socket& s, const base::Context& ctx, const nlohmann::json& m) {
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::string type = str("type").value_or("");
  if (type == "ping") {
    liveOffer(s.client, ojson{{"type", "pong"}});
  } else if (type == "focus") {
    auto it = m.find("file");
    if (it != m.end() && !it->is_null() && !it->is_string()) return;
    std::string file = it != m.end() && it->is_string() ? std::string(base::TrimSpace(it->get<std::string>())) : "";
    Hub->SetFocus(s.client, file);
  } else if (type == "subscribe") {
    handleSubscribe(s, ctx, str("path").value_or(""));
  } else if (type == "watch") {
    std::vector<std::string> paths;
    if (auto it = m.find("paths"); it != m.end() && it->is_array()) {
      for (const auto& p : *it)
        if (p.is_string()) paths.push_back(p.get<std::string>());
    } else if (it != m.end() && !it->is_null()) {
      return;
    }
    handleWatch(s, ctx, paths);
  }
}

std::variant<WS::resolved, std::string> WS::resolveRoom(const realtime::Client& c, const base::Context& ctx,
                                                        const std::string& path) const {
  std::string p = path;
  if (c.Confined && !c.ConfineRel.empty()) {
    if (liveDotDot(p)) return std::string("forbidden");
    size_t at = p.find("://");
    std::string rest = at == std::string::npos ? p : p.substr(at + 3);
    std::string cleaned = liveTrimSlashes(base::CleanPath("/" + rest));
    if (!liveWithin(c.ConfineRel, cleaned))
      p = c.ConfineAdapter + "://" + liveTrimSlashes(base::JoinPath({c.ConfineRel, cleaned}));
  }
  size_t at = p.find("://");
  std::string name = at == std::string::npos ? "" : p.substr(0, at);
  std::string rel = at == std::string::npos ? p : p.substr(at + 3);
  if (!Store) return std::string("not_found");
  auto storages = callerfs::TenantStorages(ctx, *Store);
  if (!storages || storages->empty()) return std::string("not_found");
  const model::Storage* st = nullptr;
  if (name.empty()) {
    st = &storages->front();
  } else {
    for (const auto& s : *storages)
      if (s.Name == name) st = &s;
  }
  if (!st || liveDotDot(rel)) return std::string("not_found");
  std::string folder = base::CleanPath("/" + rel);
  if (folder == "/") folder.clear();
  std::string relNoSlash = folder.empty() ? "" : folder.substr(1);
  if (c.Confined && (st->Name != c.ConfineAdapter || !liveWithin(c.ConfineRel, relNoSlash)))
    return std::string("forbidden");
  if (ACL) {
    auto set = ACL->LoadSet(ctx, auth::UserFrom(ctx), *st);
    if (!set || !*set || (*set)->Effective(relNoSlash) < 1) return std::string("forbidden");
  }
  return resolved{st->ID, folder};
}

void WS::handleSubscribe(socket& s, const base::Context& ctx, const std::string& path) {
  auto [dctx, cancel] = base::WithTimeout(ctx, base::seconds(5));
  auto r = resolveRoom(s.client, dctx, path);
  cancel();
  if (auto* err = std::get_if<std::string>(&r)) {
    liveOffer(s.client, ojson{{"error", *err}, {"path", path}, {"type", "error"}});
    return;
  }
  const auto& room = std::get<resolved>(r);
  Hub->Subscribe(s.client, room.storageID, room.folder, path);
}

void WS::handleWatch(socket& s, const base::Context& ctx, const std::vector<std::string>& paths) {
  auto [dctx, cancel] = base::WithTimeout(ctx, base::seconds(10));
  std::set<std::string> seen;
  ojson errors = ojson::array(), accepted = ojson::array();
  std::vector<realtime::WatchRoot> roots;
  for (const auto& p : paths) {
    if (!seen.insert(p).second) continue;
    if (roots.size() >= kMaxWatchRoots) {
      errors.push_back(ojson{{"path", p}, {"error", "too_many"}});
      continue;
    }
    auto r = resolveRoom(s.client, dctx, p);
    if (auto* err = std::get_if<std::string>(&r)) {
      errors.push_back(ojson{{"path", p}, {"error", *err}});
      continue;
    }
    const auto& room = std::get<resolved>(r);
    roots.push_back(realtime::WatchRoot{room.storageID, room.folder, p});
    accepted.push_back(p);
  }
  cancel();
  Hub->Watch(s.client, roots);
  if (Lazy)
    for (const auto& root : roots) Lazy->CatalogueSubtree(root.StorageID, root.Dir);
  liveOffer(s.client, ojson{{"errors", std::move(errors)}, {"roots", std::move(accepted)}, {"type", "watching"}});
}

std::shared_ptr<WS> NewWS(std::shared_ptr<db::Store> store, std::shared_ptr<kit::ACLResolver> acl,
                          std::shared_ptr<realtime::Hub> hub, std::shared_ptr<realtime::TicketStore> tickets,
                          std::string public_url) {
  auto ws = std::make_shared<WS>();
  ws->Store = std::move(store);
  ws->ACL = std::move(acl);
  ws->Hub = std::move(hub);
  ws->Tickets = std::move(tickets);
  ws->PublicURLSet = !base::TrimSpace(public_url).empty();
  ws->PublicURL = std::move(public_url);
  return ws;
}

void RegisterWS(routes::HandlerSet& set, const std::shared_ptr<WS>& ws) {
  set.Set("WS.Ticket", [ws](http::ResponseWriter& w, http::Request& r) { ws->Ticket(w, r); });
  set.Set("WS.Handle", [ws](http::ResponseWriter& w, http::Request& r) { ws->Handle(w, r); });
}

}  // namespace tavmo::handlers::live
