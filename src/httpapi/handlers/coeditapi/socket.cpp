// The co-editing socket: one WebSocket per member page. The request's own
// thread runs the loop and is the only writer; a reader thread hands the
// page's messages over through a queue of 8 and wakes the loop through the
// member's watcher.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/coeditapi/coeditapi.h"
#include "httpapi/handlers/coeditapi/wire.h"
#include "kit/tenant/tenant.h"
#include "lib/ws/ws.h"
#include "signin/auth/scope.h"
#include "signin/auth/token_admission.h"
#include "signin/auth/user.h"

namespace tavmo::handlers {

using json = nlohmann::json;

namespace {

constexpr size_t kSocketMaxMessage = 135168;
constexpr int64_t kCatchUpPage = 256;
constexpr auto kCursorGap = std::chrono::milliseconds(100);
constexpr auto kWriteLimit = std::chrono::seconds(30);
constexpr size_t kInboxSize = 8;

void socketPlain(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(text);
}

// A page's message.
struct coeditIn {
  std::string type;
  int64_t from = 0;
  int64_t ctr = 0;
  std::string ct;
};

std::optional<coeditIn> parseIn(std::string_view data) {
  json j = json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  coeditIn m;
  auto text = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    return coeditU64(*it, out);
  };
  if (!text("type", m.type) || !text("ct", m.ct) || !num("from", m.from) || !num("ctr", m.ctr)) return std::nullopt;
  return m;
}

// The page's messages between the reader and the loop.
class inbox {
 public:
  // Waits for room unless ctx ended; false when it did.
  bool Push(const base::Context& ctx, coeditIn m) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return q_.size() < kInboxSize || stopped_ || ctx.Done(); });
    if (stopped_ || ctx.Done()) return false;
    q_.push_back(std::move(m));
    return true;
  }
  std::optional<coeditIn> Pop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    coeditIn m = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return m;
  }
  void Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<coeditIn> q_;
  bool stopped_ = false;
};

std::string ephMessage(const coedit::Eph& e) {
  json j{{"type", "eph"}};
  if (!e.Client.empty()) j["client"] = e.Client;
  if (e.Ctr != 0) j["ctr"] = e.Ctr;
  if (!e.CT.empty()) j["ct"] = base::Base64Encode(e.CT);
  return j.dump();
}

std::string endedMessage(std::string_view reason) { return json{{"type", "ended"}, {"reason", reason}}.dump(); }

// One connection's state and its steps.
struct coeditConn {
  CoEdit& h;
  ws::Conn& conn;
  base::Context ctx;  // the connection's: ends with the reader or a failed write
  base::CancelFunc cancel;
  coeditTicket t;
  std::shared_ptr<coedit::Watcher> watcher;
  int64_t from = 0;
  bool subscribed = false;
  std::map<std::string, int64_t> sentCtr;
  std::optional<std::chrono::steady_clock::time_point> lastCursor;

  bool send(std::string_view text) {
    auto [wctx, wcancel] = base::WithTimeout(ctx, kWriteLimit);
    base::Status st = conn.Write(wctx, ws::MessageType::kText, text);
    wcancel();
    if (!st) cancel();
    return static_cast<bool>(st);
  }

  bool catchUp() {
    while (true) {
      auto page = h.Relay->Entries(ctx, t.SID, from, kCatchUpPage);
      if (!page) return false;
      for (const coedit::Entry& e : *page) {
        if (e.Seq != from + 1) {
          (void)send(endedMessage("broken"));
          return false;
        }
        if (!send(R"({"type":"entry","entry":)" + coedit::EntryJSON(e) + "}")) return false;
        from = e.Seq;
      }
      if (static_cast<int64_t>(page->size()) < kCatchUpPage) return true;
    }
  }

  // Offers one frame of another member; false when a send failed.
  bool offer(const coedit::Eph& e) {
    if (e.Client == t.Client) return true;
    auto it = sentCtr.find(e.Client);
    if (it != sentCtr.end() && e.Ctr <= it->second) return true;
    sentCtr[e.Client] = e.Ctr;
    return send(ephMessage(e));
  }

  bool sendCursors() {
    auto rows = h.Relay->Cursors(ctx, t.SID, 0);
    if (!rows) return true;
    for (const coedit::Eph& e : *rows) {
      if (!offer(e)) return false;
    }
    return true;
  }

  void closeNormally() { (void)conn.Close(ws::kCloseNormal, ""); }
};

}  // namespace

