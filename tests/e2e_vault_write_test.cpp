// Writing a vault through the real executable with vaults on, driven with
// curl as a client drives it: the write lock taken, refused to a second
// session, renewed, released and broken; packs and index generations
// uploaded with their sizes, headers, generations and tokens checked, and
// nothing left behind by a refused or failed upload; deletions that keep
// the three newest generations; the realtime notices of the vault's room.
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "lib/ws/ws.h"
#include "support/command.h"
#include "support/fm_server.h"

namespace vaultwrite_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavmo::testproc::FmServer;

struct Reply {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

std::string bigEndian(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

std::string noise(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string hexToBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A pack of 2^log2 bytes whose plain header names id (32 hex digits).
std::string Pack(int log2, const std::string& id, size_t size = 0, unsigned seed = 1) {
  std::string h = "tavmovlt";
  h.push_back('\x01');
  h.push_back('P');
  h.push_back(static_cast<char>(log2));
  h += std::string(5, '\0');
  h += hexToBytes(id);
  size_t n = size ? size : (size_t{1} << log2);
  return h + noise(n - h.size(), seed);
}

// An index file of size bytes for generation gen (header says named).
std::string Index(uint64_t gen, size_t size = 65536, uint64_t named = 0) {
  std::string h = "tavmovlt";
  h.push_back('\x01');
  h.push_back('I');
  h += std::string(6, '\0');
  h += bigEndian(named ? named : gen);
  h += noise(16, static_cast<unsigned>(gen));
  return h + noise(size - h.size(), static_cast<unsigned>(gen) + 7);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A socket whose messages a thread of its own reads into a queue.
class RoomSocket {
 public:
  explicit RoomSocket(std::unique_ptr<tavmo::ws::Conn> c) : conn_(std::move(c)) {
    reader_ = std::thread([this] {
      for (;;) {
        auto m = conn_->Read(tavmo::base::Background());
        std::lock_guard lk(mu_);
        if (!m) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        q_.push_back(nlohmann::json::parse(m->data, nullptr, false));
        cv_.notify_all();
      }
    });
  }
  ~RoomSocket() {
    (void)conn_->Close(tavmo::ws::kCloseNormal, "");
    if (reader_.joinable()) reader_.join();
  }
  void send(const nlohmann::json& j) {
    ASSERT_TRUE(conn_->Write(tavmo::base::Background(), tavmo::ws::MessageType::kText, j.dump()));
  }
  // The first message of type within a generous deadline.
  std::optional<nlohmann::json> until(const std::string& type) {
    auto end = std::chrono::steady_clock::now() + 20s;
    std::unique_lock lk(mu_);
    for (;;) {
      while (!q_.empty()) {
        auto m = std::move(q_.front());
        q_.pop_front();
        if (m.value("type", "") == type) return m;
      }
      if (ended_ || !cv_.wait_until(lk, end, [this] { return !q_.empty() || ended_; })) return std::nullopt;
    }
  }

 private:
  std::unique_ptr<tavmo::ws::Conn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> q_;
  bool ended_ = false;
  std::thread reader_;
};

class E2EVaultWriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("e2e_vault_write");
    // Vaults of 64 KiB packs, as an existing vault may have them.
    for (const char* v : {"w1", "w2", "w3", "w4", "w5"}) {
      auto made = tavmo::testcmd::Run({TAVMO_E2E_VECTORS, "vault-init", "--password", "vault pw",
                                       (srv_->root() / "files" / v).string()},
                                      "", 60s);
      ASSERT_EQ(made.code, 0) << made.out;
    }
    srv_->Start({FmServer::AccountRow("bob@vault.test", "bob", "user")}, {"TAVMO_E2E_VAULT=1"});
    admin_ = new std::string(srv_->SignIn("admin"));
    other_ = new std::string(srv_->SignIn("admin"));
    bob_ = new std::string(srv_->SignIn("bob@vault.test"));
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete other_;
    delete bob_;
    delete srv_;
  }

  static std::string header(const std::string& cookieLine) {
    std::string h = cookieLine;
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    return h;
  }
  // curl as the session of cookie; body sent from a file ("" for none).
  static Reply Curl(const std::string& cookie, const std::string& method, const std::string& route,
                    const std::string& body = "", const std::vector<std::string>& extra = {},
                    bool chunked = false) {
    static std::atomic<int> calls{0};
    const fs::path in = tavmo::testproc::FreshDir("e2e_vault_write_" + std::to_string(calls++)) / "body";
    std::ofstream(in, std::ios::binary) << body;
    std::vector<std::string> cmd = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-H", header(cookie)};
    if (chunked) {
      cmd.insert(cmd.end(), {"-T", in.string(), "-H", "Transfer-Encoding: chunked", "-X", method});
    } else {
      cmd.insert(cmd.end(), {"-X", method});
      if (!body.empty()) cmd.insert(cmd.end(), {"--data-binary", "@" + in.string()});
    }
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back("http://127.0.0.1:" + std::to_string(srv_->port()) + "/api/files" + route);
    auto out = tavmo::testcmd::Run(cmd, "", 120s).out;
    Reply r;
    auto cut = out.rfind('\n');
    r.body = out.substr(0, cut);
    r.status = std::atoi(out.substr(cut + 1).c_str());
    return r;
  }
  static Reply Post(const std::string& cookie, const std::string& route, const nlohmann::json& body,
                    const std::string& token = "") {
    std::vector<std::string> extra = {"-H", "Content-Type: application/json"};
    if (!token.empty()) extra.insert(extra.end(), {"-H", "X-Tavmo-Vault-Lock: " + token});
    return Curl(cookie, "POST", route, body.dump(), extra);
  }
  static std::string Take(const std::string& vault, const std::string& cookie = "") {
    auto a = Post(cookie.empty() ? *admin_ : cookie, "/e2e/vault/lock",
                  {{"path", "Files://" + vault}, {"client", "cli"}, {"label", "laptop"}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json().value("token", "");
  }
  static Reply PutPack(const std::string& vault, const std::string& id, const std::string& body,
                       const std::string& token, bool chunked = false) {
    return Curl(*admin_, "PUT", "/e2e/vault/pack?path=Files://" + vault + "&id=" + id, body,
                {"-H", "X-Tavmo-Vault-Lock: " + token, "-H", "Content-Type: application/octet-stream"}, chunked);
  }
  static Reply PutIndex(const std::string& vault, const std::string& gen, const std::string& body,
                        const std::string& token, bool chunked = false) {
    return Curl(*admin_, "PUT", "/e2e/vault/index?path=Files://" + vault + "&generation=" + gen, body,
                {"-H", "X-Tavmo-Vault-Lock: " + token, "-H", "Content-Type: application/octet-stream"}, chunked);
  }
  static fs::path files() { return srv_->root() / "files"; }
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline FmServer* srv_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::string* other_ = nullptr;
  static inline std::string* bob_ = nullptr;
};

// The lock: taken once, refused to a second session with its holder,
// proved by its token, left in place by a release with another token,
// broken only by an owner or administrator, and every end audited.
TEST_F(E2EVaultWriteTest, TheWriteLockIsTakenRefusedRenewedAndBroken) {
  auto phone = Post(*admin_, "/e2e/vault/lock", {{"path", "Files://nowhere"}, {"client", "phone"}});
  EXPECT_EQ(phone.status, 400) << phone.body;
  EXPECT_EQ(phone.json().value("detail", ""), "client is web, desktop, cli or mount");

  auto took = Post(*admin_, "/e2e/vault/lock", {{"path", "Files://w1"}, {"client", "cli"}, {"label", "  my \n laptop "}});
  ASSERT_EQ(took.status, 200) << took.body;
  const std::string token = took.json().value("token", "");
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(took.json().value("generation", 0), 1);
  EXPECT_EQ(took.json().value("lease_seconds", 0), 60);
  EXPECT_EQ(took.json().value("idle_seconds", 0), 180);

  auto second = Post(*other_, "/e2e/vault/lock", {{"path", "Files://w1"}, {"client", "web"}});
  ASSERT_EQ(second.status, 409) << second.body;
  auto j = second.json();
  EXPECT_EQ(j.value("error", ""), "VAULT_LOCKED");
  EXPECT_EQ(j["holder"].value("label", ""), "my laptop") << second.body;
  EXPECT_EQ(j["holder"].value("client", ""), "cli");
  EXPECT_FALSE(j["holder"].value("name", "").empty());
  EXPECT_NE(j.value("message", "").find(j["holder"].value("name", "")), std::string::npos) << second.body;
  EXPECT_TRUE(j["since"].is_string());
  EXPECT_GT(j.value("retry_after", 0), 0) << second.body;

  auto mine = Curl(*admin_, "GET", "/e2e/vault/state?path=Files://w1", "", {"-H", "X-Tavmo-Vault-Lock: " + token});
  EXPECT_TRUE(mine.json()["lock"].value("mine", false)) << mine.body;
  EXPECT_FALSE(Curl(*other_, "GET", "/e2e/vault/state?path=Files://w1").json()["lock"].value("mine", true));

  auto renewed = Post(*admin_, "/e2e/vault/lock/renew", {{"path", "Files://w1"}, {"active", true}}, token);
  EXPECT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_TRUE(renewed.json()["idle_until"].is_string());
  auto stranger = Post(*other_, "/e2e/vault/lock/renew", {{"path", "Files://w1"}}, "not-a-token");
  EXPECT_EQ(stranger.status, 409) << stranger.body;
  EXPECT_EQ(stranger.json().value("error", ""), "VAULT_LOCK_LOST");

  EXPECT_EQ(Post(*other_, "/e2e/vault/lock/release", {{"path", "Files://w1"}}, "not-a-token").status, 204);
  EXPECT_FALSE(Curl(*admin_, "GET", "/e2e/vault/state?path=Files://w1").json()["lock"].is_null());

  auto denied = Post(*bob_, "/e2e/vault/lock/break", {{"path", "Files://w1"}});
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(denied.json().value("error", ""), "permission_denied");
  EXPECT_EQ(denied.json().value("message", ""),
            "Only the vault folder's owner or an administrator can end somebody else's write lock.");

  EXPECT_EQ(Post(*other_, "/e2e/vault/lock/break", {{"path", "Files://w1"}, {"client", "phone"}}).status, 204);
  EXPECT_TRUE(Curl(*admin_, "GET", "/e2e/vault/state?path=Files://w1").json()["lock"].is_null());
  auto lost = Post(*admin_, "/e2e/vault/lock/renew", {{"path", "Files://w1"}}, token);
  EXPECT_EQ(lost.status, 409) << lost.body;
  EXPECT_EQ(lost.json().value("reason", ""), "broken") << lost.body;
  // A break with no live lock ends nothing.
  EXPECT_EQ(Post(*other_, "/e2e/vault/lock/break", {{"path", "Files://w1"}}).status, 204);

  std::string rows = srv_->SQL(
      "SELECT group_concat(line, char(10)) FROM (SELECT action || ' ' || metadata_json AS line FROM audit_log "
      "WHERE target_type = 'vault' ORDER BY id)");
  EXPECT_NE(rows.find("vault.lock "), std::string::npos) << rows;
  EXPECT_NE(rows.find("vault.lock_break"), std::string::npos) << rows;
  EXPECT_NE(rows.find("vault.unlock"), std::string::npos) << rows;
  EXPECT_NE(rows.find("\"broken_by\""), std::string::npos) << rows;
  EXPECT_EQ(rows.find(token), std::string::npos) << "a lock token is never stored";
  size_t breaks = 0;
  for (size_t at = rows.find("vault.lock_break"); at != std::string::npos; at = rows.find("vault.lock_break", at + 1))
    ++breaks;
  EXPECT_EQ(breaks, 1u) << rows;
  EXPECT_EQ(srv_->log().find(token), std::string::npos) << "a lock token is never logged";
}

// Packs: exactly 2^16 bytes with a header naming the id, never replaced,
// nothing left by a refused one; index generations: Padmé sizes, headers
// naming the generation, strictly the next one, an announced length.
TEST_F(E2EVaultWriteTest, UploadsAreCheckedAndRefusalsLeaveNothing) {
  const std::string token = Take("w2");
  const std::string id = "00112233445566778899aabbccddeeff";
  const fs::path packDir = files() / "w2/v/p/00";
  const std::string good = Pack(16, id);
  const std::string sizeDetail = "a pack is exactly 2^16 bytes";
  struct Case {
    std::string name, id, body;
    bool chunked;
    std::string token;
    int status;
    std::string code, detail;
  } packs[] = {
      {"one byte short", id, Pack(16, id, 65535), false, token, 400, "VAULT_BAD_OBJECT", sizeDetail},
      {"one byte short, no length", id, Pack(16, id, 65535), true, token, 400, "VAULT_BAD_OBJECT", sizeDetail},
      {"one byte long, no length", id, Pack(16, id, 65537), true, token, 400, "VAULT_BAD_OBJECT", sizeDetail},
      {"another id in the header", "ffeeddccbbaa99887766554433221100", good, false, token, 400, "VAULT_BAD_OBJECT",
       "bad vault header: the pack id is not its name"},
      {"an upper-case id", "00112233445566778899AABBCCDDEEFF", good, false, token, 400, "VAULT_BAD_REQUEST",
       "id is 32 lower-case hex digits"},
      {"no token", id, good, false, "", 409, "VAULT_LOCK_LOST", ""},
      {"a wrong token", id, good, false, "AAAA", 409, "VAULT_LOCK_LOST", ""},
  };
  for (const auto& c : packs) {
    auto a = PutPack("w2", c.id, c.body, c.token, c.chunked);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.json().value("error", ""), c.code) << c.name << ": " << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.json().value("detail", ""), c.detail) << c.name << ": " << a.body;
    }
    EXPECT_EQ(names(packDir), std::vector<std::string>{}) << c.name << ": nothing stays";
  }
  auto stored = PutPack("w2", id, good, token);
  ASSERT_EQ(stored.status, 201) << stored.body;
  EXPECT_EQ(stored.json().value("id", ""), id);
  EXPECT_EQ(Slurp(packDir / (id + ".tvp")), good);
  auto again = PutPack("w2", id, Pack(16, id, 0, 9), token);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.json().value("error", ""), "VAULT_PACK_EXISTS");
  EXPECT_EQ(Slurp(packDir / (id + ".tvp")), good) << "a pack is never replaced";
  EXPECT_EQ(names(packDir), std::vector<std::string>{id + ".tvp"});
  auto listed = Curl(*admin_, "GET", "/e2e/vault/list?path=Files://w2&kind=pack");
  ASSERT_EQ(listed.json()["items"].size(), 1u) << listed.body;
  EXPECT_EQ(listed.json()["items"][0].value("id", ""), id);

