// test-peer: releasefeed
// `tavmo self-update` as an operator runs it, on a copy of the built
// executable in a folder of its own, against the project's release feed:
// the check, an installation with its backup, snapshot and state, every
// refusal (checksum, smoke test, signature, pre-upgrade step, package and
// container installs, major releases, pinned versions) leaving the
// executable as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/update/install.h"
#include "support/cli_run.h"
#include "support/release_feed.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using testproc::ReleaseFeed;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string digest(const fs::path& p) {
  std::string line = sh("sha256sum '" + p.string() + "'");
  return line.substr(0, line.find(' '));
}

class SelfUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    feed_ = new ReleaseFeed("self_update");
    if (!feed_->skip().empty()) return;
    key_ = new std::string(feed_->NewKey("release"));
    (void)feed_->NewKey("other");
    const fs::path src = fs::path(__FILE__).parent_path() / "support" / "fake-release.sh";
    const fs::path pack = feed_->dir() / "pack";
    for (const char* v : {"0.2.0", "0.1.9", "1.0.0"}) {
      fs::path d = pack / v / ("tavmo-" + std::string(v));
      fs::create_directories(d);
      sh("sed 's/^version=.*/version=" + std::string(v) + "/' '" + src.string() + "' > '" + (d / "tavmo").string() +
         "' && chmod 755 '" + (d / "tavmo").string() + "'");
      // The executable sits in a folder of the archive: only its base name counts.
      sh("cd '" + (pack / v).string() + "' && tar czf '" + (feed_->dir() / "www" / ("tavmo-" + std::string(v) + ".tar.gz")).string() +
         "' tavmo-" + v + " && zip -qr '" + (feed_->dir() / "www" / ("tavmo-" + std::string(v) + ".zip")).string() +
         "' tavmo-" + v);
    }
    publishAll();
  }
  static void TearDownTestSuite() {
    delete feed_;
    delete key_;
  }

  static std::string sum(const std::string& archive) { return digest(feed_->dir() / "www" / archive); }
  static nlohmann::json asset(const std::string& archive, const std::string& sha = "") {
    return {{"os", std::string(update::BuildOS())},
            {"arch", std::string(update::BuildArch())},
            {"url", feed_->base() + "/" + archive},
            {"sha256", sha.empty() ? sum(archive) : sha}};
  }
  static nlohmann::json release(const std::string& v, const nlohmann::json& assets, nlohmann::json more = {}) {
    nlohmann::json r = {{"version", v}, {"date", "2026-12-01"}, {"auto_ok", false}, {"migrations", false},
                        {"assets", assets}};
    if (more.is_object()) r.update(more);
    return r;
  }
  static void publishAll() {
    const nlohmann::json fix = release("0.1.1", nlohmann::json::array(),
                                       {{"auto_ok", true}, {"severity", "Security"}, {"notes", "a fix"}});
    auto feedOf = [&](const nlohmann::json& latest) { return nlohmann::json{{"channel", "stable"}, {"releases", {fix, latest}}}; };
    feed_->Publish(feedOf(release("0.2.0", nlohmann::json::array({asset("tavmo-0.2.0.tar.gz")}), {{"migrations", true}, {"notes", "new things"},
                                                                             {"image", ""}})),
                   "release", "stable.json");
    // The asset's address ends in .ZIP: read as zip whatever the case.
    feed_->Put("tavmo-0.2.0.ZIP", testproc::ReadText(feed_->dir() / "www" / "tavmo-0.2.0.zip"));
    feed_->Publish(feedOf(release("0.2.0", nlohmann::json::array({asset("tavmo-0.2.0.ZIP")}))), "release", "zip.json");
    feed_->Publish(feedOf(release("0.2.0", nlohmann::json::array({asset("tavmo-0.2.0.tar.gz", std::string(64, 'a'))}))), "release",
                   "badsum.json");
    feed_->Publish(feedOf(release("0.2.0", nlohmann::json::array({asset("tavmo-0.1.9.tar.gz")}))), "release", "old.json");
    feed_->Publish(feedOf(release("0.2.0", nlohmann::json::array({asset("tavmo-0.2.0.tar.gz")}))), "other", "forged.json");
    feed_->Publish(feedOf(release("1.0.0", nlohmann::json::array({asset("tavmo-1.0.0.tar.gz")}), {{"notes_url", "https://example.org/1.0"}})),
                   "release", "major.json");
    feed_->Publish({{"releases", {release("0.1.0", nlohmann::json::array({asset("tavmo-0.2.0.tar.gz")}))}}}, "release", "current.json");
  }

  void SetUp() override {
    if (!feed_->skip().empty()) GTEST_SKIP() << feed_->skip();
    ASSERT_FALSE(key_->empty()) << "openssl made no ed25519 key";
    x_ = testproc::FreshDir("self_update_x");
    fs::copy_file(TAVMO_BIN, x_ / "tavmo");
    original_ = digest(x_ / "tavmo");
    use("stable.json");
  }
  void TearDown() override { fs::remove_all(x_); }

  // The configuration file naming the feed's manifest.
  void use(const std::string& manifest) const {
    std::ofstream(x_ / "config.yaml", std::ios::trunc)
        << "data_dir: " << (x_ / "data").string() << "\nupdate:\n  manifest_url: " << feed_->base() << "/" << manifest
        << "\n  public_key: " << *key_ << "\n";
  }
  testcli::Result run(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    std::vector<std::string> e = {"HOME=" + x_.string(), "PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + feed_->ca(),
                                  "TAVMO_CONFIG=" + (x_ / "config.yaml").string(), "TAVMO_LOG_LEVEL=warn"};
    bool mode = false;
    for (const auto& v : env) mode = mode || v.starts_with("TAVMO_INSTALL_MODE=");
    // This machine runs in a container (/.dockerenv): a plain binary is
    // said so, as an operator of such a machine would.
    if (!mode) e.push_back("TAVMO_INSTALL_MODE=binary");
    e.insert(e.end(), env.begin(), env.end());
    args.insert(args.begin(), "self-update");
    return testcli::Run((x_ / "tavmo").string(), args, e);
  }
  nlohmann::json state() const {
    auto j = nlohmann::json::parse(testproc::ReadText(x_ / "data" / "update-state.json"), nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(x_)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(".tavmo-update-")) out.push_back(n);
    }
    return out;
  }
  std::vector<fs::path> snapshots() const {
    std::vector<fs::path> out;
    if (!fs::exists(x_ / "data")) return out;
    for (const auto& e : fs::directory_iterator(x_ / "data")) {
      if (e.path().filename().string().starts_with("instance.sqlite.pre-")) out.push_back(e.path());
    }
    return out;
  }
  void makeCatalogue() const {
    fs::create_directories(x_ / "data");
    sh("sqlite3 '" + (x_ / "data" / "instance.sqlite").string() +
       "' \"create table t(a); insert into t values ('kept');\"");
  }

  static inline ReleaseFeed* feed_ = nullptr;
  static inline std::string* key_ = nullptr;
  fs::path x_;
  std::string original_;
};

