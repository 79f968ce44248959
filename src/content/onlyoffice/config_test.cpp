#include "content/onlyoffice/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "base/testdir.h"
#include "base/url.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "content/onlyoffice/jwt.h"

namespace tavmo::onlyoffice {
namespace {

constexpr std::string_view kConfigSecret = "config-Signing-Secret-77";

std::shared_ptr<Service> configService() {
  auto s = Service::New(nullptr, {}, "https://ds.example/", kConfigSecret, "https://files.example/",
                        base::Duration::zero());
  s->DefaultLocale = "en";
  return s;
}

model::Node fileNode(std::string name, int64_t id = 41) {
  model::Node n;
  n.ID = id;
  n.StorageID = 3;
  n.Name = std::move(name);
  n.Path = "docs/" + n.Name;
  n.PathHash = "ph" + std::to_string(id);
  n.Size = 1234;
  return n;
}

TEST(EditorConfig, SignedConfigurationOfAWordDocument) {
  auto s = configService();
  model::User user;
  user.ID = 7;
  user.Email = "ana@example.com";
  user.Locale = "tr";
  model::Node node = fileNode("Report.DOCX");
  auto r = s->BuildConfigForNode(base::Background(), &node, &user, "", "",
                                 {WithAcceptLanguage("de-CH,de;q=0.9"), WithHead("not read for a docx")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DocumentServerURL, "https://ds.example");
  const nlohmann::json& c = r->Config;
  EXPECT_EQ(c["document"]["fileType"], "docx");
  EXPECT_EQ(c["document"]["title"], "Report.DOCX");
  EXPECT_EQ(c["document"]["key"], s->keyFor(node));
  EXPECT_FALSE(c["document"].contains("options"));
  EXPECT_EQ(c["documentType"], "word");
  EXPECT_EQ(c["document"]["permissions"],
            (nlohmann::json{{"edit", true}, {"download", true}, {"print", true}, {"comment", true}, {"review", true}}));
  EXPECT_EQ(c["editorConfig"]["callbackUrl"], "https://files.example/api/files/onlyoffice/callback?node=41");
  EXPECT_EQ(c["editorConfig"]["user"], (nlohmann::json{{"id", "7"}, {"name", "ana@example.com"}}));
  EXPECT_EQ(c["editorConfig"]["lang"], "de");
  EXPECT_EQ(c["editorConfig"]["region"], "de-CH");
  EXPECT_EQ(c["editorConfig"]["mode"], "edit");

  // The fetch link is this node's, valid for the fetch lifetime.
  auto u = base::ParseURL(c["document"]["url"].get<std::string>());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/api/files/onlyoffice/fetch");
  auto q = u->Query();
  EXPECT_EQ(q.Get("n"), "41");
  int64_t exp = std::stoll(q.Get("exp"));
  EXPECT_NEAR(static_cast<double>(exp - base::UnixSeconds(base::Now())), 3600.0, 3.0);
  EXPECT_TRUE(s->VerifyFetchSignature(41, exp, q.Get("sig")));

  // The opening is noted for the blank-editor diagnosis.
  EXPECT_TRUE(s->Diagnose(41).OpenedAt.has_value());

  // The token covers exactly the object without itself, as the document
  // server's own library reads it.
  nlohmann::json bare = c;
  bare.erase("token");
  auto claims = verifyHS256(c["token"].get<std::string>(), kConfigSecret);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(*claims, bare);
  nlohmann::json serialised = r.value();
  EXPECT_EQ(serialised["config"], c);
  EXPECT_FALSE(serialised.contains("frame"));

  bool havePy = std::filesystem::exists("/usr/bin/python3") &&
                base::CommandOutput("/usr/bin/python3 -c 'import jwt; print(\"ok\")' 2>/dev/null") == "ok\n";
  if (!havePy) GTEST_SKIP() << "/usr/bin/python3 with python3-jwt is not installed (scripts/deps.sh)";
  std::string out = base::CommandOutput(
      "/usr/bin/python3 -c 'import jwt,json,sys;print(json.dumps(jwt.decode(sys.argv[1],sys.argv[2],"
      "algorithms=[\"HS256\"]),sort_keys=True,separators=(\",\",\":\"),ensure_ascii=False))' " +
      c["token"].get<std::string>() + " " + std::string(kConfigSecret) + " 2>&1");
  EXPECT_EQ(out, bare.dump() + "\n");
}

TEST(EditorConfig, ModeIsMatchedExactly) {
  auto s = configService();
  model::Node node = fileNode("sheet.xlsx");
  const std::pair<std::string, bool> cases[] = {{"", true}, {"edit", true}, {"EDIT", false}, {"view", false},
                                                {"x", false}, {" edit", false}};
  for (const auto& [mode, edit] : cases) {
    auto r = s->BuildConfigForNode(base::Background(), &node, nullptr, "", mode);
    ASSERT_TRUE(r) << mode;
    const nlohmann::json& c = r->Config;
    EXPECT_EQ(c["editorConfig"]["mode"], edit ? "edit" : "view") << mode;
    for (const char* right : {"edit", "comment", "review"})
      EXPECT_EQ(c["document"]["permissions"][right], edit) << mode << " " << right;
    EXPECT_EQ(c["document"]["permissions"]["print"], true);
    EXPECT_EQ(c["documentType"], "cell");
    EXPECT_EQ(c["editorConfig"]["user"], (nlohmann::json{{"id", "anon"}, {"name", "anonymous"}}));
  }
  auto noDownload = s->BuildConfigForNode(base::Background(), &node, nullptr, "ja", "view", {WithoutDownload()});
  ASSERT_TRUE(noDownload);
  EXPECT_EQ(noDownload->Config["document"]["permissions"]["download"], false);
  EXPECT_EQ(noDownload->Config["editorConfig"]["lang"], "ja");
  EXPECT_EQ(noDownload->Config["editorConfig"]["region"], "ja-JP");
  // A language without a default format carries no "region" at all.
  auto hebrew = s->BuildConfigForNode(base::Background(), &node, nullptr, "iw", "");
  ASSERT_TRUE(hebrew);
  EXPECT_EQ(hebrew->Config["editorConfig"]["lang"], "he");
  EXPECT_FALSE(hebrew->Config["editorConfig"].contains("region"));
}

TEST(EditorConfig, CSVOptionsFromTheHead) {
  auto s = configService();
  model::Node csv = fileNode("data.CSV");
  using J = nlohmann::json;
  const std::string utf16 = std::string("\xff\xfe", 2) + std::string("a\0;\0b\0\n\0", 8);
  struct Case {
    std::string name;
    std::optional<std::string> head;
    std::optional<J> want;
  };
  const Case cases[] = {
      {"semicolons", "a;b\n1;2\n", J{{"codePage", 65001}, {"delimiter", 2}}},
      {"bars", "a|b\n1|2\n", J{{"codePage", 65001}, {"delimiterChar", "|"}}},
      {"tabs", "a\tb\n1\t2\n", J{{"codePage", 65001}, {"delimiter", 1}}},
      {"commas after a byte-order mark", "\xef\xbb\xbf" "a,b\n1,2\n", J{{"codePage", 65001}, {"delimiter", 4}}},
      {"a character cut at the end", "x;caf\xc3\xa9\n1;\xc3", J{{"codePage", 65001}, {"delimiter", 2}}},
      {"UTF-16", utf16, std::nullopt},
      {"a legacy code page", "caf\xe9;x\n1;2\n", std::nullopt},
      {"no head given", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<ConfigOption> opts;
    if (c.head) opts.push_back(WithHead(*c.head));
    auto r = s->BuildConfigForNode(base::Background(), &csv, nullptr, "", "", opts);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    const J& doc = r->Config["document"];
    if (c.want) EXPECT_EQ(doc["options"], *c.want) << c.name;
    else EXPECT_FALSE(doc.contains("options")) << c.name << ": " << doc["options"].dump();
    EXPECT_EQ(doc["fileType"], "csv");
    EXPECT_EQ(r->Config["documentType"], "cell");
    // The head's bytes never reach the configuration.
    if (c.head) {
      EXPECT_EQ(r->Config.dump().find("1;2"), std::string::npos) << c.name;
    }
  }
  // Only the first 64 KiB are read: semicolons past them don't count.
  std::string longHead(64 << 10, 'a');
  for (int i = 0; i < 100; ++i) longHead += ";b\n";
  auto r = s->BuildConfigForNode(base::Background(), &csv, nullptr, "", "", {WithHead(longHead)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Config["document"]["options"], (J{{"codePage", 65001}, {"delimiter", 4}}));
}

TEST(EditorConfig, RefusedBuildsLeaveNothingBehind) {
  auto s = configService();
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"README", "onlyoffice: cannot determine file type"},
      {"dir.d/file", "onlyoffice: cannot determine file type"},
      {"archive.tar.gz", "onlyoffice: unsupported file type \"gz\""},
      {"odd.\"x", "onlyoffice: unsupported file type \"\\\"x\""},
  };
  int64_t id = 100;
  for (const auto& c : cases) {
    model::Node node = fileNode(c.name, ++id);
    auto r = s->BuildConfigForNode(base::Background(), &node, nullptr, "", "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(s->Diagnose(id).OpenedAt.has_value()) << c.name;
  }
  auto nil = s->BuildConfigForNode(base::Background(), nullptr, nullptr, "", "");
  ASSERT_FALSE(nil);
  EXPECT_TRUE(base::Is(nil.error(), kErrNilNode));

  // Without a secret (or an address) nothing is built, not even for a
  // missing node.
  for (LiveSettings live : {LiveSettings{"https://ds.example", ""}, LiveSettings{"", "k"}}) {
    s->Live = [live](const base::Context&) { return live; };
    model::Node node = fileNode("Report.docx", 200);
    auto r = s->BuildConfigForNode(base::Background(), &node, nullptr, "", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kErrNotConfigured)) << r.error().message();
    EXPECT_TRUE(base::Is(s->BuildConfigForNode(base::Background(), nullptr, nullptr, "", "").error(),
                         kErrNotConfigured));
    EXPECT_FALSE(s->Diagnose(200).OpenedAt.has_value());
  }
}

class EditorConfigStore : public db::sqlstore::StoreTest {};

// The fetch link carries the tenant of the node's storage; a catalogue
// that cannot tell it fails the build, and nothing is noted.
TEST_F(EditorConfigStore, FetchLinkCarriesTheStoragesTenant) {
  auto svc = Service::New(store, {}, "https://ds.example", kConfigSecret, "https://files.example", {});
  model::Storage plain = MakeStorage("plain");
  model::Storage hosted = MakeStorage("hosted");
  model::Provider tenant;
  tenant.Slug = "hosted-tenant";
  auto t = store->CreateProvider(ctx, tenant);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(store->LinkProviderStorage(ctx, t->ID, hosted.ID));

  for (const auto& [storage, stamp] : {std::pair{plain.ID, std::string()}, std::pair{hosted.ID, std::to_string(t->ID)}}) {
    model::Node node = fileNode("Plan.docx", 60 + storage);
    node.StorageID = storage;
    auto r = svc->BuildConfigForNode(ctx, &node, nullptr, "", "");
    ASSERT_TRUE(r) << r.error().message();
    auto q = base::ParseURL(r->Config["document"]["url"].get<std::string>())->Query();
    EXPECT_EQ(q.Get("ten"), stamp) << storage;
    int64_t exp = std::stoll(q.Get("exp"));
    EXPECT_TRUE(svc->VerifyFetchSignatureIn(ctx, node.ID, exp, stamp.empty() ? 0 : t->ID, q.Get("sig")));
  }

  Exec("DROP TABLE provider_storages");
  model::Node node = fileNode("Plan.docx", 90);
  node.StorageID = hosted.ID;
  auto r = svc->BuildConfigForNode(ctx, &node, nullptr, "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("onlyoffice: the document's tenant: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(svc->Diagnose(90).OpenedAt.has_value());
}

}  // namespace
}  // namespace tavmo::onlyoffice
