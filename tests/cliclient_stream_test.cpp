// The client library's live changes and end-to-end calls against the real
// executable on a loopback port: a change stream watching a folder hears an
// upload by another client, goes offline with growing waits while the
// server is down and connects again once it is back, stops once when its
// token is revoked; the stateless change query; and the end-to-end and
// vault calls of a server that does not offer vaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/stream.h"
#include "support/fm_server.h"
#include "support/slow_relay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavmo;
using cliclient::Client;

// What a stream reported, for the test to wait on.
struct Watcher {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> states;
  std::vector<cliclient::TreeChange> changes;
  std::atomic<int> unauthorized{0};

  void attach(cliclient::ChangeStream& s) {
    s.OnState = [this](const cliclient::StreamState& st, const std::string& d) {
      std::lock_guard lock(mu);
      states.emplace_back(st, d);
    };
    s.OnChange = [this](const cliclient::TreeChange& tc) {
      std::lock_guard lock(mu);
      changes.push_back(tc);
    };
    s.OnUnauthorized = [this](const base::Error&) { ++unauthorized; };
  }
  // Waits (at most 60 s) until pred holds over what was seen.
  template <class F>
  bool until(F pred) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lock(mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Reports of state whose detail holds part, after the first `from`.
  size_t count(const std::string& state, const std::string& part, size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < states.size(); ++i) {
      n += states[i].first == state && states[i].second.find(part) != std::string::npos;
    }
    return n;
  }
  std::string dump() {
    std::string out;
    for (const auto& [s, d] : states) out += s + ": " + d + "\n";
    return out;
  }
};

// A stream running on its own thread until stopped.
struct Running {
  cliclient::ChangeStream& s;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  std::atomic<bool> returned{false};
  std::thread t;
  explicit Running(cliclient::ChangeStream& stream) : s(stream) {
    t = std::thread([this] {
      s.Run(ctx.first);
      returned = true;
    });
  }
  ~Running() {
    ctx.second();
    t.join();
  }
};

class ClientStream : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testproc::FmServer>("cliclient_stream");
    server_->Write("files/docs/sub/keep.txt", "keep");
    server_->Start();
    relay_ = std::make_unique<testing_relay>(server_->port(), 0);
    token_ = login();
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    relay_.reset();
    server_.reset();
  }
  using testing_relay = tavmo::testrelay::SlowRelay;

  std::string direct() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::string relayed() const { return "http://127.0.0.1:" + std::to_string(relay_->port()); }
  std::string login() const {
    Client anon = cliclient::New(cliclient::Settings{direct(), "", "", "", false});
    auto in = anon.Login(base::Background(), {"admin@tavmo.invalid", testproc::FmServer::kPassword, "", ""});
    EXPECT_TRUE(in) << in.error().message();
    return in ? in->Token : "";
  }
  Client client(const std::string& url, const std::string& token) const {
    return cliclient::New(cliclient::Settings{url, token, "", "", false});
  }
  // A local file of body uploaded by a client of its own into remote.
  void upload(const std::string& body, const std::string& remote) const {
    fs::path local = server_->root() / ("up-" + std::to_string(++uploads_));
    std::ofstream(local, std::ios::binary) << body;
    auto up = client(direct(), token_).Upload(base::Background(), local.string(), remote);
    ASSERT_TRUE(up) << up.error().message();
  }

  std::unique_ptr<testproc::FmServer> server_;
  std::unique_ptr<testing_relay> relay_;
  std::string token_;
  mutable int uploads_ = 0;
};

TEST_F(ClientStream, HearsAnotherClientsUploadAndComesBackAfterTheServerWasDown) {
  cliclient::ChangeStream s(client(relayed(), token_));
  Watcher w;
  w.attach(s);
  s.SetRoots({"Files://docs"});
  Running run(s);
  ASSERT_TRUE(w.until([&] { return w.count("connected", "watching 1 folder(s)") == 1; })) << w.dump();
  EXPECT_EQ(s.State(), "connected");

  upload("new", "Files://docs/sub/new.txt");
  ASSERT_TRUE(w.until([&] {
    return std::any_of(w.changes.begin(), w.changes.end(), [](const cliclient::TreeChange& tc) {
      return std::find(tc.Dirs.begin(), tc.Dirs.end(), "sub") != tc.Dirs.end();
    });
  })) << w.changes.size();
  {
    std::lock_guard lock(w.mu);
    EXPECT_EQ(w.changes.front().Root, "Files://docs");
  }

  // The server goes away: offline, with waits that grow.
  size_t before = w.states.size();
  server_->Signal(SIGTERM);
  server_->AwaitExit();
  ASSERT_TRUE(w.until([&] { return w.count("offline", "retrying in 1s", before) >= 1; })) << w.dump();
  ASSERT_TRUE(w.until([&] { return w.count("offline", "retrying in 2s", before) >= 1; })) << w.dump();
  EXPECT_EQ(s.State(), "offline");
  // Back (on the relay's address): connected again.
  server_->Relaunch();
  relay_->SetUpstream(server_->port());
  ASSERT_TRUE(w.until([&] { return w.count("connected", "watching 1 folder(s)", before) == 1; })) << w.dump();
  EXPECT_EQ(w.unauthorized, 0);
}