  const fs::path idx = files() / "w2/v/idx";
  struct IndexCase {
    std::string name, gen, body;
    bool chunked;
    int status;
    std::string code, detail;
    int latest;
  } indexes[] = {
      {"a generation ahead", "3", Index(3), false, 409, "VAULT_GENERATION", "", 1},
      {"not a number", "two", Index(2), false, 400, "VAULT_BAD_REQUEST", "generation is a positive integer", -1},
      {"zero", "0", Index(2), false, 400, "VAULT_BAD_REQUEST", "generation is a positive integer", -1},
      {"not a Padmé size", "2", Index(2, 66560), false, 400, "VAULT_BAD_OBJECT",
       "an index file is a Padmé size from 65536 bytes to 64 MiB", -1},
      {"another generation in the header", "2", Index(2, 67584, 5), false, 400, "VAULT_BAD_OBJECT",
       "bad vault header: the generation is not its name", -1},
      {"no length", "2", Index(2, 67584), true, 411, "VAULT_BAD_REQUEST", "", -1},
  };
  for (const auto& c : indexes) {
    auto a = PutIndex("w2", c.gen, c.body, token, c.chunked);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.json().value("error", ""), c.code) << c.name << ": " << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.json().value("detail", ""), c.detail) << c.name << ": " << a.body;
    }
    if (c.latest >= 0) {
      EXPECT_EQ(a.json().value("latest", -1), c.latest) << c.name << ": " << a.body;
    }
    EXPECT_EQ(names(idx), std::vector<std::string>{"0000000000000001.tvi"}) << c.name << ": nothing stays";
  }
  auto committed = PutIndex("w2", "2", Index(2, 67584), token);
  ASSERT_EQ(committed.status, 201) << committed.body << srv_->log();
  EXPECT_EQ(committed.json().value("generation", 0), 2);
  EXPECT_EQ(fs::file_size(idx / "0000000000000002.tvi"), 67584u);
  EXPECT_EQ(names(idx), (std::vector<std::string>{"0000000000000001.tvi", "0000000000000002.tvi"}));
  EXPECT_EQ(PutIndex("w2", "2", Index(2), token).json().value("latest", 0), 2);

  // Temporaries a crash left: one older than an hour goes with the next
  // commit, a young one stays.
  srv_->Write("files/w2/v/idx/.tmp-00000000000000aa", "left");
  srv_->Write("files/w2/v/idx/.tmp-00000000000000bb", "fresh");
  struct timeval old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimes((idx / ".tmp-00000000000000aa").c_str(), old), 0);
  ASSERT_EQ(PutIndex("w2", "3", Index(3), token).status, 201);
  EXPECT_FALSE(fs::exists(idx / ".tmp-00000000000000aa"));
  EXPECT_TRUE(fs::exists(idx / ".tmp-00000000000000bb"));
  EXPECT_EQ(Curl(*admin_, "GET", "/e2e/vault/state?path=Files://w2").json().value("generation", 0), 3);
}

