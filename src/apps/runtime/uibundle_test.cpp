// Interface bundles made with Python's zipfile in the test's folder: the
// archive rules, loading against the recorded digest, and reading files in
// place.
#include "apps/runtime/uibundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "lib/crypto/hash.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;

// Writes path from a list of members: {"name", "data" or "size" (bytes of
// "a"), "method" (zipfile's: 0 stored, 8 deflate, 12 bzip2), "link",
// "dir"}; "damage" flips a byte of the first stored member's data.
void makeZip(const fs::path& path, const nlohmann::json& members, bool damage = false) {
  fs::path spec = path.string() + ".json";
  std::ofstream(spec) << members.dump();
  const std::string script = R"(
import json, sys, zipfile
spec = json.load(open(sys.argv[1]))
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    for m in spec:
        info = zipfile.ZipInfo(m['name'])
        info.compress_type = m.get('method', 8)
        data = m['data'].encode() if 'data' in m else b'a' * m.get('size', 0)
        if m.get('link'):
            info.external_attr = (0o120777 << 16)
        elif m.get('dir'):
            info.external_attr = (0o40755 << 16) | 0x10
        else:
            info.external_attr = (0o100644 << 16)
        z.writestr(info, data)
if sys.argv[3] == '1':
    raw = bytearray(open(sys.argv[2], 'rb').read())
    at = raw.find(b'DAMAGE-ME')
    raw[at] ^= 1
    open(sys.argv[2], 'wb').write(bytes(raw))
)";
  fs::path py = path.string() + ".py";
  std::ofstream(py) << script;
  std::string out = base::CommandOutput("python3 '" + py.string() + "' '" + spec.string() + "' '" + path.string() +
                                        "' " + (damage ? "1" : "0") + " 2>&1");
  ASSERT_TRUE(fs::exists(path)) << out;
}

class UIBundleTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = base::MakeTestDir("uibundle"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

TEST(UITypes, TheTableAndMirroredKinds) {
  struct Case {
    std::string name;
    std::optional<std::string> type;
  };
  for (const Case& c : {Case{"index.html", "text/html; charset=utf-8"}, Case{"a/B.HTM", "text/html; charset=utf-8"},
                        Case{"README", "text/plain; charset=utf-8"}, Case{"js/app.mjs", "text/javascript; charset=utf-8"},
                        Case{"f.woff2", "font/woff2"}, Case{"m.glb", "model/gltf-binary"}, Case{".gitignore", std::nullopt},
                        Case{"file.", std::nullopt}, Case{"x.exe", std::nullopt}}) {
    EXPECT_EQ(UITypeOf(c.name), c.type) << c.name;
  }
  EXPECT_TRUE(IsUIHTML("a/b.HTML"));
  EXPECT_FALSE(IsUIHTML("a.html.js"));
  EXPECT_EQ(MirrorType("style", "x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(MirrorType("img", "x.css"), "application/octet-stream");
  EXPECT_EQ(MirrorType("font", "x.eot"), "application/vnd.ms-fontobject");
  EXPECT_EQ(MirrorType("media", "x.ogv"), "video/ogg");
  EXPECT_EQ(MirrorType("img", "x.unknown"), "application/octet-stream");
  EXPECT_EQ(MirrorPath("https://cdn.example.org:8443/a%20b/c.css"), "ext/cdn.example.org:8443/a%20b/c.css");
}

TEST_F(UIBundleTest, TheArchiveRules) {
  const int64_t mib = int64_t{1} << 20;
  struct Case {
    std::string what;
    nlohmann::json members;
    std::string error;  // a part of the refusal; "" passes
    bool damage = false;
  };
  std::vector<Case> cases = {
      {"files", {{{"name", "index.html"}, {"data", "<p>hi</p>"}}, {{"name", "README"}, {"data", "r"}}}, ""},
      {"only folders", {{{"name", "a/"}, {"dir", true}}, {{"name", "b/"}, {"dir", true}}},
       "the interface bundle is empty"},
      {"a link", {{{"name", "l.js"}, {"link", true}, {"data", "/etc/passwd"}}},
       "the interface bundle holds a link (l.js); only files are served"},
      {"gitignore", {{{"name", ".gitignore"}, {"data", "x"}}},
       "the interface bundle holds .gitignore: .gitignore files are not served"},
      {"case clash", {{{"name", "Index.HTML"}, {"data", "a"}}, {{"name", "index.html"}, {"data", "b"}}},
       "the interface bundle holds Index.HTML and index.html - names that differ only in case are one file on some "
       "systems"},
      {"bzip2", {{{"name", "a.js"}, {"data", "x"}, {"method", 12}}},
       "the interface bundle's a.js is compressed with method 12; use stored or deflate"},
      {"html of 8 MiB", {{{"name", "big.html"}, {"size", 8 * mib}}}, ""},
      {"html of 8 MiB and a byte", {{{"name", "big.html"}, {"size", 8 * mib + 1}}},
       "the interface bundle's big.html is over 8 MiB - an HTML page that large is not an interface"},
      {"a script of 9 MiB", {{{"name", "big.js"}, {"size", 9 * mib}}}, ""},
      {"a climbing name", {{{"name", "../x.js"}, {"data", "x"}}}, "the interface bundle holds \"../x.js\": a name must be"},
      {"a damaged member", {{{"name", "a.txt"}, {"data", "DAMAGE-ME please"}, {"method", 0}}},
       "the interface bundle's a.txt does not read back as its header says (a damaged zip)", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path zip = dir / ("case" + std::to_string(n++) + ".zip");
    makeZip(zip, c.members, c.damage);
    auto idx = IndexUIZip(zip.string(), true);
    if (c.error.empty()) {
      EXPECT_TRUE(idx) << c.what << ": " << idx.error().message();
    } else {
      ASSERT_FALSE(idx) << c.what;
      EXPECT_NE(idx.error().message().find(c.error), std::string::npos) << c.what << ": " << idx.error().message();
    }
  }
  std::ofstream(dir / "not.zip") << "plain text";
  auto notZip = IndexUIZip((dir / "not.zip").string(), false);
  ASSERT_FALSE(notZip);
  EXPECT_TRUE(notZip.error().message().starts_with("the interface bundle is not a zip: ")) << notZip.error().message();
}

TEST_F(UIBundleTest, ABundleLoadsAgainstItsDigestAndReadsFilesInPlace) {
  fs::path app = dir / "hello";
  fs::create_directories(app);
  makeZip(app / "ui.zip", {{{"name", "index.html"}, {"data", "<h1>hello</h1>"}},
                           {{"name", "js/app.js"}, {"data", std::string(100000, 'j')}, {"method", 8}},
                           {{"name", "raw.txt"}, {"data", "stored"}, {"method", 0}}});
  std::string sum = crypto::Sha256Hex(base::ReadFile((app / "ui.zip").string()).value());

  auto b = LoadUIBundle(app.string(), "hello", base::ToUpper(sum), nullptr);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->Sum, sum);
  EXPECT_EQ((*b)->Short, sum.substr(0, 16));
  EXPECT_EQ((*b)->Idx.Count(), 3u);
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"index.html", "<h1>hello</h1>"}, {"js/app.js", std::string(100000, 'j')}, {"raw.txt", "stored"}}) {
    auto r = (*b)->Open(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->second, static_cast<int64_t>(want.size()));
    auto got = base::ReadAll(*r->first);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, want) << name;
    EXPECT_TRUE(r->first->Close());
  }
  auto missing = (*b)->Open("Index.html");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrUINotExist));

  // The file replaced on disk no longer loads.
  makeZip(app / "ui.zip", {{{"name", "index.html"}, {"data", "<h1>other</h1>"}}});
  std::string other = crypto::Sha256Hex(base::ReadFile((app / "ui.zip").string()).value());
  auto replaced = LoadUIBundle(app.string(), "hello", sum, nullptr);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "interface bundle sha256 " + other.substr(0, 12) + "… does not match the installed " +
                                            sum.substr(0, 12) + "…");
  auto none = LoadUIBundle((dir / "nothing").string(), "x", sum, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("interface bundle: ")) << none.error().message();
}

