#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/appmanifest/applies.h"
#include "content/appmanifest/manifest.h"
#include "content/appmanifest/manifest_testkit.h"
#include "content/appmanifest/permissions.h"
#include "content/appmanifest/ranges.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::appmanifest {
namespace {

using nlohmann::json;

TEST(AppManifest, TopLevelSteps) {
  std::string long33(33, 'a');
  test::RunRows({
      {json::object(), ""},
      {{{"manifest_version", 2}}, "manifest: manifest_version 2 is not supported (this tavmo speaks 1)"},
      {{{"manifest_version", nullptr}}, "manifest: manifest_version 0 is not supported (this tavmo speaks 1)"},
      {{{"name", "Cache"}}, R"(manifest: name "Cache" must match ^[a-z0-9][a-z0-9_-]{0,31}$)"},
      {{{"name", long33}}, "manifest: name \"" + long33 + R"(" must match ^[a-z0-9][a-z0-9_-]{0,31}$)"},
      {{{"name", "cache"}}, R"(manifest: name "cache" is reserved by the host)"},
      {{{"name", "data"}}, R"(manifest: name "data" is reserved by the host)"},
      {{{"name", "-x"}}, R"(manifest: name "-x" must match ^[a-z0-9][a-z0-9_-]{0,31}$)"},
      {{{"version", "  "}}, "manifest: version is required"},
      {{{"label", {{"en", ""}, {"tr", "x"}}}}, "manifest: label.en is required"},
      {{{"label", {{"en", "  "}}}}, R"(manifest: label has no "en" text, but the plugin declares that language)"},
      {{{"permissions", {"ui"}}}, R"(manifest: permission "ui" is derived from the ui block - leave it out of permissions)"},
      {{{"permissions", {"thumbnail:.psd"}}},
       R"(manifest: permission "thumbnail:.psd" is derived from the thumbnails block - leave it out of permissions)"},
      {{{"permissions", {"files:e2e-plaintext"}}},
       R"(manifest: permission "files:e2e-plaintext" is derived from the encrypted_folders block - leave it out of permissions)"},
      {{{"permissions", {"events:x"}}},
       R"(manifest: permission "events:x": tavmo does not deliver file events to apps yet, so this permission would grant nothing - leave it out)"},
      {{{"permissions", {"engines:Ffmpeg"}}},
       R"(manifest: permission "engines:Ffmpeg": unknown engine (known: ffmpeg, ghostscript, imagemagick, office, poppler, rsvg))"},
      {{{"languages", {"tr"}}, {"label", {{"en", "T"}, {"tr", "T"}}}},
       R"(manifest: languages must include "en" - it is what every other language falls back to)"},
      {{{"languages", {"en", "En"}}}, R"(manifest: languages: duplicate "en")"},
      {{{"languages", {"en", "e_n"}}}, R"(manifest: languages[1] "e_n" is not a language tag)"},
      {{{"languages", {"en", "tr"}}}, R"(manifest: label has no "tr" text, but the plugin declares that language)"},
      {{{"settings", {{{"label", "x"}}}}}, "manifest: settings[0]: key is required"},
      {{{"settings", {{{"key", "k"}, {"style", "radio"}}}}}, R"(manifest: settings[0] "k": style "radio" must be switch or choice)"},
      {{{"settings", {{{"key", "k"}, {"type", "select"}}}}}, R"(manifest: settings[0] "k": a choice with no options)"},
      {{{"settings", {{{"key", "k"}, {"show_when", {{"key", "z"}, {"equals", {"1"}}}}}}}},
       R"(manifest: settings[0] "k": depends on "z", which is not a field here)"},
      {{{"settings", {{{"key", "k"}, {"required_when", {{"key", "k"}, {"equals", json::array()}}}}}}},
       R"(manifest: settings[0] "k": a condition with no values)"},
      {{{"languages", {"en", "tr"}}, {"label", {{"en", "T"}, {"tr", "T"}}}, {"settings", {{{"key", "k"}, {"label", "plain"}}}}},
       ""},
      {{{"languages", {"en", "tr"}}, {"label", {{"en", "T"}, {"tr", "T"}}}, {"settings", {{{"key", "k"}, {"help", {{"en", "h"}}}}}}},
       R"(manifest: settings[0] (k) help has no "tr" text, but the plugin declares that language)"},
      {{{"user_permissions", {{{"id", "Review"}, {"label", {{"en", "R"}}}}}}},
       R"(manifest: user_permissions[0]: id "Review" must match ^[a-z0-9][a-z0-9_-]{0,63}$)"},
      {{{"user_permissions", {{{"id", "r"}, {"label", {{"en", "R"}}}}, {{"id", "r"}, {"label", {{"en", "R"}}}}}}},
       R"(manifest: user_permissions: duplicate id "r")"},
      {{{"user_permissions", {{{"id", "r"}, {"label", {{"en", "R"}}}, {"default", "owner"}}}}},
       R"(manifest: user_permissions[0] (r): default "owner" must be viewer, user or admin)"},
      {{{"limits", {{"memory_pages", -1}}}}, "manifest: limits must not be negative"},
      {{{"wasm", {{"sha256", std::string(63, 'a')}}}}, "manifest: wasm.sha256 must be 64 hex characters"},
      {{{"wasm", {{"sha256", std::string(63, 'a') + "g"}}}}, "manifest: wasm.sha256 must be 64 hex characters"},
      {{{"wasm", {{"sha256", std::string(32, 'A') + std::string(32, 'f')}}}}, ""},
      {{{"wasm", {{"sha256", ""}}}}, ""},
  });
}

TEST(AppManifest, MessagesAreBounded) {
  json many = json::object();
  for (int i = 0; i < 65; ++i) many["m" + std::to_string(i)] = {{"en", "x"}};
  test::RunRows({
      {{{"messages", many}}, "manifest: at most 64 messages"},
      {{{"messages", {{"k", {{"en", "x"}, {"tr", std::string(301, 'a')}}}}}, {"languages", {"en"}}},
       "manifest: messages.k.tr is over 300 bytes"},
      {{{"messages", {{"k", {{"en", "x"}, {"tr", std::string(300, 'a')}}}}}}, ""},
      {{{"messages", {{"K", {{"en", "x"}}}}}}, R"(manifest: messages: key "K" must match ^[a-z0-9][a-z0-9_.-]{0,63}$)"},
      // The coverage step, earlier, already holds every message to its "en" text.
      {{{"messages", {{"k", {{"tr", "x"}}}}}}, R"(manifest: messages.k has no "en" text, but the plugin declares that language)"},
  });
}

TEST(AppManifest, DecodingAndNormalising) {
  auto unknown = ParseManifest(test::ManifestWith({{"colour", "red"}}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), R"(manifest: unknown key "colour")");
  auto wrongType = ParseManifest(test::ManifestWith({{"name", 5}}));
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_TRUE(wrongType.error().message().starts_with("manifest: ")) << wrongType.error().message();
  // Only the first value is read.
  EXPECT_TRUE(ParseManifest(test::ManifestWith(json::object()) + " trailing {").has_value());

  auto m = ParseManifest(test::ManifestWith({{"permissions", {" files:read", "files:read", "http:Example.ORG", "engines:libreoffice"}},
                                       {"languages", {"EN", "tr"}},
                                       {"label", {{"en", "T"}, {"tr", "T"}}},
                                       {"homepage", "ftp://example.org"},
                                       {"user_permissions", {{{"id", "r"}, {"label", {{"en", "R"}, {"tr", "R"}}}}}},
                                       {"limits", {{"memory_pages", 5000}, {"call_timeout_s", 61}}}}));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Perms, (std::vector<Permission>{"files:read", "http:example.org", "engines:libreoffice"}));
  EXPECT_EQ(m->Languages, (std::vector<std::string>{"en", "tr"}));
  EXPECT_EQ(m->Homepage, "");
  EXPECT_EQ(m->UserPermissions[0].Default, "user");
  EXPECT_EQ(m->MemoryPages(), 4096);
  EXPECT_EQ(m->CallTimeout(), 60);
  ASSERT_NE(m->UserPermission("r"), nullptr);
  EXPECT_EQ(m->UserPermission("R"), nullptr);
  ASSERT_TRUE(m->Validate().has_value());
  EXPECT_EQ(m->Perms.size(), 3u);
  EXPECT_TRUE(m->GrantSet().HasEngine("office"));