// Deletions keep the three newest generations and take at most 1,000
// names; what goes leaves the storage.
TEST_F(E2EVaultWriteTest, DeletionKeepsTheThreeNewestGenerations) {
  const std::string token = Take("w3");
  for (int g = 2; g <= 3; ++g) ASSERT_EQ(PutIndex("w3", std::to_string(g), Index(g), token).status, 201);
  auto del = [&](const nlohmann::json& packs, const nlohmann::json& gens) {
    return Post(*admin_, "/e2e/vault/delete", {{"path", "Files://w3"}, {"packs", packs}, {"indexes", gens}}, token);
  };
  auto kept = del(nlohmann::json::array(), {2});
  EXPECT_EQ(kept.status, 400) << kept.body;
  EXPECT_EQ(kept.json().value("error", ""), "VAULT_KEEP");
  EXPECT_EQ(kept.json().value("generation", 0), 2);
  for (int g = 4; g <= 5; ++g) ASSERT_EQ(PutIndex("w3", std::to_string(g), Index(g), token).status, 201);
  EXPECT_EQ(del(nlohmann::json::array(), {3}).json().value("error", ""), "VAULT_KEEP");
  std::vector<std::string> many(1001, "00112233445566778899aabbccddeeff");
  auto tooMany = del(many, nlohmann::json::array());
  EXPECT_EQ(tooMany.json().value("detail", ""), "at most 1000 names at a time") << tooMany.body;
  EXPECT_EQ(del({"XYZ"}, nlohmann::json::array()).json().value("detail", ""),
            "a pack id is 32 lower-case hex digits");
  const std::string id = "ab112233445566778899aabbccddeeff";
  ASSERT_EQ(PutPack("w3", id, Pack(16, id), token).status, 201);
  auto gone = del({id}, {1, 2});
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.json()["deleted"], (nlohmann::json{{"packs", 1}, {"indexes", 2}}));
  EXPECT_FALSE(fs::exists(files() / "w3/v/p/ab" / (id + ".tvp")));
  EXPECT_EQ(names(files() / "w3/v/idx"),
            (std::vector<std::string>{"0000000000000003.tvi", "0000000000000004.tvi", "0000000000000005.tvi"}));
  auto noToken = Post(*admin_, "/e2e/vault/delete", {{"path", "Files://w3"}, {"indexes", {3}}});
  EXPECT_EQ(noToken.json().value("error", ""), "VAULT_LOCK_LOST") << noToken.body;
}