TEST_F(UIBundleTest, AStagedBundleIsWrittenPrivatelyAndLoadsWithItsMirroredFiles) {
  fs::path src = dir / "src.zip";
  makeZip(src, {{{"name", "index.html"}, {"data", "<p>x</p>"}}});
  StagedUI staged;
  staged.Zip = base::ReadFile(src.string()).value();
  pluginwire::UIExternal ext;
  ext.URL = "https://cdn.example.org/s/a.css";
  ext.As = "style";
  ext.SHA256 = crypto::Sha256Hex("body{}");
  staged.Mirrors.push_back({ext, "body{}"});
  fs::path app = dir / "app";
  fs::create_directories(app);
  ASSERT_TRUE(WriteUI(app.string(), &staged));
  ASSERT_TRUE(WriteUI(app.string(), nullptr));
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(app / "ui.zip"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(app / "ui-ext"), fs::perms::owner_all);
  EXPECT_EQ(mode(app / "ui-ext" / ext.SHA256), fs::perms::owner_read | fs::perms::owner_write);

  appmanifest::Manifest m;
  m.UI = pluginwire::UISpec{};
  m.UI->External.push_back(ext);
  auto b = LoadUIBundle(app.string(), "app", crypto::Sha256Hex(staged.Zip), &m);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ((*b)->Mirrors.count("ext/cdn.example.org/s/a.css"), 1u);
  EXPECT_EQ((*b)->Mirrors.at("ext/cdn.example.org/s/a.css").Size, 6);
  fs::remove(app / "ui-ext" / ext.SHA256);
  auto gone = LoadUIBundle(app.string(), "app", crypto::Sha256Hex(staged.Zip), &m);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("mirrored file https://cdn.example.org/s/a.css is missing: "))
      << gone.error().message();

  m.UI->Bundle.SHA256 = " ABCDEF ";
  StagedUI pinned = PinnedUI(m);
  EXPECT_TRUE(pinned.Pinned);
  EXPECT_EQ(pinned.Idx.Sum, "abcdef");
  EXPECT_TRUE(pinned.Zip.empty());
}

}  // namespace
}  // namespace tavmo::runtime
