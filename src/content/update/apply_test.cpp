#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/testdir.h"
#include "content/update/apply.h"

namespace tavmo::update {
namespace {

namespace fs = std::filesystem;

class UpdateApply : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::MakeTestDir("update_apply"); }
  void TearDown() override { fs::remove_all(dir_); }
  // An archive made by tar or zip of the given files (path: bytes).
  std::string archive(const std::string& kind, const std::map<std::string, std::string>& files) {
    fs::path src = dir_ / ("src-" + std::to_string(n_++));
    std::string names;
    for (const auto& [path, bytes] : files) {
      fs::create_directories((src / path).parent_path());
      std::ofstream(src / path, std::ios::binary) << bytes;
      names += " '" + path + "'";
    }
    fs::path out = dir_ / ("a-" + std::to_string(n_++));
    std::string cmd = kind == "zip" ? "cd '" + src.string() + "' && zip -q '" + out.string() + "'" + names
                                    : "cd '" + src.string() + "' && tar czf '" + out.string() + "'" + names;
    (void)base::CommandOutput(cmd);
    return base::ReadFile(out).value_or("");
  }
  fs::path dir_;
  int n_ = 0;
};

TEST_F(UpdateApply, TakesTheExecutableOutOfItsArchive) {
  std::string tgz = archive("tgz", {{"bin/tavmo", "first"}, {"docs/tavmo", "second"}, {"README", "r"}});
  std::string zip = archive("zip", {{"dist/tavmo", "zipped"}, {"TAVMO", "other case"}});
  std::string upper = archive("zip", {{"TAVMO", "other case"}});
  if (tgz.empty() || zip.empty()) GTEST_SKIP() << "tar or zip is missing";
  struct Case {
    std::string name;
    std::string bytes;
    Asset asset;
    std::string want;  // the bytes, or the error's beginning after "!"
  };
  const std::vector<Case> cases = {
      {"tar, first in archive order", tgz, {"linux", "amd64", "https://h/t.tar.gz", "", ""}, "first"},
      {"an address with no known ending is tar", tgz, {"linux", "amd64", "https://h/download?id=7", "", ""}, "first"},
      {"zip by its ending in any case", zip, {"linux", "amd64", "https://h/t.ZIP", "", ""}, "zipped"},
      {"named binary", tgz, {"linux", "amd64", "https://h/t.tgz", "", "README"}, "r"},
      {"names compare with case", upper, {"linux", "amd64", "https://h/t.zip", "", ""},
       "!archive does not contain \"tavmo\""},
      {"windows looks for tavmo.exe", tgz, {"windows", "amd64", "https://h/t.tgz", "", ""},
       "!archive does not contain \"tavmo.exe\""},
      {"not gzip", "plain bytes", {"linux", "amd64", "https://h/t.tgz", "", ""}, "!archive is not gzip: "},
      {"not zip", tgz, {"linux", "amd64", "https://h/t.zip", "", ""}, "!archive is not a zip: "},
  };
  for (const Case& c : cases) {
    auto got = extractBinary(c.bytes, c.asset);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(1))) << c.name << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST_F(UpdateApply, SmokeTestsTheNewBuild) {
  auto script = [&](const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms(0755));
    return p.string();
  };
  struct Case {
    std::string body;
    std::string expected;
    std::string error;  // "" when it passes
  };
  const std::vector<Case> cases = {
      {"echo 'tavmo version 0.64.0 (abc)'", "v0.64.0", ""},
      {"echo 'tavmo version 0.63.0 (abc)'", "v0.64.0",
       "new binary reports \"tavmo version 0.63.0 (abc)\", expected v0.64.0 - refusing to install"},
      {"echo broken >&2; exit 3", "0.64.0", "new binary failed its smoke test (exit status 3): broken"},
  };
  int i = 0;
  for (const Case& c : cases) {
    auto st = smokeTest(base::Background(), script("s" + std::to_string(i++), c.body), c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  auto missing = smokeTest(base::Background(), (dir_ / "nothing").string(), "1.0.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("new binary failed its smoke test (")) << missing.error().message();
}

TEST(UpdateRestart, FindsTheServiceUnitOnlyUnderAServiceManager) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string cgroup;
    std::string unit;
  };
  const std::vector<Case> cases = {
      {{}, "0::/system.slice/tavmo.service\n", ""},
      {{{"INVOCATION_ID", "x"}}, "0::/system.slice/tavmo.service\n", "tavmo.service"},
      {{{"INVOCATION_ID", "x"}}, "1:name=systemd:/user.slice/files@2.service\n0::/\n", "files@2.service"},
      {{{"INVOCATION_ID", "x"}, {"TAVMO_SYSTEMD_UNIT", "mine"}}, "0::/system.slice/tavmo.service\n", "mine"},
      {{{"INVOCATION_ID", "x"}}, "0::/\n", ""},
      {{{"INVOCATION_ID", "x"}}, ".service\n", ""},
  };
  for (const Case& c : cases) {
    auto env = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(systemdUnit(env, c.cgroup), c.unit) << c.cgroup;
  }
}

}  // namespace
}  // namespace tavmo::update