  auto plain = ParseManifest(test::ManifestWith({{"homepage", " https://example.org/app "}}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Homepage, " https://example.org/app ");
  EXPECT_EQ(plain->Languages, (std::vector<std::string>{"en"}));
  EXPECT_EQ(plain->MemoryPages(), 1024);
  EXPECT_EQ(plain->CallTimeout(), 15);
  EXPECT_FALSE(plain->WritesElsewhere());
  EXPECT_EQ(ParseManifest(test::ManifestWith({{"homepage", "https:///x"}}))->Homepage, "");
}

TEST(AppState, PersonalKeysAreTheUsersOwnAndSharedOnesStay) {
  const std::vector<std::string> rows = {"signer:seen@12", "signer:seen@13", "signer:seen@", "signer:tag@blue",
                                         "signer:a@b@12",  "other:seen@12",  "signer:plain"};
  EXPECT_EQ(PersonalStateKeys(rows, "signer", 12),
            (std::vector<std::string>{"seen@me", "seen@", "tag@blue", "a@b@me", "plain"}));
  EXPECT_EQ(PersonalStateKeys(rows, "signer", 0), (std::vector<std::string>{"seen@", "tag@blue", "plain"}));
  EXPECT_EQ(PersonalStateKeys(rows, "other", 12), (std::vector<std::string>{"seen@me"}));
}

TEST(AppPermissions, ParsedAndNormalised) {
  struct Case {
    std::string in, out, err;
  };
  const std::vector<Case> cases = {
      {"   ", "", "empty permission"},
      {" files:lock ", "files:lock", ""},
      {"http:API.Example.org", "http:api.example.org", ""},
      {"http:*.example.org", "http:*.example.org", ""},
      {"http:2001:db8::1", "http:2001:db8::1", ""},
      {"http:10.0.0.1", "http:10.0.0.1", ""},
      {"http:*.com", "", "permission \"http:*.com\": expected http:<host> or http:*.<domain> (a wildcard covers the "
                          "subdomains of a name with at least two labels, never a whole top-level domain)"},
      {"http:example.org:8080", "", "permission \"http:example.org:8080\": expected http:<host> or http:*.<domain> (a "
                                    "wildcard covers the subdomains of a name with at least two labels, never a whole "
                                    "top-level domain)"},
      {"http:" + std::string(250, 'a') + ".org", "", "x"},
      {"http:a..b", "", "x"},
      {"http:a_b.org", "", "x"},
      {"engines:ffmpeg", "engines:ffmpeg", ""},
      {"engines:libreoffice", "engines:libreoffice", ""},
      {"engines:Ffmpeg", "",
       "permission \"engines:Ffmpeg\": unknown engine (known: ffmpeg, ghostscript, imagemagick, office, poppler, rsvg)"},
      {"ui-viewer:image/*", "ui-viewer:image/*", ""},
      {"ui-viewer:.drawio", "ui-viewer:.drawio", ""},
      {"ui-viewer:application/vnd.ms-excel", "ui-viewer:application/vnd.ms-excel", ""},
      {"ui-viewer:*/*", "", "permission \"ui-viewer:*/*\": expected ui-viewer:.<ext> or ui-viewer:<type/subtype>"},
      {"ui-viewer:.", "", "permission \"ui-viewer:.\": expected ui-viewer:.<ext> or ui-viewer:<type/subtype>"},
      {"ui-new:text/plain", "", "permission \"ui-new:text/plain\": expected ui-new:.<ext>"},
      {"ui-new:.md", "ui-new:.md", ""},
      {"thumbnail:.tar.gz", "thumbnail:.tar.gz", ""},
      {"ui-net:font:https://fonts.example.org/f/", "ui-net:font:https://fonts.example.org/f/", ""},
      {"ui-net:script:https://x.example.org/a.js", "",
       "permission \"ui-net:script:https://x.example.org/a.js\": expected ui-net:<style|font|img|media>:<https url>"},
      {"ui-net:img:https://intranet/a.png", "",
       "permission \"ui-net:img:https://intranet/a.png\": \"https://intranet/a.png\": \"intranet\" is not a public host name"},
      {"events:upload", "", "permission \"events:upload\": tavmo does not deliver file events to apps yet, so this "
                            "permission would grant nothing - leave it out"},
      {"HTTP:example.org", "", "unknown permission \"HTTP:example.org\""},
  };
  for (const Case& c : cases) {
    auto p = ParsePermission(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().message();
      EXPECT_EQ(*p, c.out);
      continue;
    }
    ASSERT_FALSE(p.has_value()) << c.in;
    if (c.err != "x") {
      EXPECT_EQ(p.error().message(), c.err);
    }
  }
}

TEST(AppPermissions, GrantedSets) {
  Grants g({"engines:office", "http:*.example.org", "http:api.other.org", "engines:rsvg", "files:read"});
  struct Case {
    const char* what;
    bool got, want;
  };
  const std::vector<Case> cases = {
      {"office", g.HasEngine("office"), true},
      {"libreoffice", g.HasEngine("libreoffice"), true},
      {"ffmpeg", g.HasEngine("ffmpeg"), false},
      {"one below", g.HasHost("a.example.org"), true},
      {"two below", g.HasHost(" B.a.Example.org "), true},
      {"the domain", g.HasHost("example.org"), false},
      {"a look-alike", g.HasHost("badexample.org"), false},
      {"exact", g.HasHost("api.other.org"), true},
      {"below exact", g.HasHost("x.api.other.org"), false},
      {"empty", g.HasHost(" "), false},
      {"fixed", g.Has("files:read"), true},
      {"absent", Grants().Has("files:read"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_TRUE(Grants({"engines:libreoffice"}).Has("engines:office"));
  EXPECT_TRUE(Grants({"engines:libreoffice"}).Missing({"engines:office"}).empty());
  EXPECT_EQ(g.Missing({"files:write", "files:read", "files:write"}), (std::vector<Permission>{"files:write", "files:write"}));
  EXPECT_EQ(g.AllowedHosts(), (std::vector<std::string>{"*.example.org", "api.other.org"}));
  EXPECT_EQ(SameEngineGrant("engines:office"), "engines:libreoffice");
  EXPECT_EQ(SameEngineGrant("engines:libreoffice"), "engines:office");
  EXPECT_EQ(SameEngineGrant("engines:rsvg"), "");
  EXPECT_EQ(SameEngineGrant("files:read"), "");
}

TEST(AppPermissions, Labels) {
  EXPECT_EQ(Label("engines:libreoffice", "en"), "Runs the server's conversion engine: Office engine");
  EXPECT_EQ(Label("engines:rsvg", "en"), "Runs the server's conversion engine: librsvg");
  EXPECT_EQ(Label("http:*.example.org", "en"), "Makes HTTP requests to *.example.org");
  EXPECT_EQ(Label("ui-net:media:https://cdn.example.org/v/", "en"),
            "While you use it, your browser loads audio or video from https://cdn.example.org/v/: that address sees "
            "when, and the interface can add data to those requests");
  EXPECT_EQ(Label("ui-new:.md", "en"), "Adds a new .md file to the New menu; it opens in this app's interface");
  EXPECT_EQ(Label("made:up", "en"), "made:up");
  EXPECT_EQ(Label("engines:libreoffice", "tr"), "Sunucunun dönüştürme motorunu çalıştırır: Ofis motoru");
  // Every fixed permission has its own sentence in both languages.
  for (std::string_view p : FixedPermissions()) {
    for (const char* lang : {"en", "tr"}) {
      std::string key = "server.perm." + std::string(p);
      std::replace_if(key.begin(), key.end(), [](char c) { return c == ':' || c == '-'; }, '_');
      std::string text = Label(p, lang);
      EXPECT_NE(text, key) << p << " " << lang;
      EXPECT_NE(text, std::string(p)) << p << " " << lang;
      EXPECT_GT(text.size(), 20u) << p << " " << lang;
      if (std::string(lang) == "tr") {
        EXPECT_NE(text, Label(p, "en")) << p << " has no Turkish text";
      }
    }
  }
  EXPECT_EQ(FixedPermissions().size(), 25u);
}

class HostRanges : public ::testing::Test {
 protected:
  void TearDown() override { SetHostVersion("dev"); }
  static pluginwire::Manifest app(std::string tavmo, std::string min) {
    pluginwire::Manifest m;
    m.Name = "tidy";
    m.Version = "1.2.0";
    m.Tavmo = std::move(tavmo);
    m.MinTavmo = std::move(min);
    return m;
  }
};

TEST_F(HostRanges, ParsedAndJudged) {
  struct Case {
    std::string range, text, err;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {">=0.40.0 <0.50.0 || =1.0.0", ">=0.40.0 <0.50.0 || =1.0.0", ""},
      {" >= 0.40.0  < 0.50.0 || 1.0.0", ">= 0.40.0 < 0.50.0 || 1.0.0", ""},
      {">=1.0.0+abc", ">=1.0.0+abc", ""},
      {">=1.0.0-beta", "", R"("1.0.0-beta": a range names releases, not pre-releases)"},
      {">=1.0", "", R"("1.0" is not a version (write it as MAJOR.MINOR.PATCH, e.g. 0.47.0))"},
      {"1.0.0.0", "", R"("1.0.0.0" is not a version (write it as MAJOR.MINOR.PATCH, e.g. 0.47.0))"},
      {">=0.1.0 >=", "", R"(">=0.1.0 >=" ends with an operator and no version)"},
      {">=0.1.0 ||", "", R"(">=0.1.0 ||" has an empty alternative around ||)"},
      {"|| >=0.1.0", "", R"("|| >=0.1.0" has an empty alternative around ||)"},
  };
  for (const Case& c : cases) {
    auto r = ParseTavmoRange(c.range);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.range;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.range << ": " << r.error().message();
    EXPECT_EQ(r->Text, c.text);
  }

  // The two spellings mean the same.
  auto a = ParseTavmoRange(">=0.40.0 <0.50.0 || =1.0.0");
  auto b = ParseTavmoRange(">= 0.40.0 < 0.50.0 || 1.0.0");
  for (const char* v : {"0.39.9", "0.40.0", "0.49.9", "0.50.0", "1.0.0", "1.0.1"}) {
    auto h = semver::Parse(v).value();
    EXPECT_EQ(a->Range.Admits(h), b->Range.Admits(h)) << v;
  }

  auto both = CompatRange(app(">=0.40.0 <0.50.0 || >=1.0.0", "0.45.0"));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->Text, ">=0.40.0 <0.50.0 || >=1.0.0, >=0.45.0");
  EXPECT_FALSE(both->Range.Admits(semver::Parse("0.44.0").value()));
  EXPECT_TRUE(both->Range.Admits(semver::Parse("0.45.0").value()));
  EXPECT_EQ(CompatRange(app("", "v0.47.0"))->Text, ">=0.47.0");
  EXPECT_EQ(CompatRange(app("bad", "")).error().message(),
            R"(manifest: tavmo: "bad" is not a version (write it as MAJOR.MINOR.PATCH, e.g. 0.47.0))");
  EXPECT_EQ(CompatRange(app("", "1.0")).error().message(),
            R"(manifest: min_tavmo: "1.0" is not a version (write it as MAJOR.MINOR.PATCH, e.g. 0.47.0))");
}

TEST_F(HostRanges, TheHostsVersion) {
  EXPECT_EQ(TavmoVersion(), "dev");
  EXPECT_TRUE(JudgeTavmoRange(">=99.0.0").Admitted);

  SetHostVersion("0.63.0-nightly.20261130 (abc123, 2026-11-30)");
  EXPECT_EQ(TavmoVersion(), "0.63.0-nightly.20261130");
  EXPECT_TRUE(JudgeTavmoRange(">=99.0.0").Admitted);
  EXPECT_FALSE(HostRelease().has_value());

  SetHostVersion("v0.47.0-rc.2");
  EXPECT_EQ(TavmoVersion(), "0.47.0");
  EXPECT_TRUE(JudgeTavmoRange(">=0.47.0").Admitted);
  EXPECT_FALSE(JudgeTavmoRange(">0.47.0").Admitted);

  SetHostVersion("0.47.0");
  auto judged = JudgeTavmoRange(" >=0.50.0 ");
  EXPECT_FALSE(judged.Admitted);
  EXPECT_EQ(judged.Range, ">=0.50.0");
  EXPECT_EQ(judged.Tavmo, "0.47.0");
  EXPECT_FALSE(judged.Err.has_value());
  auto broken = JudgeTavmoRange(" >=x ");
  EXPECT_FALSE(broken.Admitted);
  EXPECT_EQ(broken.Range, ">=x");
  EXPECT_TRUE(broken.Err.has_value());

  EXPECT_FALSE(CompatOf(app(" ", "")).has_value());
  auto refused = RefuseIncompatible(app(">=0.50.0", ""));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Code, "incompatible");
  EXPECT_EQ(refused->Message, "tidy 1.2.0 works with tavmo >=0.50.0; this is tavmo 0.47.0");
  EXPECT_FALSE(RefuseIncompatible(app(">=0.40.0", "")).has_value());

  auto verdict = CompatOf(app(">=0.50.0", ""));
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(CompatJSON(*verdict), R"({"requires":">=0.50.0","ok":false,"tavmo":"0.47.0"})");
  EXPECT_EQ(verdict->Said("en", "tidy", "1.2.0").Message,
            "tidy 1.2.0 works with tavmo >=0.50.0; this is tavmo 0.47.0. It cannot be installed here.");
  auto unparsed = CompatOf(app(">=x", "0.1.0"));
  ASSERT_TRUE(unparsed.has_value());
  EXPECT_TRUE(unparsed->OK);
  EXPECT_EQ(unparsed->Requires, ">=x 0.1.0");
  EXPECT_EQ(unparsed->Said("en", "tidy", "1.2.0").Message, "");
}

}  // namespace
}  // namespace tavmo::appmanifest