// A client in the vault folder's room is told of the lock and of each new
// generation.
TEST_F(E2EVaultWriteTest, TheVaultsRoomHearsOfTheLockAndGenerations) {
  auto ticket = tavmo::testproc::Send(srv_->port(), "POST", "/api/files/ws-ticket", *other_);
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  auto t = nlohmann::json::parse(ticket.body);
  auto conn = tavmo::ws::Dial(tavmo::base::Background(),
                              t["ws_url"].get<std::string>() + "?ticket=" + t["ticket"].get<std::string>(), {});
  ASSERT_TRUE(conn);
  RoomSocket room(std::move(*conn));
  room.send({{"type", "subscribe"}, {"path", "Files://w4"}});
  ASSERT_TRUE(room.until("presence"));
  const std::string token = Take("w4");
  auto held = room.until("vault.lock");
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->value("held", false)) << held->dump();
  EXPECT_EQ((*held)["holder"].value("client", ""), "cli") << held->dump();
  ASSERT_EQ(PutIndex("w4", "2", Index(2), token).status, 201);
  auto gen = room.until("vault.generation");
  ASSERT_TRUE(gen);
  EXPECT_EQ(gen->value("generation", 0), 2) << gen->dump();
  ASSERT_EQ(Post(*admin_, "/e2e/vault/lock/release", {{"path", "Files://w4"}}, token).status, 204);
  auto freed = room.until("vault.lock");
  ASSERT_TRUE(freed);
  EXPECT_FALSE(freed->value("held", true)) << freed->dump();
}