void CoEdit::Socket(http::ResponseWriter& w, http::Request& r) {
  if (!Relay) return socketPlain(w, 503, "editing together is off");
  auto [t, ok] = tickets->Consume(r.QueryValue("ticket"));
  if (!ok) return socketPlain(w, 401, "invalid or expired ticket");
  base::Context msgCtx = base::WithoutCancel(r.Context());
  if (!Store) return socketPlain(w, 401, "unauthorized");
  auto user = Store->GetUser(msgCtx, t.UserID);
  if (!user) return socketPlain(w, 401, "unauthorized");
  if (auth::RefuseBlockedAccount(w, r, Store.get(), &*user)) return;
  msgCtx = auth::WithUser(msgCtx, *user);
  if (MultiTenant) msgCtx = tenant::WithScope(msgCtx, auth::ScopeForUser(msgCtx, *Store, &*user));
  auto member = Relay->GetMember(msgCtx, t.SID, t.Client);
  if (!member || member->UserID != t.UserID) return socketPlain(w, 410, "not a member");

  // The member watches the session before the upgrade is answered: a frame
  // another member sends as soon as this client holds its socket reaches it.
  std::shared_ptr<coedit::Watcher> watcher = Relay->Watch(t.SID, t.Client);
  ws::Options opt;
  opt.max_message_bytes = kSocketMaxMessage;
  opt.check_origin = [](const http::Request&) { return true; };
  auto upgraded = ws::Upgrade(w, r, opt);
  if (!upgraded) {
    base::DefaultLogger().Debug("coedit: socket upgrade failed", {{"err", upgraded.error()}});
    return;
  }
  std::unique_ptr<ws::Conn> conn = std::move(*upgraded);
  auto [connCtx, cancel] = base::WithCancel(msgCtx);
  coeditConn c{*this, *conn, connCtx, cancel, t, watcher, 0, false, {}, {}};
  (void)Relay->Touch(msgCtx, t.SID, t.Client);

  inbox in;
  [[maybe_unused]] base::CancelRegistration wake = connCtx.OnCancel([&in, watcher] {
    in.Stop();
    watcher->offerNotify();
  });
  std::thread reader([&conn, &in, watcher, ctx = connCtx, cancel = cancel] {
    while (!ctx.Done()) {
      auto msg = conn->Read(ctx);
      if (!msg) break;
      if (msg->type != ws::MessageType::kText) continue;
      auto m = parseIn(msg->data);
      if (!m) continue;
      if (!in.Push(ctx, std::move(*m))) break;
      watcher->offerNotify();
    }
    cancel();
  });

  using clock = std::chrono::steady_clock;
  const auto pollEvery = std::max<std::chrono::milliseconds>(Relay->PollEvery(), std::chrono::milliseconds(50));
  const auto recheckEvery = std::chrono::duration_cast<std::chrono::milliseconds>(RecheckEvery);
  auto nextPoll = clock::now() + pollEvery;
  auto nextCheck = clock::now() + recheckEvery;
  bool closed = false;

  auto handle = [&](const coeditIn& m) -> bool {
    if (m.type == "ping") {
      (void)Relay->Touch(msgCtx, t.SID, t.Client);
      return c.send(R"({"type":"pong"})");
    }
    if (m.type == "cursor") {
      if (!t.CanEdit) return true;
      auto now = clock::now();
      if (c.lastCursor && now - *c.lastCursor < kCursorGap) return true;
      auto raw = coeditBase64(m.ct);
      if (!raw) return true;
      if (Relay->SendEph(t.SID, t.Client, m.ctr, *raw, 0)) c.lastCursor = now;
      return true;
    }
    if (m.type == "subscribe") {
      auto s = Relay->Session(msgCtx, t.SID);
      if (!s) {
        (void)c.send(endedMessage("closed"));
        c.closeNormally();
        closed = true;
        return false;
      }
      if (m.from > s->Head) {
        return c.send(json{{"type", "error"}, {"reason", "from_ahead"}, {"head", s->Head}}.dump());
      }
      c.from = m.from;
      if (!c.catchUp() || !c.sendCursors()) return false;
      c.subscribed = true;
    }
    return true;
  };

  while (!connCtx.Done()) {
    auto wakeAt = std::min(nextPoll, nextCheck);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - clock::now());
    if (left.count() > 0) watcher->Wait(connCtx, left);
    if (connCtx.Done()) break;
    if (auto reason = watcher->Ended()) {
      if (c.subscribed) (void)c.catchUp();
      (void)c.send(endedMessage(*reason));
      c.closeNormally();
      closed = true;
      break;
    }
    bool alive = true;
    for (const coedit::Eph& e : watcher->TakeEph()) {
      if (!(alive = c.offer(e))) break;
    }
    while (alive) {
      auto m = in.Pop();
      if (!m) break;
      alive = handle(*m);
    }
    if (!alive) break;
    if (watcher->TakeNotify() && c.subscribed && !c.catchUp()) break;
    auto now = clock::now();
    if (now >= nextPoll) {
      nextPoll = now + pollEvery;
      if (c.subscribed && (!c.catchUp() || !c.sendCursors())) break;
    }
    if (now >= nextCheck) {
      nextCheck = now + recheckEvery;
      if (!Relay->Touch(msgCtx, t.SID, t.Client)) {
        (void)c.send(endedMessage("gone"));
        c.closeNormally();
        closed = true;
        break;
      }
      bool allowed = false;
      if (auto s = Relay->Session(msgCtx, t.SID); s && Apps) {
        if (auto fresh = Store->GetUser(msgCtx, t.UserID)) allowed = Apps->StillAllowed(msgCtx, *fresh, *s, t.CanEdit);
      }
      // The leave ends this connection through the watcher, after the
      // leave entry.
      if (!allowed) (void)Relay->Leave(msgCtx, t.SID, t.Client, "revoked");
    }
  }

  (void)closed;  // a connection not closed normally goes down with the socket
  watcher->Close();
  cancel();
  in.Stop();
  reader.join();
  conn.reset();
}

}  // namespace tavmo::handlers
