// The file manager's write actions against the real executable: the first
// administrator signs in and makes folders, asks what it may do, renames
// (inline and queued), moves and deletes on a local storage; a read-only
// API token may ask but not write.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using tavmo::testproc::Answer;
using tavmo::testproc::Send;

constexpr const char* kMutationsPassword = "a long admin password";

class MutationsTavmo : public tavmo::testproc::Process {
 public:
  explicit MutationsTavmo(std::optional<fs::path> data = std::nullopt)
      : Process(TAVMO_BIN, tavmo::testproc::Options{{"TAVMO_ADMIN_EMAIL=root@example.test",
                                                     std::string("TAVMO_ADMIN_PASSWORD=") + kMutationsPassword,
                                                     "TAVMO_SECRET_KEY=mutations test key of thirty-two b"},
                                                    {"serve"},
                                                    "fmmut",
                                                    std::nullopt,
                                                    std::move(data)}) {}
};

// Runs sql on a catalogue; "" or the error.
std::string mutationsSQL(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return "open failed";
  sqlite3_busy_timeout(h, 5000);
  char* err = nullptr;
  std::string out;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) out = err ? err : "exec failed";
  sqlite3_free(err);
  sqlite3_close(h);
  return out;
}

Answer mutationsPost(int port, const std::string& auth, const std::string& query, const nlohmann::json& body) {
  return Send(port, "POST", "/api/files/manager?" + query, auth + "Content-Type: application/json\r\n", body.dump());
}

nlohmann::json mutationsJSON(const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

std::vector<std::string> mutationsNames(const Answer& a) {
  std::vector<std::string> out;
  auto j = mutationsJSON(a);
  if (j.is_object() && j["files"].is_array())
    for (const auto& f : j["files"]) out.push_back(f.value("basename", ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileManagerWrites, FoldersRenamesMovesAndDeletes) {
  fs::path root = tavmo::testproc::FreshDir("fmmut");
  fs::path files = root / "files";
  fs::create_directories(files / "sub");
  std::ofstream(files / "a.txt") << "a";
  std::ofstream(files / "sub" / "a.txt") << "inner";

  // The first start makes the catalogue and the administrator; the storage
  // goes in before the second start.
  fs::path data = root / "data";
  {
    MutationsTavmo first;
    ASSERT_TRUE(first.WaitReady()) << first.Log();
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.Exited(std::chrono::seconds(20)));
    fs::copy(first.data(), data, fs::copy_options::recursive);
  }
  fs::path db = data / "instance.sqlite";
  ASSERT_EQ(mutationsSQL(db, "INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('local', 'local', "
                             "'/local', '{\"path\":\"" + files.string() + "\"}')"),
            "");
  ASSERT_EQ(mutationsSQL(db, "INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', '" +
                                 tavmo::crypto::Sha256Hex("tok-read") + "', 'read' FROM users WHERE role='admin'"),
            "");

  MutationsTavmo t(data);
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  Answer login = Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                      nlohmann::json{{"email", "root@example.test"}, {"password", kMutationsPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body << t.Log();
  const std::string as = "Authorization: Bearer " + mutationsJSON(login)["token"].get<std::string>() + "\r\n";

  // The read side lists the storage (a scan may not have run yet, so only
  // the answer's shape is certain).
  Answer listing = Send(t.port(), "GET", "/api/files/manager?q=index&path=local://", as);
  ASSERT_EQ(listing.status, 200) << listing.body;
  EXPECT_EQ(mutationsJSON(listing)["adapter"], "local");

  Answer made = mutationsPost(t.port(), as, "action=newfolder", {{"path", "local://"}, {"name", " x "}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(fs::is_directory(files / "x"));
  EXPECT_NE(std::find(mutationsNames(made).begin(), mutationsNames(made).end(), "x"), mutationsNames(made).end());
  Answer slash = mutationsPost(t.port(), as, "action=newfolder", {{"path", "local://"}, {"name", "a/b"}});
  EXPECT_EQ(slash.status, 400);
  EXPECT_EQ(mutationsJSON(slash)["error"], "name_not_allowed");
  EXPECT_EQ(mutationsJSON(slash)["reason"], "separator");
  EXPECT_EQ(mutationsPost(t.port(), as, "action=newfolder", {{"path", "local://"}, {"name", "a.txt"}}).status, 409);

  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 1001; i++) many.push_back({{"path", "local://a.txt"}});
  EXPECT_EQ(mutationsPost(t.port(), as, "action=allowed", {{"items", many}}).status, 400);

  const std::string readTok = "X-Tavmo-Token: tok-read\r\n";
  Answer asks = mutationsPost(t.port(), readTok, "action=allowed",
                              {{"items", {{{"path", "local://a.txt"}}}}, {"permissions", {"files.rename"}}});
  EXPECT_EQ(asks.status, 200) << asks.body;
  Answer refused = mutationsPost(t.port(), readTok, "action=newfolder", {{"path", "local://"}, {"name", "y"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(mutationsJSON(refused)["error"], "token missing scope: write");
  EXPECT_FALSE(fs::exists(files / "y"));

  Answer queued = mutationsPost(t.port(), as, "action=rename&queued=1",
                                {{"path", "local://"}, {"item", "local://a.txt"}, {"name", "b.txt"}});
  ASSERT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(mutationsJSON(queued)["op"]["kind"], "rename");
  EXPECT_TRUE(mutationsJSON(queued)["op"]["id"].is_number());

  Answer moved = mutationsPost(t.port(), as, "action=move",
                               {{"path", "local://x"}, {"items", {{{"path", "local://sub/a.txt"}}}}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(mutationsJSON(moved)["dirname"], "local://x");
  EXPECT_EQ(mutationsNames(moved), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(fs::exists(files / "x" / "a.txt"));

  Answer gone = mutationsPost(t.port(), as, "action=delete",
                              {{"path", "local://x"}, {"items", {{{"path", "local://x/a.txt"}}}}});
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(fs::exists(files / "x" / "a.txt"));
  bool inTrash = false;
  if (fs::exists(files / ".tavmo-trash"))
    for (const auto& e : fs::recursive_directory_iterator(files / ".tavmo-trash"))
      if (e.path().filename().string().ends_with("__a.txt")) inTrash = true;
  EXPECT_TRUE(inTrash);

  // A NUL byte in an item's path is a bad request, whatever the action.
  const std::string nul("local://x/a\0b.txt", 17);
  struct NulCase {
    const char* action;
    nlohmann::json body;
  } nuls[] = {
      {"delete", {{"path", "local://x"}, {"items", {{{"path", nul}}}}}},
      {"move", {{"path", "local://sub"}, {"items", {{{"path", nul}}}}}},
      {"rename", {{"path", "local://x"}, {"item", nul}, {"name", "c.txt"}}},
  };
  for (const auto& c : nuls) {
    Answer a = mutationsPost(t.port(), as, std::string("action=") + c.action, c.body);
    EXPECT_EQ(a.status, 400) << c.action << ": " << a.body;
  }
  fs::remove_all(root);
}

}  // namespace
