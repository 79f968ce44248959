// The vault API of the real executable with vaults on, driven with curl as
// a client drives it: creation with the body e2e_vectors makes, the state
// and listings, the refusals of every route, two creations of one folder
// at once, the idle preference and the guard that keeps ordinary uploads
// from changing a vault's key file.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "support/command.h"
#include "support/fm_server.h"

namespace vaultapi_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavmo::testproc::FmServer;

struct Reply {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The body of a creation request for path, made by the encryption tool.
std::string CreateBody(const std::string& path, const std::string& pack = "22") {
  auto made = tavmo::testcmd::Run({TAVMO_E2E_VECTORS, "vault-init", "--password", "vault pw", "--pack", pack,
                                   "--path", path, "--json"},
                                  "", 60s);
  EXPECT_EQ(made.code, 0) << made.out;
  return made.out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class E2EVaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("e2e_vault");
    srv_->Write("files/safe/.tavmo-e2e.json", "{\"v\":2}");
    srv_->Write("files/busy/notes.txt", "words\n");
    srv_->Write("files/kept/.keepdir", "");
    srv_->Start({FmServer::AccountRow("bob@vault.test", "bob", "user")}, {"TAVMO_E2E_VAULT=1"});
    cookie_ = new std::string(srv_->SignIn("admin"));
    for (const char* f : {"Files://", "Files://safe"}) srv_->List(*cookie_, f);
  }
  static void TearDownTestSuite() {
    delete cookie_;
    delete srv_;
  }

  // curl with the administrator's session; body "@file" or text.
  static Reply Curl(const std::string& method, const std::string& route, const std::string& body = "",
                    const std::vector<std::string>& extra = {}) {
    static std::atomic<int> calls{0};
    const fs::path in = tavmo::testproc::FreshDir("e2e_vault_body_" + std::to_string(calls++)) / "body";
    std::ofstream(in, std::ios::binary) << body;
    std::vector<std::string> cmd = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method,
                                    "-H", cookieHeader(*cookie_)};
    if (!body.empty()) {
      cmd.insert(cmd.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + in.string()});
    }
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back(url(route));
    auto out = tavmo::testcmd::Run(cmd, "", 60s).out;
    Reply r;
    auto cut = out.rfind('\n');
    r.body = out.substr(0, cut);
    r.status = std::atoi(out.substr(cut + 1).c_str());
    return r;
  }
  static std::string cookieHeader(const std::string& line) {
    std::string h = line;
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    return h;
  }
  static std::string url(const std::string& route) {
    return "http://127.0.0.1:" + std::to_string(srv_->port()) + "/api/files" + route;
  }
  static fs::path files() { return srv_->root() / "files"; }

  static inline FmServer* srv_ = nullptr;
  static inline std::string* cookie_ = nullptr;
};

// A vault made from the tool's body: the key file as sent and the first
// index of 65,536 bytes on disk, the state with the id, generation 1 and no
// lock, the folder in its parent's listing.
TEST_F(E2EVaultTest, CreateWritesTheKeyFileAndTheFirstIndexAndStateReadsThem) {
  std::string body = CreateBody("Files://v1");
  auto made = Curl("POST", "/e2e/vault/create", body);
  ASSERT_EQ(made.status, 201) << made.body << srv_->log();
  EXPECT_EQ(made.json().value("generation", 0), 1) << made.body;
  EXPECT_EQ(made.json().value("owner_self", false), true) << made.body;
  const fs::path idx = files() / "v1/v/idx/0000000000000001.tvi";
  ASSERT_TRUE(fs::exists(idx));
  EXPECT_EQ(fs::file_size(idx), 65536u);
  auto sent = nlohmann::json::parse(body);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(files() / "v1/.tavmo-e2e.json")), sent["marker"]);

  auto st = Curl("GET", "/e2e/vault/state?path=Files://v1");
  ASSERT_EQ(st.status, 200) << st.body;
  auto j = st.json();
  EXPECT_EQ(j.value("vault_id", "").size(), 22u) << st.body;
  EXPECT_EQ(j.value("generation", 0), 1);
  EXPECT_EQ(j.value("pack_log2", 0), 22);
  EXPECT_TRUE(j["lock"].is_null()) << st.body;
  EXPECT_NE(j["words"].value("app_lock_kept", "").find("v1"), std::string::npos) << st.body;
  auto top = srv_->List(*cookie_, "Files://");
  EXPECT_TRUE(top.count("v1")) << "the new vault is in its parent's listing";
}