// Two commits of one generation at once: one is stored, the other is told
// the vault's generation; the index is the winner's.
TEST_F(E2EVaultWriteTest, TwoCommitsOfOneGenerationStoreOne) {
  const std::string token = Take("w5");
  for (int round = 2; round <= 4; ++round) {
    const std::string a = Index(round, 65536), b = Index(round, 67584);
    auto fa = std::async(std::launch::async, [&] { return PutIndex("w5", std::to_string(round), a, token); });
    auto fb = std::async(std::launch::async, [&] { return PutIndex("w5", std::to_string(round), b, token); });
    Reply ra = fa.get(), rb = fb.get();
    std::vector<int> got = {ra.status, rb.status};
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, (std::vector<int>{201, 409})) << ra.body << " / " << rb.body;
    const Reply& lost = ra.status == 409 ? ra : rb;
    EXPECT_EQ(lost.json().value("error", ""), "VAULT_GENERATION") << lost.body;
    char name[32];
    std::snprintf(name, sizeof name, "%016x.tvi", round);
    EXPECT_EQ(Slurp(files() / "w5/v/idx" / name), ra.status == 201 ? a : b);
  }
  EXPECT_EQ(names(files() / "w5/v/idx").size(), 4u) << "no temporary stays";
}

}  // namespace vaultwrite_test
