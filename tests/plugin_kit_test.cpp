// The plug-in kit's contract as its test tool reads documents
// (tests/tools/pluginwire_check.cpp), and the route door of the real
// executable, whose records are the kit's, answering without an app
// registry.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/command.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavmo;

TEST(PluginKitTool, ReadsDocumentsOnStandardInput) {
  struct Case {
    std::vector<std::string> args;
    std::string in;
    int code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"text", "--locale", "pt-BR"}, R"({"pt":"a","en":"b"})", 0, "a\n"},
      {{"text", "--locale", "it"}, R"({"de":"x","fr":"y"})", 0, "x\n"},
      {{"text", "--locale", "it"}, R"({"de":1})", 1, "de: expected a string, got 1\n"},
      {{"field"}, R"({"key":"n","label":42})", 1, "field \"n\" label: expected a string or a {\"en\": …} map, got 42\n"},
      {{"field"}, R"({"label":{"en":"Name","tr":"Ad"}})", 0, R"({"key":"","type":"","label":{"en":"Name","tr":"Ad"}})" "\n"},
      {{"rtl", "fa-IR", "pa-Arab", "az-Latn"}, "", 0, "true true false\n"},
      {{"language-pack"}, R"({"ui_locales":{"tr":{"server.menu.files":"Dosyalar"}},"languages":["en","tr"]})", 0, "true\n"},
      {{"manifest"}, R"({"name":"a","colour":"red"})", 1, "unknown key \"colour\"\n"},
      {{"manifest", "--lenient"}, R"({"name":"a","colour":"red"})", 0,
       R"({"manifest_version":0,"name":"a","version":"","label":{},"permissions":[],"limits":{}})" "\n"},
      {{"surface"}, R"({"nodes":[{"type":"text","extra":1}],"size":"giant"})", 0, R"({"nodes":[{"type":"text"}]})" "\n"},
      {{"surface", "--strict"}, R"({"nodes":[{"type":"text","extra":1}]})", 1, "nodes[0]: unknown key \"extra\"\n"},
      {{"no-such-type"}, "{}", 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{PLUGINWIRE_CHECK};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testcmd::Run(argv, c.in, 60s);
    EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.out;
    if (c.code != 2) {
      EXPECT_EQ(r.out, c.out) << c.args[0];
    }
  }
}

TEST(PluginKitTool, RefusesAnOversizedSurfaceWithoutHoldingIt) {
  fs::path dir = testproc::FreshDir("plugin_kit_big");
  fs::path doc = dir / "surface.json";
  {
    std::ofstream f(doc, std::ios::binary);
    f << R"({"nodes":[],"state":{"pad":")" << std::string(2 << 20, 'a') << R"("}})";
  }
  auto r = testcmd::Run({"/usr/bin/time", "-v", PLUGINWIRE_CHECK, "surface", "--lenient"}, testproc::ReadText(doc), 60s);
  fs::remove_all(dir);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("bytes, over the limit of 1048576 bytes"), std::string::npos) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(Maximum resident set size \(kbytes\): (\d+))"))) << r.out;
  EXPECT_LT(std::stol(m[1]), 64 * 1024) << r.out;
}

// The route door's records are the kit's now. The server mounts the door
// only beside an app registry, so a fresh install, which has none, answers
// an address under a route prefix as any unknown address.
TEST(PluginKitServe, RouteAddressesWithoutRegistryAreNotFound) {
  testproc::Process p(TAVMO_BIN, {.name = "plugin_kit"});
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  for (const char* path : {"/go/anything", "/go/anything+"}) {
    auto a = testproc::Send(p.port(), "GET", path);
    EXPECT_EQ(a.status, 404) << path << "\n" << a.head;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
}

}  // namespace