TEST_F(SelfUpdate, ChecksWithoutChangingAnything) {
  auto r = run({"--check"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "current: 0.1.0\n"
            "latest:  0.2.0  (2026-12-01)\n"
            "install: binary\n"
            "verdict: confirm - policy is manual - updates are announced, not applied\n"
            "  · 0.1.1  [security] - a fix\n"
            "  · 0.2.0  [schema change] - new things\n");
  EXPECT_EQ(digest(x_ / "tavmo"), original_);
  EXPECT_EQ(state().value("latest_seen", ""), "0.2.0");

  auto brew = run({"--check"}, {"TAVMO_INSTALL_MODE=brew"});
  ASSERT_EQ(brew.code, 0) << brew.err;
  EXPECT_NE(brew.out.find("install: package (Homebrew: brew upgrade --cask tavmo)\n"), std::string::npos) << brew.out;
  EXPECT_NE(brew.out.find("upgrade: brew upgrade --cask tavmo\n"), std::string::npos) << brew.out;

  use("current.json");
  auto same = run({});
  ASSERT_EQ(same.code, 0) << same.err;
  EXPECT_NE(same.out.find("verdict: none - up to date\n"), std::string::npos) << same.out;
  EXPECT_NE(same.out.find("nothing to do - already up to date\n"), std::string::npos) << same.out;

  auto help = run({"--help"});
  ASSERT_EQ(help.code, 0) << help.err;
  EXPECT_NE(help.out.find("--to"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("or --check to look without changing anything."), std::string::npos) << help.out;
}

TEST_F(SelfUpdate, InstallsKeepingABackupASnapshotAndTheState) {
  makeCatalogue();
  auto r = run({});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\ninstalling 0.2.0 …\ninstalled 0.2.0\nrestart tavmo to activate it (no supervisor was detected)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(sh("'" + (x_ / "tavmo").string() + "' --version"), "tavmo version 0.2.0 (test)");
  EXPECT_EQ(digest(x_ / "tavmo.bak-0.1.0"), original_);
  EXPECT_EQ(fs::status(x_ / "tavmo").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(leftovers().empty());
  auto s = state();
  EXPECT_EQ(s.value("last_applied", ""), "0.2.0");
  EXPECT_FALSE(s.value("last_applied_at", "0001").starts_with("0001")) << s.dump();
  EXPECT_FALSE(s.contains("last_apply_error"));
  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_TRUE(std::regex_match(snaps[0].filename().string(), std::regex(R"(instance\.sqlite\.pre-0\.2\.0-\d{8}T\d{6}Z)")))
      << snaps[0];
  EXPECT_EQ(sh("sqlite3 '" + snaps[0].string() + "' 'pragma integrity_check'"), "ok");
  EXPECT_EQ(sh("sqlite3 '" + snaps[0].string() + "' 'select a from t'"), "kept");
}

TEST_F(SelfUpdate, InstallsFromAZip) {
  use("zip.json");
  auto r = run({});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(sh("'" + (x_ / "tavmo").string() + "' --version"), "tavmo version 0.2.0 (test)");
  EXPECT_TRUE(snapshots().empty());  // no catalogue yet: nothing to keep
}

TEST_F(SelfUpdate, RefusalsLeaveTheExecutableAsItWas) {
  struct Case {
    std::string name;
    std::string manifest;
    std::vector<std::string> args, env;
    std::string error;          // the last line on standard error
    bool recorded;              // last_apply_error set
    std::string also_on_stderr;  // "" for nothing more
  };
  const std::string base = feed_->base();
  const std::vector<Case> cases = {
      {"checksum", "badsum.json", {}, {}, "tavmo: checksum mismatch for " + base + "/tavmo-0.2.0.tar.gz: manifest says " +
       std::string(64, 'a') + ", download is " + sum("tavmo-0.2.0.tar.gz"), true, ""},
      {"smoke test", "old.json", {}, {},
       "tavmo: new binary reports \"tavmo version 0.1.9 (test)\", expected 0.2.0 - refusing to install", true, ""},
      {"signature", "forged.json", {}, {},
       "tavmo: cannot reach the update server: update manifest: signature does not verify", false, ""},
      {"pre-upgrade step", "stable.json", {}, {"TAVMO_UPDATE_PRE_COMMAND=echo dumping password=hunter2; exit 1"},
       "tavmo: pre-upgrade step failed, nothing was changed: TAVMO_UPDATE_PRE_COMMAND failed (upgrade aborted): exit "
       "status 1: dumping password=xxxxx",
       true, ""},
      {"container", "stable.json", {"--to", "v0.2.0"}, {"TAVMO_INSTALL_MODE=docker"},
       "tavmo: cannot self-update in a container", false,
       "\nthis install cannot upgrade itself (container image is immutable); upgrade the image instead\n\nUpgrade the "
       "image instead:\n  # docker-compose.yml: image: docker.io/tavmo/tavmo:v0.2.0\n  docker compose pull tavmo\n"
       "  docker compose up -d\n"},
      {"distribution package", "stable.json", {}, {"TAVMO_INSTALL_MODE=package"},
       "tavmo: this tavmo was installed by a package manager, which owns its binary - upgrade it with that package "
       "manager",
       false, ""},
      {"homebrew", "stable.json", {}, {"TAVMO_INSTALL_MODE=homebrew"},
       "tavmo: this tavmo was installed with Homebrew, which owns its binary - upgrade it with: brew upgrade --cask tavmo",
       false, ""},
      {"major release", "major.json", {}, {},
       "tavmo: major release - read the upgrade notes first - rerun with --to 1.0.0 once you have read the notes "
       "(https://example.org/1.0)",
       false, ""},
      {"pinned version not listed", "stable.json", {"--to", "9.9.9"}, {},
       "tavmo: version v9.9.9 is not in the release manifest", false, ""},
      {"pinned text no version", "stable.json", {"--to", "soon"}, {}, "tavmo: --to \"soon\" is not a version", false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(x_ / "data");
    makeCatalogue();
    use(c.manifest);
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    std::string err = r.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    EXPECT_EQ(err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1), c.error) << r.err;
    if (!c.also_on_stderr.empty()) {
      EXPECT_TRUE(r.err.starts_with(c.also_on_stderr)) << r.err;
    }
    EXPECT_EQ(digest(x_ / "tavmo"), original_);
    EXPECT_FALSE(fs::exists(x_ / "tavmo.bak-0.1.0"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(snapshots().empty());
    EXPECT_EQ(state().contains("last_apply_error"), c.recorded) << state().dump();
    if (c.recorded) {
      // The recorded failure is the one the command printed (the step's
      // own, for the pre-upgrade step).
      std::string recorded = state().value("last_apply_error", "");
      EXPECT_FALSE(recorded.empty());
      EXPECT_NE(c.error.find(recorded), std::string::npos) << recorded;
    }
  }
}

TEST_F(SelfUpdate, ForceAndPinnedVersionsInstallWhatThePolicyOnlyAnnounces) {
  use("major.json");
  auto forced = run({"--force"});
  ASSERT_EQ(forced.code, 0) << forced.out << forced.err;
  EXPECT_EQ(sh("'" + (x_ / "tavmo").string() + "' --version"), "tavmo version 1.0.0 (test)");

  fs::copy_file(TAVMO_BIN, x_ / "tavmo", fs::copy_options::overwrite_existing);
  use("stable.json");
  auto pinned = run({"--to", "v0.2.0"});
  ASSERT_EQ(pinned.code, 0) << pinned.out << pinned.err;
  EXPECT_NE(pinned.out.find("installed 0.2.0\n"), std::string::npos) << pinned.out;
}

}  // namespace
}  // namespace tavmo
