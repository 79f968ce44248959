// Adding 1,000 accounts to one group in one POST /api/admin/groups/{id}/members
// (the checks, the membership writes, the members' levels brought in step
// and the group answer with its 1,000 members) against inserting the same
// 1,000 membership rows with the sqlite3 program in one transaction, rounds
// alternating, the memberships emptied between rounds. Goal: at most 5
// times the reference and under 2 s.
//
// TAVMO_BIN, else the build's. Needs sqlite3.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/support/tavmo_proc.h"
#include "bench_net.h"
#include "best_time.h"
#include "big_file.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kGroupBenchPassword = "group-bench-password-1";
constexpr int kAccounts = 1000;
constexpr int kRounds = 3;

std::string groupQuote(const std::string& s) { return "'" + s + "'"; }

std::string groupField(const std::string& body, const std::string& key) {
  std::string k = "\"" + key + "\":";
  size_t at = body.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  if (at < body.size() && body[at] == '"') return body.substr(at + 1, body.find('"', at + 1) - at - 1);
  return body.substr(at, body.find_first_of(",}", at) - at);
}

}  // namespace

int main() {
  std::string bin;
  if (const char* v = std::getenv("TAVMO_BIN")) bin = v;
  if (bin.empty()) bin = (fs::read_symlink("/proc/self/exe").parent_path() / "../src/cmd/tavmo/tavmo").lexically_normal();
  if (!benchnet::Have("sqlite3")) {
    std::fprintf(stderr, "bench: sqlite3 is not installed\n");
    return 1;
  }
  tavmo::bench::TempDir tmp("group-members");
  if (tmp.path.empty()) return 1;
  fs::path data = tmp.path / "data";
  fs::create_directories(data);
  const std::string db = groupQuote((data / "instance.sqlite").string());
  auto sqlFile = [&](const std::string& name, const std::string& text) {
    fs::path p = tmp.path / name;
    std::ofstream(p) << text;
    return benchnet::Run("sqlite3 " + db + " < " + groupQuote(p.string()) + " 2>&1");
  };

  tavmo::testproc::Options o;
  o.env = {"TAVMO_ADMIN_EMAIL=owner@group.test", std::string("TAVMO_ADMIN_PASSWORD=") + kGroupBenchPassword,
           "TAVMO_LOG_LEVEL=error"};
  o.name = "group-members-bench";
  o.data_dir = data;
  {
    tavmo::testproc::Process first(bin, o);
    if (!first.WaitReady()) {
      std::fprintf(stderr, "tavmo did not start:\n%s\n", first.Log().c_str());
      return 1;
    }
  }
  std::string seed = "BEGIN;\n";
  for (int i = 0; i < kAccounts; ++i) {
    seed += "INSERT INTO users (email, username, password_hash, role, provider_id, enabled) SELECT 'm" +
            std::to_string(i) + "@group.test', 'm" + std::to_string(i) +
            "', '', 'user', provider_id, 1 FROM users WHERE email = 'owner@group.test';\n";
  }
  seed += "INSERT INTO user_groups (name) VALUES ('api'), ('reference');\nCOMMIT;\n";
  if (std::string out = sqlFile("seed.sql", seed); !out.empty()) {
    std::fprintf(stderr, "seed: %s\n", out.c_str());
    return 1;
  }
  std::string ids = benchnet::Run("sqlite3 " + db +
                                  " \"SELECT group_concat(id) FROM users WHERE email LIKE 'm%@group.test'\"");
  ids.erase(std::remove(ids.begin(), ids.end(), '\n'), ids.end());
  std::string apiGroup = benchnet::Run("sqlite3 " + db + " \"SELECT id FROM user_groups WHERE name = 'api'\"");
  std::string refGroup = benchnet::Run("sqlite3 " + db + " \"SELECT id FROM user_groups WHERE name = 'reference'\"");
  apiGroup.erase(apiGroup.find_last_not_of('\n') + 1);
  refGroup.erase(refGroup.find_last_not_of('\n') + 1);
  std::string inserts = "BEGIN;\n";
  for (size_t at = 0; at < ids.size();) {
    size_t end = ids.find(',', at);
    if (end == std::string::npos) end = ids.size();
    inserts += "INSERT INTO user_group_members (group_id, user_id, source) VALUES (" + refGroup + ", " +
               ids.substr(at, end - at) + ", 'manual');\n";
    at = end + 1;
  }
  inserts += "COMMIT;\n";
  fs::path insertFile = tmp.path / "insert.sql";
  std::ofstream(insertFile) << inserts;

  tavmo::testproc::Process t(bin, o);
  if (!t.WaitReady()) {
    std::fprintf(stderr, "tavmo did not start again:\n%s\n", t.Log().c_str());
    return 1;
  }
  auto login = tavmo::testproc::Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                     std::string("{\"email\":\"owner@group.test\",\"password\":\"") +
                                         kGroupBenchPassword + "\"}");
  std::string cookie = "Cookie: tavmo_session=" + groupField(login.body, "token") + "\r\n";
  const std::string body = "{\"user_ids\":[" + ids + "]}";
  auto empty = [&] { (void)sqlFile("empty.sql", "DELETE FROM user_group_members;\n"); };

  double ours = 1e100, ref = 1e100;
  for (int r = 0; r < kRounds; ++r) {
    empty();
    ours = std::min(ours, tavmo::bench::BestSeconds(1, [&] {
      auto a = tavmo::testproc::Send(t.port(), "POST", "/api/admin/groups/" + apiGroup + "/members",
                                     cookie + "Content-Type: application/json\r\n", body);
      if (a.status != 200) {
        std::fprintf(stderr, "add answered %d %s\n", a.status, a.body.substr(0, 300).c_str());
        std::exit(1);
      }
    }));
    empty();
    ref = std::min(ref, tavmo::bench::BestSeconds(1, [&] {
      benchnet::Run("sqlite3 " + db + " < " + groupQuote(insertFile.string()));
    }));
  }
  std::string added = benchnet::Run("sqlite3 " + db + " \"SELECT count(*) FROM user_group_members\"");
  std::printf("%d accounts into one group: POST %.3f s, sqlite3 transaction %.3f s, ratio %.2f (goal <= 5 and < 2 s)\n",
              kAccounts, ours, ref, ours / ref);
  std::printf("rows after the last reference round: %s", added.c_str());
  return ours / ref <= 5 && ours < 2 ? 0 : 2;
}