TEST_F(ClientStream, ARevokedTokenStopsTheStreamOnce) {
  const std::string own = login();
  cliclient::ChangeStream s(client(relayed(), own));
  s.MaxBackoff = 200ms;
  Watcher w;
  w.attach(s);
  s.SetRoots({"Files://docs"});
  Running run(s);
  ASSERT_TRUE(w.until([&] { return w.count("connected", "") == 1; })) << w.dump();
  auto out = server_->PostJSON("/api/auth/logout", "Cookie: tavmo_session=" + own + "\r\n", nlohmann::json::object());
  ASSERT_LT(out.status, 300) << out.body;
  // The socket opened before stays until it drops; the next ticket is refused.
  relay_->CutAll();
  ASSERT_TRUE(w.until([&] { return run.returned.load(); })) << w.dump();
  EXPECT_EQ(w.unauthorized, 1);
  EXPECT_EQ(s.State(), "offline");
  EXPECT_NE(w.states.back().second.find("401"), std::string::npos) << w.dump();
}

TEST_F(ClientStream, ChangesSinceACursor) {
  Client c = client(direct(), token_);
  auto first = c.Changes(base::Background(), "Files://docs", "");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_FALSE(first->first.empty());
  auto same = c.Changes(base::Background(), "Files://docs", first->first);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_FALSE(same->second);
  upload("more", "Files://docs/more.txt");
  bool changed = false;
  for (int i = 0; i < 600 && !changed; ++i) {
    auto again = c.Changes(base::Background(), "Files://docs", first->first);
    ASSERT_TRUE(again) << again.error().message();
    changed = again->second;
    if (!changed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(changed);
}

TEST_F(ClientStream, EndToEndAndVaultCallsOfAServerWithoutThemAreItsRefusals) {
  Client c = client(direct(), token_);
  // The server answers whether the folder may be encrypted: one verdict,
  // read from the server's own answer (with its reason when refused).
  auto allowed = c.E2EAllowed(base::Background(), "Files://docs", "folder");
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_TRUE(allowed->first == "allowed" || allowed->first == "denied" || allowed->first == "request")
      << allowed->first;
  EXPECT_EQ(allowed->first == "allowed", allowed->second.empty()) << allowed->first << " " << allowed->second;

  std::vector<std::pair<std::string, base::Status>> calls;
  auto status = [](auto r) -> base::Status {
    if (r) return base::Ok();
    return base::Fail(r.error());
  };
  calls.emplace_back("state", status(c.VaultState(base::Background(), "Files://docs")));
  calls.emplace_back("list", status(c.VaultList(base::Background(), "Files://docs", "pack", "", 0)));
  calls.emplace_back("lock", status(c.VaultLock(base::Background(), "Files://docs", "tavmo-test", "here")));
  calls.emplace_back("renew", status(c.VaultRenew(base::Background(), "Files://docs", "tok", true)));
  calls.emplace_back("release", c.VaultRelease(base::Background(), "Files://docs", "tok"));
  calls.emplace_back("break", c.VaultBreak(base::Background(), "Files://docs"));
  calls.emplace_back("pack", c.VaultPutPack(base::Background(), "Files://docs", "tok", "p1", "bytes"));
  calls.emplace_back("index", status(c.VaultPutIndex(base::Background(), "Files://docs", "tok", 2, "idx")));
  calls.emplace_back("delete", status(c.VaultDelete(base::Background(), "Files://docs", "tok", {"p1"}, {1})));
  calls.emplace_back("prefs", status(c.VaultIdleMinutes(base::Background())));
  // Vaults are off on this server: every vault route says so in the vault
  // API's own refusal, which the client reads as a vault error.
  for (const auto& [name, st] : calls) {
    ASSERT_FALSE(st) << name;
    const cliclient::VaultError* v = cliclient::AsVaultError(st.error());
    ASSERT_NE(v, nullptr) << name << ": " << st.error().message();
    EXPECT_EQ(v->Status, 404) << name << ": " << st.error().message();
    EXPECT_EQ(v->Code, "VAULT_DISABLED") << name << ": " << st.error().message();
    EXPECT_FALSE(v->Message.empty()) << name;
  }
  // Its capabilities say escrow is off (none is set up here): no key, and
  // none made up.
  auto key = c.E2EEscrowKey(base::Background());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "");
  // The other end-to-end calls this server does answer.
  auto small = c.ReadSmall(base::Background(), "Files://docs/sub/keep.txt", 3);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "more than 3 bytes");
  ASSERT_TRUE(c.WriteSmall(base::Background(), "Files://docs", "marker.json", "{}", "none"));
  auto whole = c.ReadWhole(base::Background(), "Files://docs/marker.json", 0);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, "{}");
  // A precondition that no longer holds.
  auto changed = c.WriteSmall(base::Background(), "Files://docs", "marker.json", "{\"a\":1}", "none");
  ASSERT_FALSE(changed);
  EXPECT_TRUE(base::Is(changed.error(), cliclient::ErrChanged)) << changed.error().message();
  ASSERT_TRUE(c.Rename(base::Background(), "Files", "docs/marker.json", "marker2.json"));
  EXPECT_TRUE(fs::exists(server_->root() / "files" / "docs" / "marker2.json"));
}

}  // namespace