// Every refusal of the vault routes with its code, before anything is
// written.
TEST_F(E2EVaultTest, RefusalsCarryTheirCodes) {
  std::string bad20 = CreateBody("Files://p20", "20");
  auto urlSafe = nlohmann::json::parse(CreateBody("Files://urlsafe"));
  std::string idx = urlSafe["index"];
  for (auto& c : idx) c = c == '+' ? '-' : c == '/' ? '_' : c;
  urlSafe["index"] = idx;
  struct Case {
    std::string name, method, route, body;
    int status;
    std::string code, detail;
  } cases[] = {
      {"nested inside an encrypted folder", "POST", "/e2e/vault/create", CreateBody("Files://safe/inner"), 409,
       "VAULT_NESTED", ""},
      {"a folder with a file in it", "POST", "/e2e/vault/create", CreateBody("Files://busy"), 409, "VAULT_EXISTS", ""},
      {"a file's place", "POST", "/e2e/vault/create", CreateBody("Files://busy/notes.txt"), 409, "VAULT_EXISTS", ""},
      {"no json", "POST", "/e2e/vault/create", "{not json", 400, "VAULT_BAD_REQUEST", "bad json"},
      {"the storage's root", "POST", "/e2e/vault/create", CreateBody("Files://"), 400, "VAULT_BAD_REQUEST",
       "a vault is a folder, not a storage's root"},
      {"no storage", "POST", "/e2e/vault/create", CreateBody("v9"), 400, "VAULT_BAD_REQUEST",
       "path must be <storage>://<folder>"},
      {"dot-dot", "POST", "/e2e/vault/create", CreateBody("Files://a/../../b"), 400, "VAULT_BAD_REQUEST",
       "path must be <storage>://<folder>"},
      {"packs of 2^20", "POST", "/e2e/vault/create", bad20, 400, "VAULT_BAD_OBJECT",
       "a new vault's packs are 2^22 or 2^24 bytes"},
      {"URL-safe Base64", "POST", "/e2e/vault/create", urlSafe.dump(), 400, "VAULT_BAD_OBJECT",
       "index must be the base64 of generation 1's 65536-byte index file"},
      {"a plain encrypted folder", "GET", "/e2e/vault/state?path=Files://safe", "", 400, "NOT_A_VAULT", ""},
      {"no key file", "GET", "/e2e/vault/state?path=Files://busy", "", 400, "NOT_A_VAULT", ""},
      {"a kind", "GET", "/e2e/vault/list?path=Files://busy&kind=blob", "", 400, "VAULT_BAD_REQUEST",
       "kind must be index or pack"},
      {"a limit", "GET", "/e2e/vault/list?path=Files://busy&kind=pack&limit=0", "", 400, "VAULT_BAD_REQUEST",
       "limit must be a positive integer"},
      {"upper-case after", "GET", "/e2e/vault/list?path=Files://busy&kind=index&after=000000000000000A", "", 400,
       "VAULT_BAD_REQUEST", "after is the hex name of the last item of the previous page"},
      {"idle 11", "PUT", "/e2e/vault/prefs", "{\"idle_minutes\":11}", 400, "VAULT_BAD_REQUEST", ""},
      {"idle 0", "PUT", "/e2e/vault/prefs", "{\"idle_minutes\":0}", 400, "VAULT_BAD_REQUEST", ""},
      {"idle as text", "PUT", "/e2e/vault/prefs", "{\"idle_minutes\":\"5\"}", 400, "VAULT_BAD_REQUEST",
       "idle_minutes is an integer"},
      {"idle missing", "PUT", "/e2e/vault/prefs", "{}", 400, "VAULT_BAD_REQUEST", "idle_minutes is an integer"},
      {"idle past 4096 bytes", "PUT", "/e2e/vault/prefs", "{\"pad\":\"" + std::string(5000, 'x') + "\",\"idle_minutes\":5}",
       400, "VAULT_BAD_REQUEST", "idle_minutes is an integer"},
  };
  for (const auto& c : cases) {
    auto a = Curl(c.method, c.route, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    auto j = a.json();
    EXPECT_EQ(j.value("error", ""), c.code) << c.name << ": " << a.body;
    EXPECT_FALSE(j.value("message", "").empty()) << c.name << ": " << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(j.value("detail", ""), c.detail) << c.name << ": " << a.body;
    }
  }
  EXPECT_EQ(Curl("PUT", "/e2e/vault/prefs", "{\"idle_minutes\":11}").json().value("message", ""),
            "The idle time is 1 to 10 minutes.");
  // Nothing was written for any of them.
  for (const char* left : {"safe/inner", "p20", "urlsafe", "busy/.tavmo-e2e.json", "b"})
    EXPECT_FALSE(fs::exists(files() / left)) << left;
  EXPECT_EQ(ReadFile(files() / "busy/notes.txt"), "words\n");
}

