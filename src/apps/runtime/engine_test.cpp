// The office engine archive's rules over archives made by python's zipfile
// from stand-in members (the WebAssembly magic and a few bytes).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apps/runtime/registry.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;

// The members the engine needs; a case adds or changes some with python
// statements over z (a ZipFile) and ok (those members).
std::string makeZip(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path script = dir / (name + ".py");
  const fs::path out = dir / (name + ".zip");
  std::ofstream(script) << "import zipfile, sys\n"
                           "W = b'\\0asm\\1\\0\\0\\0'\n"
                           "ok = {'x2t-server.wasm': W, 'layout-host.wasm': W, 'layout/worker.js': b'x'}\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           "    def add(n, data, method=zipfile.ZIP_DEFLATED, attr=None):\n"
                           "        i = zipfile.ZipInfo(n)\n"
                           "        i.compress_type = method\n"
                           "        if attr is not None: i.external_attr = attr << 16\n"
                           "        z.writestr(i, data)\n"
                        << body
                        << "\n    for n, d in ok.items(): add(n, d)\n";
  base::CommandOutput("python3 '" + script.string() + "' '" + out.string() + "'");
  return base::ReadFile(out).value_or("");
}

TEST(EngineZip, EveryRuleOfTheArchiveIsHeld) {
  const fs::path dir = base::MakeTestDir("enginezip");
  struct Case {
    std::string name, body, want;  // want: "" for accepted
  };
  const std::vector<Case> cases = {
      {"ok", "    add('fonts/', b'')\n    add('README', b'hi', zipfile.ZIP_STORED)", ""},
      {"upper", "    ok['X2T-Server.wasm'] = ok.pop('x2t-server.wasm')", ""},
      {"both_cases", "    add('X2T-SERVER.WASM', W)",
       "the office engine holds x2t-server.wasm twice (names that differ only in case are one file on some systems)"},
      {"link", "    add('lib', b'x2t-server.wasm', attr=0o120777)", "the office engine holds a link (lib)"},
      {"not_wasm", "    ok['layout-host.wasm'] = b'MZ\\x90\\x00 not wasm'",
       "the office engine's layout-host.wasm is not WebAssembly"},
      {"short_wasm", "    add('tiny.wasm', b'\\0a')", "the office engine's tiny.wasm is not WebAssembly"},
      {"bzip2", "    add('big.txt', b'a' * 100, zipfile.ZIP_BZIP2)",
       "the office engine's big.txt is compressed with method 12; use stored or deflate"},
      {"too_big", "    add('zeros.bin', bytes(160 * 1024 * 1024 + 1))", "the office engine's zeros.bin is over 160 MiB"},
      {"at_limit", "    add('zeros.bin', bytes(160 * 1024 * 1024))", ""},
      {"dotdot", "    add('../escape.js', b'x')",
       "the office engine holds \"../escape.js\": a name must be a relative path with forward slashes"},
      {"no_worker", "    ok.pop('layout/worker.js')", "the office engine has no layout/worker.js"},
      {"fifo", "    add('pipe', b'', attr=0o010644)", "the office engine holds pipe, which is not a file"},
  };
  for (const Case& c : cases) {
    const std::string zip = makeZip(dir, c.name, c.body);
    ASSERT_FALSE(zip.empty()) << c.name;
    auto st = CheckEngineZip(zip);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
  auto notZip = CheckEngineZip("not a zip at all");
  ASSERT_FALSE(notZip);
  EXPECT_TRUE(notZip.error().message().starts_with("the office engine is not a zip: ")) << notZip.error().message();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The engine archive of an install from a repository or an address, over a
// downloader that records what it was asked and answers as told.
TEST(EngineFetch, TheArchiveIsDownloadedFromItsResolvedAddressAndFailuresAreFetchRefusals) {
  struct Asked {
    std::string url;
    int64_t limit = 0;
  };
  struct Case {
    std::string name;
    std::optional<std::string> url;  // engines.office.url; none: no engines block
    bool review = false;
    base::Result<std::string> answer;
    // Expected: "" for a reader over body, else the refusal.
    std::string code, reason, message;
    int status = 0;
  };
  auto failed = [](FetchError f, std::string msg) {
    return base::Result<std::string>(base::Fail(base::Error(std::move(msg)).WithPayload(f)));
  };
  const std::string body = "PK\3\4 the archive's bytes";
  const std::vector<Case> cases = {
      {"no engine", std::nullopt, false, body, "", "", ""},
      {"review", "engine.zip", true, body, "", "", ""},
      {"blank address", "  \t", false, body, "manifest_invalid", "",
       "the manifest has no engines.office.url; an install from a repository or an address needs the office engine's "
       "address"},
      {"blank address of a review", " ", true, body, "manifest_invalid", "",
       "the manifest has no engines.office.url; an install from a repository or an address needs the office engine's "
       "address"},
      {"downloaded", " engine.zip ", false, body, "", "", ""},
      {"not found", "engine.zip", false, failed({"http_status", 404}, "http 404 from cdn.example.org"), "fetch_failed",
       "module_not_found", "office engine: http 404 from cdn.example.org", 404},
      {"server error", "engine.zip", false, failed({"http_status", 502}, "http 502 from cdn.example.org"),
       "fetch_failed", "http_status", "office engine: http 502 from cdn.example.org", 502},
      {"too large", "engine.zip", false, failed({"too_large", 0}, "response exceeds 268435456 bytes"), "fetch_failed",
       "too_large", "office engine: response exceeds 268435456 bytes"},
      {"refused address", "engine.zip", false,
       failed({"bad_url", 0}, "plain http is only accepted for loopback addresses"), "fetch_failed", "bad_url",
       "office engine: plain http is only accepted for loopback addresses"},
      {"plain error", "engine.zip", false, base::Result<std::string>(base::Fail(base::Error("connection reset"))),
       "fetch_failed", "unreachable", "office engine: connection reset"},
  };
  for (const Case& c : cases) {
    appmanifest::Manifest m;
    if (c.url) {
      m.Engines.emplace().Office.emplace();
      m.Engines->Office->URL = *c.url;
      m.Engines->Office->SHA256 = std::string(64, 'a');
    }
    std::vector<Asked> asked;
    const Download download = [&](const base::Context&, std::string_view url, int64_t limit) {
      asked.push_back({std::string(url), limit});
      return c.answer;
    };
    const auto resolve = [](std::string_view u) { return "https://cdn.example.org/r/v1/" + std::string(u); };
    auto got = FetchEngine(base::Background(), m, resolve, c.review, download);
    const bool downloads = c.url && !c.review && !base::TrimSpace(*c.url).empty();
    if (downloads) {
      ASSERT_EQ(asked.size(), 1u) << c.name;
      EXPECT_EQ(asked[0].url, "https://cdn.example.org/r/v1/engine.zip") << c.name;
      EXPECT_EQ(asked[0].limit, kEngineMaxZipBytes) << c.name;
    } else {
      EXPECT_TRUE(asked.empty()) << c.name;
    }
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      if (!downloads) {
        EXPECT_EQ(*got, nullptr) << c.name;
        continue;
      }
      ASSERT_NE(*got, nullptr) << c.name;
      EXPECT_EQ(base::ReadAll(**got).value_or(""), body) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    const InstallError* e = AsInstallError(got.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->Message, c.message) << c.name;
    EXPECT_EQ(e->Reason, c.reason) << c.name;
    EXPECT_EQ(e->Status, c.status) << c.name;
    EXPECT_EQ(e->Where, c.code == "fetch_failed" ? "https://cdn.example.org/r/v1/engine.zip" : "") << c.name;
  }
}

}  // namespace
}  // namespace tavmo::runtime
