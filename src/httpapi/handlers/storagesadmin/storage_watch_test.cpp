#include "httpapi/handlers/storagesadmin/storage_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tavmo::handlers::storagesadmin {
namespace {

namespace fs = std::filesystem;

TEST(WatchSetup, OnlyAPlainOriginIsWrittenIntoTheScripts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://files.example.org", "https://files.example.org"},
      {"http://10.0.0.5:8080/", "http://10.0.0.5:8080"},
      {"HTTPS://Files.Example.org", "HTTPS://Files.Example.org"},
      {"http://[::1]:8443", "http://[::1]:8443"},
      {"", "https://YOUR-SERVER"},
      {"ftp://files.example.org", "https://YOUR-SERVER"},
      {"https://a'b.test", "https://YOUR-SERVER"},
      {"https://a$(touch PWNED).test", "https://YOUR-SERVER"},
      {"https://a`id`.test", "https://YOUR-SERVER"},
      {"https://a.test\nrm -rf /", "https://YOUR-SERVER"},
      {"https://a\".test", "https://YOUR-SERVER"},
      {"https://a.test/path", "https://YOUR-SERVER"},
      {"https://user@a.test", "https://YOUR-SERVER"},
      {"https://a.test:0", "https://YOUR-SERVER"},
      {"https://a.test:99999", "https://YOUR-SERVER"},
      {"https://a.test:", "https://YOUR-SERVER"},
      {"https://[::1]x", "https://YOUR-SERVER"},
      {"https://-a.test", "https://YOUR-SERVER"},
  };
  for (const auto& c : cases) EXPECT_EQ(watchServerAddress(c.in), c.out) << c.in;
}

// Each value is quoted for its place: run the shell lines with a sudo that
// only keeps what tee receives, and read the PowerShell strings back.
TEST(WatchSetup, ScriptsKeepHostileValuesInert) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "bash is not installed";
  const std::string key = "tvw_a'b\"c$(touch PWNED)`touch PWNED2`\\";
  auto setup = watchSetupFor("https://files.example.org", 7, key);
  const char* tmp = std::getenv("TAVMO_TEST_TMP");
  fs::path dir = fs::path(tmp ? tmp : fs::temp_directory_path().string()) / ("watch_setup_" + std::to_string(::getpid()));
  for (const char* script : {"linux", "macos", "docker"}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string lines = "sudo() { if [ \"$1\" = tee ]; then cat > \"$(basename \"$2\")\"; fi; }\n";
    std::istringstream in(setup[script].get<std::string>());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("printf ") || line.starts_with("echo ")) lines += line + "\n";
    std::ofstream(dir / "run.sh") << lines;
    ASSERT_EQ(std::system(("cd '" + dir.string() + "' && bash run.sh").c_str()), 0) << script;
    EXPECT_FALSE(fs::exists(dir / "PWNED")) << script;
    EXPECT_FALSE(fs::exists(dir / "PWNED2")) << script;
    std::ifstream kf(dir / "key");
    std::string got((std::istreambuf_iterator<char>(kf)), {});
    EXPECT_EQ(got, key) << script;
    if (std::string(script) != "docker") {
      std::ifstream cf(dir / "config.json");
      auto c = nlohmann::json::parse(cf, nullptr, false);
      ASSERT_TRUE(c.is_object()) << script;
      EXPECT_EQ(c["storage"], 7);
      EXPECT_EQ(c["server"], "https://files.example.org");
    }
  }
  fs::remove_all(dir);
  // PowerShell: inside '...' a quote is written twice and nothing else is
  // special.
  std::istringstream win(setup["windows"].get<std::string>());
  int values = 0;
  for (std::string line; std::getline(win, line);) {
    auto at = line.find("-Value '");
    if (at == std::string::npos) continue;
    ASSERT_TRUE(line.ends_with("'")) << line;
    std::string inner = line.substr(at + 8, line.size() - at - 9), undone;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\'') {
        ASSERT_LT(i + 1, inner.size()) << line;
        ASSERT_EQ(inner[i + 1], '\'') << line;
        ++i;
      }
      undone += inner[i];
    }
    if (line.find("\\key\"") != std::string::npos) {
      EXPECT_EQ(undone, key);
    }
    ++values;
  }
  EXPECT_EQ(values, 2);
  // Without a key the scripts carry the placeholder; the image and the
  // docker server word are there as given.
  auto blank = watchSetupFor("http://[::1]:8080", 3, "");
  EXPECT_NE(blank["linux"].get<std::string>().find("PASTE-THE-KEY-HERE"), std::string::npos);
  EXPECT_NE(blank["docker"].get<std::string>().find("-e TAVMO_WATCH_SERVER='http://[::1]:8080' -e TAVMO_WATCH_STORAGE=3 \\"),
            std::string::npos);
  EXPECT_EQ(blank["image"], blank["docker"].get<std::string>().substr(blank["docker"].get<std::string>().rfind("  ") + 2));
}

}  // namespace
}  // namespace tavmo::handlers::storagesadmin