// A folder holding only ".keepdir" counts as empty; the preference is kept
// per account.
TEST_F(E2EVaultTest, KeepdirIsEmptyAndThePreferenceIsStored) {
  auto made = Curl("POST", "/e2e/vault/create", CreateBody("Files://kept"));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(fs::exists(files() / "kept/.keepdir"));
  EXPECT_EQ(Curl("GET", "/e2e/vault/prefs").json().value("idle_minutes", 0), 3);
  auto put = Curl("PUT", "/e2e/vault/prefs", "{\"idle_minutes\":7}");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Curl("GET", "/e2e/vault/prefs").json().value("idle_minutes", 0), 7);
}

// Two creations of one folder at once: one is made, the other finds it
// taken; one key file stands.
TEST_F(E2EVaultTest, TwoCreationsOfOneFolderMakeOneVault) {
  for (int round = 0; round < 3; ++round) {
    std::string folder = "race" + std::to_string(round);
    std::string a = CreateBody("Files://" + folder), b = CreateBody("Files://" + folder);
    auto fa = std::async(std::launch::async, [&] { return Curl("POST", "/e2e/vault/create", a); });
    auto fb = std::async(std::launch::async, [&] { return Curl("POST", "/e2e/vault/create", b); });
    Reply ra = fa.get(), rb = fb.get();
    std::vector<int> got = {ra.status, rb.status};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{201, 409})) << ra.body << " / " << rb.body;
    const std::string won = ra.status == 201 ? a : b;
    EXPECT_EQ(nlohmann::json::parse(ReadFile(files() / folder / ".tavmo-e2e.json")),
              nlohmann::json::parse(won)["marker"]);
    EXPECT_EQ(fs::file_size(files() / folder / "v/idx/0000000000000001.tvi"), 65536u);
  }
}

// Pages of index generations in name order, with the next page's start.
TEST_F(E2EVaultTest, ListPagesThroughTheGenerations) {
  ASSERT_EQ(Curl("POST", "/e2e/vault/create", CreateBody("Files://paged")).status, 201);
  for (const char* g : {"0000000000000002.tvi", "0000000000000003.tvi"})
    srv_->Write("files/paged/v/idx/" + std::string(g), std::string(65536, 'x'));
  srv_->Write("files/paged/v/idx/notes.txt", "not an index");
  auto first = Curl("GET", "/e2e/vault/list?path=Files://paged&kind=index&limit=2");
  ASSERT_EQ(first.status, 200) << first.body;
  auto j = first.json();
  ASSERT_EQ(j["items"].size(), 2u) << first.body;
  EXPECT_EQ(j["items"][0].value("generation", 0), 1);
  EXPECT_EQ(j["items"][1].value("size", 0), 65536);
  EXPECT_EQ(j.value("next", ""), "0000000000000002");
  auto second = Curl("GET", "/e2e/vault/list?path=Files://paged&kind=index&limit=2&after=0000000000000002");
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_EQ(second.json()["items"].size(), 1u) << second.body;
  EXPECT_EQ(second.json()["items"][0].value("generation", 0), 3);
  EXPECT_TRUE(second.json()["next"].is_null());
  auto packs = Curl("GET", "/e2e/vault/list?path=Files://paged&kind=pack");
  ASSERT_EQ(packs.status, 200) << packs.body;
  EXPECT_TRUE(packs.json()["items"].empty());
  EXPECT_EQ(Curl("GET", "/e2e/vault/state?path=Files://paged").json().value("generation", 0), 3);
}

