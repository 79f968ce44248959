// The per-path grants listing of a storage holding 5,000 grants against the
// sqlite3 program selecting the same grants by storage from the same
// catalogue, side by side in one run of the real executable: the first
// administrator signs in, a storage with access control on and 5,000 user
// grants (two above the listed folder, the rest on other paths) go into the
// catalogue, then GET /api/files/permissions?path=Team://docs/sub and
// "sqlite3 instance.sqlite 'SELECT ... WHERE storage_id = N'" run in turn.
// Prints the median time of each and their ratio. Goals: ratio at most 5,
// median of the listing under 100 ms.
//
// The executable is TAVMO_BIN, else build/src/cmd/tavmo/tavmo;
// TAVMO_BENCH_ROUNDS sets the requests per side (default 40). Needs sqlite3.
//
// bench-deps: nlohmann_json::nlohmann_json

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../tests/support/tavmo_proc.h"
#include "admin_session.h"
#include "bench_net.h"
#include "best_time.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main() {
  if (benchnet::Run("command -v sqlite3").empty()) {
    std::printf("sqlite3 not available: skipped\n");
    return 0;
  }
  int rounds = 40;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(5, std::atoi(r));
  std::filesystem::path data = std::filesystem::temp_directory_path() / ("grants-bench-" + std::to_string(getpid()));
  std::filesystem::path team = data.string() + "-team";
  std::filesystem::create_directories(team / "docs");
  tavmo::testproc::Process proc(benchsession::SourceFolderExecutable(),
                                benchsession::AdminServeOptions("grants-bench", {}, data));
  std::string cookie = benchsession::ReadyAdminCookie(proc);
  if (cookie.empty()) return 1;
  int port = proc.port();
  std::string db = (data / "instance.sqlite").string();
  std::string setup =
      "INSERT INTO storages (name, driver, mount_path, config_json, sync_mode, rbac_enabled, uid) VALUES ('Team', "
      "'local', '/Team', '{\"path\":\"" + team.string() + "\"}', 'lazy', 1, 'uid-Team');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO file_grants (storage_id, path_prefix, is_dir, user_id, level, created_by) "
      "SELECT (SELECT id FROM storages WHERE name = 'Team'), CASE i WHEN 1 THEN 'docs' WHEN 2 THEN '' ELSE 'area' || (i % 97) || "
      "'/f' || i END, 1, (SELECT id FROM users ORDER BY id LIMIT 1), 'editor', NULL FROM n;";
  std::string out = benchnet::Run("sqlite3 " + db + " \"" + [&] {
    std::string s;
    for (char c : setup) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') s += '\\';
      s += c;
    }
    return s;
  }() + "\" 2>&1");
  std::string count = benchnet::Run("sqlite3 " + db + " 'SELECT count(*) FROM file_grants'");
  if (count.find("5000") == std::string::npos) {
    std::printf("the grants did not go in (%s): %s\n", count.c_str(), out.c_str());
    return 1;
  }
  std::string id = benchnet::Run("sqlite3 " + db + " \"SELECT id FROM storages WHERE name = 'Team'\"");
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();

  std::vector<double> api, ref;
  size_t listed = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto a = tavmo::testproc::Send(port, "GET", "/api/files/permissions?path=Team://docs/sub", cookie);
    api.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (a.status != 200) {
      std::printf("the listing answered %d: %s\n", a.status, a.body.c_str());
      return 1;
    }
    listed = nlohmann::json::parse(a.body, nullptr, false)["inherited"].size();
    t0 = Clock::now();
    (void)benchnet::Run("sqlite3 " + db +
                    " 'SELECT id, storage_id, path_prefix, is_dir, user_id, level, created_by, created_at FROM "
                    "file_grants WHERE storage_id = " + id + "' > /dev/null");
    ref.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  double a = tavmo::bench::Median(api), r = tavmo::bench::Median(ref);
  std::printf("5000 grants, %zu above the folder: GET /api/files/permissions p50 %.2f ms; sqlite3 select p50 %.2f ms; "
              "ratio %.2f (goals: ratio <= 5, p50 < 100 ms)\n",
              listed, a, r, a / r);
  std::filesystem::remove_all(team);
  std::filesystem::remove_all(data);
  return 0;
}
