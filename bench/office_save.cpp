// A 200 MB save of a document: the test document server
// (tests/docserver_fake.py) offers the saved file and calls the save
// callback, and the server streams it into its local storage; against
// curl -o of the same saved-file address into the same folder, in one
// run. The server's resident size is sampled meanwhile. Goals: at most
// 1.5x curl's time, resident size growing by at most 64 MiB.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_session.h"
#include "bench_net.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "office_bench.h"
#include "result_line.h"
#include "../tests/support/tavmo_proc.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSaveBenchPassword = "office save bench password";
constexpr const char* kSaveBenchSecret = "bench-office-save-secret";
constexpr int64_t kSaveSize = int64_t{200} << 20;

std::string saveScript() { return (benchnet::SourceDir() / "scripts" / "docserver-fake-private.sh").string(); }

std::string saveSlurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/office-save-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl, root = dir / "files", data = dir / "data", ds = dir / "ds";
  fs::create_directories(root);
  fs::create_directories(ds);
  const std::string start = std::string("JWT=on JWT_SECRET=") + kSaveBenchSecret + " CALLBACK_TIMEOUT=300 " +
                            saveScript() + " start " + ds.string() + " >/dev/null 2>&1";
  if (std::system(start.c_str()) != 0 || !fs::exists(ds / "port")) {
    std::fprintf(stderr, "the test document server did not start: %s\n", saveSlurp(ds / "skip").c_str());
    fs::remove_all(dir);
    return 1;
  }
  const int dsPort = std::atoi(saveSlurp(ds / "port").c_str());
  const std::string dsBase = "http://127.0.0.1:" + std::to_string(dsPort);
  // Stopped on every way out, before the folder holding its pid goes.
  struct StopFake {
    fs::path ds, dir;
    ~StopFake() {
      std::system((saveScript() + " stop " + ds.string() + " >/dev/null 2>&1").c_str());
      fs::remove_all(dir);
    }
  } stopFake{ds, dir};

  // The saved file: a zip signature, then random bytes.
  const fs::path saved = dir / "saved.docx";
  tavmo::bench::WriteRandomDocument(saved, kSaveSize, 11, std::string_view("PK\x03\x04", 4));
  std::ofstream(root / "report.docx", std::ios::binary) << "PK\x03\x04 the first version";

  tavmo::testproc::Options o;
  o.name = "office_save_bench";
  o.data_dir = data;
  o.env = {"TAVMO_ADMIN_EMAIL=owner@save.test", std::string("TAVMO_ADMIN_PASSWORD=") + kSaveBenchPassword,
           "TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_NAME=s",
           "TAVMO_DEFAULT_STORAGE_PATH=" + root.string(), "TAVMO_ONLYOFFICE_URL=" + dsBase,
           std::string("TAVMO_ONLYOFFICE_JWT=") + kSaveBenchSecret};
  tavmo::testproc::Process t(tavmo::bench::Executable().string(), o);
  if (!t.WaitReady()) {
    std::fprintf(stderr, "tavmo did not start:\n%s\n", t.Log().c_str());
    return 1;
  }
  std::string refusal;
  const std::string cookie = benchsession::AdminCookie(t.port(), "owner@save.test", kSaveBenchPassword, &refusal);
  if (cookie.empty()) {
    std::fprintf(stderr, "sign-in answered %s\n", refusal.c_str());
    return 1;
  }
  (void)tavmo::testproc::Send(t.port(), "GET", "/api/files/manager?q=index&adapter=s&path=s://", cookie);

  // One save through the document server: the stub editor's closing save
  // of the 200 MB file under a configuration made before (so the session's
  // base is the file as it is now); the answer comes once the callback was
  // answered.
  bool savedOK = false;
  auto cj = tavmo::bench::OfficeConfig(t.port(), cookie, "s://report.docx");
  if (!cj.is_object()) return 1;
  auto ours = [&] {
    nlohmann::json body{{"token", cj["config"]["token"]}, {"config", cj["config"]}, {"close", true},
                        {"dirty", true},  {"file", saved.string()},       {"text", ""}};
    auto a = tavmo::testproc::SendAsWithin(600, dsPort, "127.0.0.1", "POST", "/fake/save",
                                           "Content-Type: application/json\r\n", body.dump());
    auto aj = nlohmann::json::parse(a.body, nullptr, false);
    savedOK = aj.is_object() && aj["callback"] == nlohmann::json{{"error", 0}};
    if (!savedOK) std::fprintf(stderr, "the save answered %s\n", a.body.c_str());
  };
  // The same saved-file address, fetched by curl into the same folder.
  std::string savedURL;
  auto ref = [&] {
    benchnet::Run("curl -s -o '" + (root / "curl.docx").string() + "' '" + savedURL + "'");
  };

  std::this_thread::sleep_for(std::chrono::seconds(1));
  tavmo::bench::ResidentPeak resident(t);
  double mine = tavmo::bench::BestSeconds(1, ours);
  resident.Stop();
  // The fake keeps the last save's address in its log.
  for (const auto& line : [&] {
         std::vector<std::string> out;
         std::ifstream in(ds / "log");
         for (std::string l; std::getline(in, l);) out.push_back(l);
         return out;
       }()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == "GET" && j.value("path", "").starts_with("/cache/files/"))
      savedURL = dsBase + j["path"].get<std::string>();
  }
  double theirs = tavmo::bench::BestSeconds(1, ref);
  const bool same = fs::exists(root / "curl.docx") && fs::file_size(root / "report.docx") == fs::file_size(saved) &&
                    fs::file_size(root / "curl.docx") == fs::file_size(saved);
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  const double growthMiB = resident.GrowthMiB();
  std::printf("office_save: a 200 MB save through the callback %.3f s, curl -o of the same address %.3f s: %.2fx; "
              "resident size %.1f MiB idle, +%.1f MiB at the peak; sizes %s; load average %.2f\n",
              mine, theirs, mine / theirs, resident.IdleKiB() / 1024.0, growthMiB, same ? "equal" : "DIFFER", load[0]);
  tavmo::bench::ResultLine("office save, 200 MB vs curl -o (time)", savedOK && same ? mine / theirs : 0, "<= 1.5x",
                           1.5, true);
  tavmo::bench::ResultLine("office save, resident growth (MiB, goal as x of 64)", growthMiB / 64.0, "<= 1x", 1.0, true);
  t.Signal(SIGTERM);
  (void)t.Exited(std::chrono::seconds(20));
  return 0;
}