// The file manager's upload keeps a vault's key file: one with another
// vault id is refused and the file stays as it was; the same key file
// again is let through; a plain encrypted folder's key file is no vault's
// and cannot be made one by an upload.
TEST_F(E2EVaultTest, UploadsKeepAVaultsKeyFile) {
  ASSERT_EQ(Curl("POST", "/e2e/vault/create", CreateBody("Files://guarded")).status, 201);
  const fs::path key = files() / "guarded/.tavmo-e2e.json";
  const std::string before = ReadFile(key);
  const std::string other = nlohmann::json::parse(CreateBody("Files://other"))["marker"].dump();
  auto upload = [&](const std::string& folder, const std::string& data) {
    const fs::path in = tavmo::testproc::FreshDir("e2e_vault_upload") / ".tavmo-e2e.json";
    std::ofstream(in, std::ios::binary) << data;
    return Curl("POST", "/manager?q=upload", "",
                {"-F", "path=Files://" + folder, "-F", "file[]=@" + in.string() + ";filename=.tavmo-e2e.json"});
  };
  auto refused = upload("guarded", other);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json().value("error", ""), "VAULT_KEYFILE") << refused.body;
  EXPECT_EQ(ReadFile(key), before);
  auto same = upload("guarded", before);
  EXPECT_EQ(same.status, 200) << same.body << srv_->log();
  EXPECT_EQ(ReadFile(key), before);
  auto made = upload("safe", other);
  EXPECT_EQ(made.status, 409) << made.body;
  EXPECT_EQ(ReadFile(files() / "safe/.tavmo-e2e.json"), "{\"v\":2}");

  // WebDAV refuses the rewrite too.
  const fs::path in = tavmo::testproc::FreshDir("e2e_vault_dav") / "k.json";
  std::ofstream(in, std::ios::binary) << other;
  auto dav = tavmo::testcmd::Run({"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-u",
                                  std::string("admin:") + FmServer::kPassword, "-T", in.string(),
                                  "http://127.0.0.1:" + std::to_string(srv_->port()) +
                                      "/dav/Files/guarded/.tavmo-e2e.json"},
                                 "", 60s)
                 .out;
  EXPECT_TRUE(dav.ends_with("\n409")) << dav;
  EXPECT_NE(dav.find("VAULT_KEYFILE"), std::string::npos) << dav;
  EXPECT_EQ(ReadFile(key), before);
}

// With the switch off every vault route answers 404 VAULT_DISABLED.
TEST(E2EVaultOff, EveryRouteSaysVaultsAreOff) {
  FmServer srv("e2e_vault_off");
  srv.Start();
  std::string cookie = srv.SignIn("admin");
  const char* routes[][2] = {{"POST", "/e2e/vault/create"}, {"GET", "/e2e/vault/state?path=Files://v"},
                             {"GET", "/e2e/vault/list?kind=index&path=Files://v"}, {"GET", "/e2e/vault/prefs"},
                             {"PUT", "/e2e/vault/prefs"}, {"POST", "/e2e/vault/lock"},
                             {"POST", "/e2e/vault/lock/renew"}, {"POST", "/e2e/vault/lock/release"},
                             {"POST", "/e2e/vault/lock/break"}, {"PUT", "/e2e/vault/pack?path=Files://v"},
                             {"PUT", "/e2e/vault/index?path=Files://v"}, {"POST", "/e2e/vault/delete"}};
  for (const auto& rt : routes) {
    auto a = tavmo::testproc::Send(srv.port(), rt[0], std::string("/api/files") + rt[1],
                                   cookie + "Content-Type: application/json\r\n", "{}");
    EXPECT_EQ(a.status, 404) << rt[1] << ": " << a.body;
    EXPECT_NE(a.body.find("VAULT_DISABLED"), std::string::npos) << rt[1] << ": " << a.body;
  }
}

}  // namespace vaultapi_test
