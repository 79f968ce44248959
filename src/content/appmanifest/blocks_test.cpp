#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/appmanifest/applies.h"
#include "content/appmanifest/manifest.h"
#include "content/appmanifest/manifest_testkit.h"
#include "kit/pluginwire/codec.h"
#include "kit/shortlinkrule/shortlinkrule.h"

namespace tavmo::appmanifest {
namespace {

using nlohmann::json;

json view(std::string id, std::string placement = "", json extra = json::object()) {
  json v = {{"id", id}, {"label", {{"en", "V"}}}};
  if (!placement.empty()) v["placement"] = placement;
  v.merge_patch(extra);
  return v;
}

json action(std::string id, json extra = json::object()) {
  json a = {{"id", id}, {"label", {{"en", "A"}}}};
  a.merge_patch(extra);
  return a;
}

TEST(AppManifestBlocks, ViewsAndActions) {
  const json ui = {{"bundle", {{"sha256", std::string(64, 'a')}}}};
  test::RunRows({
      {{{"views", {view("v", "sidebar")}}},
       R"(manifest: views[0]: placement "sidebar" must be modal, page, inspector, home, viewer or setup)"},
      {{{"views", {view("s", "setup", {{"ui", "s.html"}})}}, {"setup", {{"view", "s"}}}},
       "manifest: views[0] (s): placement setup is a screen tavmo draws - leave ui out"},
      {{{"views", {view("v", "viewer", {{"applies", {{"ext", {"md"}}}}})}}},
       "manifest: views[0] (v): placement viewer is for the app's own interface - give it a ui file"},
      {{{"views", {view("V")}}}, R"(manifest: views[0]: id "V" must match ^[a-z0-9][a-z0-9_.-]{0,63}$)"},
      {{{"views", {view("v"), view("v")}}}, R"(manifest: views: duplicate id "v")"},
      {{{"views", {{{"id", "v"}, {"label", {{"tr", "x"}}}}}}}, R"(manifest: views[0] (v) label has no "en" text, but the plugin declares that language)"},
      {{{"views", {view("v", "", {{"applies", {{"kind", "File"}}}})}}},
       R"(manifest: views[0]: applies.kind "File" must be file, dir or any)"},
      {{{"views", {view("v", "", {{"requires", "review"}})}}},
       R"(manifest: views[0] (v): requires "review", which is not declared in user_permissions)"},
      {{{"actions", {action("a"), action("a")}}}, R"(manifest: actions: duplicate id "a")"},
      {{{"actions", {action("Resize")}}}, R"(manifest: actions[0]: id "Resize" must match ^[a-z0-9][a-z0-9_.-]{0,63}$)"},
      {{{"actions", {action("a", {{"view", "nope"}})}}}, R"(manifest: actions[0]: view "nope" is not declared in views)"},
      {{{"actions", {action("a", {{"output", {{"mode", "version"}}}})}}},
       R"(manifest: actions[0]: output.mode "version" needs the files:write permission)"},
      {{{"actions", {action("a", {{"output", {{"mode", "folder"}}}})}}},
       R"(manifest: actions[0]: output.mode "folder" is chosen per job; declare sibling with output.elsewhere instead)"},
      {{{"actions", {action("a", {{"output", {{"mode", "copy"}}}})}}},
       R"(manifest: actions[0]: output.mode "copy" must be sibling, version or none)"},
      {{{"permissions", {"files:write"}}, {"actions", {action("a", {{"output", {{"mode", "version"}, {"elsewhere", true}}}})}}},
       R"(manifest: actions[0]: output.elsewhere is for a NEW file (mode sibling), not "version")"},
      {{{"permissions", {"files:write"}}, {"actions", {action("a", {{"output", {{"mode", "sibling"}, {"dir", "x"}}}})}}},
       "manifest: actions[0]: output.dir is chosen per job, not declared"},
      {{{"actions", {action("a", {{"applies", {{"writable", true}}}})}}},
       "manifest: actions[0]: applies.writable needs the files:write permission"},
      {{{"actions", {action("a", {{"min_role", "admin"}})}}},
       R"(manifest: actions[0]: min_role "admin" must be viewer, editor or owner)"},
      {{{"actions", {action("a", {{"requires", "x"}})}}},
       R"(manifest: actions[0] (a): requires "x", which is not declared in user_permissions)"},
      {{{"ui", ui}, {"views", {view("s", "setup"), view("p", "page", {{"ui", "p.html"}})}}, {"setup", {{"view", "s"}}},
        {"actions", {action("a", {{"view", "s"}})}}},
       "manifest: actions[0] (a): the setup view is opened by the setup wizard, not by an action"},
  });

  auto m = ParseManifest(test::ManifestWith({{"permissions", {"files:write"}},
                                         {"views", {view("v")}},
                                         {"actions", {action("thumbs", {{"output", {{"mode", "sibling"}}},
                                                                        {"applies", {{"ext", {".PDF", " docx "}}}}})}}}));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Views[0].Placement, "modal");
  EXPECT_EQ(m->Actions[0].Output.Name, "{stem}-thumbs{ext}");
  EXPECT_EQ(m->Actions[0].Applies.Ext, (std::vector<std::string>{"pdf", "docx"}));
  EXPECT_EQ(m->Actions[0].Applies.Kind, "file");
  ASSERT_NE(m->Action("thumbs"), nullptr);
  EXPECT_EQ(m->Action("Thumbs"), nullptr);
  ASSERT_NE(m->View("v"), nullptr);
  EXPECT_FALSE(m->NeedsSetup());
}

TEST(AppManifestBlocks, AppliesRules) {
  struct Case {
    json rule;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{"ext", {"."}}}, "applies.ext[0] is empty"},
      {{{"mime", {"image/*", " "}}}, "applies.mime[1] is empty"},
      {{{"min", 3}, {"max", 2}, {"multi", true}}, "applies.min/max are inconsistent"},
      {{{"min", -1}}, "applies.min/max are inconsistent"},
      {{{"max", 2}}, "applies.max > 1 needs multi: true"},
      {{{"state", {"reviewed@me"}}}, ""},
      {{{"state", {"@me"}}}, R"(applies.state[0] "@me": a personal key is named `<key>@me`)"},
      {{{"no_state", {"ok", "a@b@me"}}}, R"(applies.state[1] "a@b@me": a personal key is named `<key>@me`)"},
      {{{"state", {"reviewed@5"}}}, R"(applies.state[0] "reviewed@5": a personal key is named `<key>@me`)"},
      {{{"state", {std::string(65, 'k')}}},
       "applies.state[0] \"" + std::string(65, 'k') + "\" must be a bare key (no colon, no spaces, at most 64 chars)"},
      {{{"state", {"a:b"}}}, R"(applies.state[0] "a:b" must be a bare key (no colon, no spaces, at most 64 chars))"},
      {{{"ext", {"docx"}}, {"engine_ext", {{"libreoffice", {"odt"}}}}}, ""},
      {{{"ext", {"mp4"}}, {"engine_ext", {{"vlc", {"mkv"}}}}},
       R"(applies.engine_ext: unknown engine "vlc" (known: ffmpeg, ghostscript, imagemagick, office, poppler, rsvg))"},
      {{{"engine_ext", {{"ffmpeg", {"mkv"}}}}}, "applies.engine_ext needs a non-empty ext or mime list to add to"},
      {{{"ext", {"mp4"}}, {"engine_ext", {{"ffmpeg", {"."}}}}}, "applies.engine_ext[ffmpeg][0] is empty"},
  };
  for (const Case& c : cases) {
    auto rule = pluginwire::FromJSON<pluginwire::Applies>(c.rule, pluginwire::Mode::kStrict).value();
    auto st = ValidateApplies(rule);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.rule.dump() << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.rule.dump();
      EXPECT_EQ(st.error().message(), c.err);
    }
  }

  pluginwire::Applies video;
  video.Ext = {"mp4"};
  video.EngineExt = {{"ffmpeg", {"mkv"}}, {"office", {"odp"}}};
  EXPECT_EQ(WithEngineExt({{"ffmpeg", true}}, video).Ext, (std::vector<std::string>{"mp4", "mkv"}));
  EXPECT_EQ(WithEngineExt({{"ffmpeg", false}}, video).Ext, (std::vector<std::string>{"mp4"}));
  EXPECT_EQ(WithEngineExt({{"office", true}, {"ffmpeg", true}}, video).Ext,
            (std::vector<std::string>{"mp4", "mkv", "odp"}));
  EXPECT_TRUE(WithEngineExt({}, video).EngineExt.empty());
  EXPECT_EQ(video.EngineExt.size(), 2u);
}

TEST(AppManifestBlocks, SelectionsMatchRules) {
  auto rule = [](json j) { return pluginwire::FromJSON<pluginwire::Applies>(j, pluginwire::Mode::kStrict).value(); };
  Item pdf{"file", "pdf", "application/pdf", {}};
  Item png{"file", "PNG", "image/png", {}};
  Item dir{"dir", "", "", {}};
  Item signedPdf{"file", "pdf", "application/pdf", {"signed@me"}};
  Item b{"file", "txt", "text/plain", {"b"}};
  Item c{"file", "txt", "text/plain", {"c"}};
  struct Case {
    const char* what;
    std::vector<Item> items;
    json rule;
    bool want;
  };
  const std::vector<Case> cases = {
      {"nothing selected", {}, {{"kind", "any"}}, false},
      {"two without multi", {pdf, pdf}, {{"kind", "file"}, {"ext", {"pdf"}}, {"multi", false}}, false},
      {"two with multi and max 2", {pdf, pdf}, {{"kind", "file"}, {"ext", {"pdf"}}, {"multi", true}, {"max", 2}}, true},
      {"three over max", {pdf, pdf, pdf}, {{"kind", "file"}, {"multi", true}, {"max", 2}}, false},
      {"below min", {pdf}, {{"kind", "file"}, {"min", 2}, {"multi", true}}, false},
      {"a folder for files", {dir}, {{"kind", "file"}}, false},
      {"a folder for any", {dir}, {{"kind", "any"}}, true},
      {"signed@me refused", {signedPdf}, {{"kind", "file"}, {"no_state", {"signed@me"}}}, false},
      {"one of the states", {b}, {{"kind", "file"}, {"state", {"a", "b"}}}, true},
      {"none of the states", {c}, {{"kind", "file"}, {"state", {"a", "b"}}}, false},
      {"no_state c", {c}, {{"kind", "file"}, {"no_state", {"c"}}}, false},
      {"image family", {png}, {{"kind", "file"}, {"mime", {"image/*"}}}, true},
      {"not the family", {pdf}, {{"kind", "file"}, {"mime", {"image/*"}}}, false},
      {"extension over type", {png}, {{"kind", "file"}, {"ext", {"png"}}, {"mime", {"text/plain"}}}, true},
      {"no type rule", {pdf}, {{"kind", "file"}}, true},
  };
  for (const Case& t : cases) EXPECT_EQ(Matches(t.items, rule(t.rule)), t.want) << t.what;
}

TEST(AppManifestBlocks, PagesRoutesSetupAndViewerBlocks) {
  const json ui = {{"bundle", {{"sha256", std::string(64, 'a')}}}};
  const json viewer = view("edit", "viewer", {{"ui", "edit.html"}, {"applies", {{"ext", {"md"}}}}});
  json nine = json::array();
  for (int i = 0; i < 9; ++i) nine.push_back({{"id", "r" + std::to_string(i)}, {"label", {{"en", "R"}}}});
  json eight = nine;
  eight.erase(8);
  const json route = {{"id", "go"}, {"label", {{"en", "Go"}}}};
  test::RunRows({
      {{{"languages", {"en", "tr"}}, {"label", {{"en", "T"}, {"tr", "T"}}}, {"permissions", {"public_pages"}},
        {"public_pages", {{{"id", "p"}, {"label", {{"en", "P"}, {"tr", "P"}}}, {"purpose", {{"label", {{"en", "Sign"}}}}}}}}},
       R"(manifest: public_pages[0] (p) purpose.label has no "tr" text, but the app declares that language)"},
      {{{"permissions", {"public_pages"}}, {"public_pages", {{{"id", "p"}, {"label", {{"en", "P"}}}, {"purpose", {{"label", json::object()}}}}}}},
       "manifest: public_pages[0] (p) purpose.label is required"},
      {{{"permissions", {"public_pages"}},
        {"public_pages", {{{"id", "p"}, {"label", {{"en", "P"}}}, {"purpose", {{"label", {{"en", "S"}}}, {"section", "Sign"}}}}}}},
       R"(manifest: public_pages[0] (p) purpose.section "Sign" must match ^[a-z0-9][a-z0-9_.-]{0,63}$)"},
      {{{"permissions", {"public_pages"}}, {"public_pages", {{{"id", "p"}, {"label", {{"en", "P"}}}, {"pin", "mandatory"}}}}},
       R"(manifest: public_pages[0]: pin "mandatory" must be optional, required or none)"},
      {{{"permissions", {"public_pages"}},
        {"public_pages", {{{"id", "p"}, {"label", {{"en", "P"}}}, {"max_ttl_days", 7}, {"default_ttl_days", 30}}}}},
       "manifest: public_pages[0]: default_ttl_days exceeds max_ttl_days"},
      {{{"permissions", {"public_pages"}},
        {"public_pages", {{{"id", "p"}, {"label", {{"en", "P"}}}, {"max_ttl_days", 0}, {"default_ttl_days", 30}}}}},
       ""},
      {{{"public_pages", {{{"id", "p"}, {"label", {{"en", "P"}}}}}}}, "manifest: public_pages need the public_pages permission"},
      {{{"permissions", {"public_routes"}}, {"routes", nine}}, "manifest: at most 8 routes"},
      {{{"permissions", {"public_routes"}}, {"routes", eight}}, ""},
      {{{"routes", {route}}}, "manifest: routes need the public_routes permission"},
      {{{"permissions", {"public_routes"}}}, "manifest: the public_routes permission without routes"},
      {{{"permissions", {"public_routes"}}, {"routes", {{{"id", "go"}, {"label", {{"en", "G"}}}, {"default_prefix", "a/b/c/d"}}}}},
       R"(manifest: routes[0] (go): default_prefix "a/b/c/d": one to three segments of a-z, 0-9 and -)"},
      {{{"permissions", {"public_routes"}}, {"routes", {{{"id", "go"}, {"label", {{"en", "G"}}}, {"default_prefix", "go_x"}}}}},
       R"(manifest: routes[0] (go): default_prefix "go_x": one to three segments of a-z, 0-9 and -)"},
      {{{"permissions", {"public_routes"}}, {"routes", {{{"id", "go"}, {"label", {{"tr", "G"}}}}}}},
       "manifest: routes[0] (go) label: en is required"},
      {{{"permissions", {"public_routes", "link_shortener"}}, {"routes", {route}}, {"link_shortener", {{"route", "nope"}}}},
       R"(manifest: link_shortener: route "nope" is not declared in routes)"},
      {{{"permissions", {"public_routes"}}, {"routes", {route}}, {"link_shortener", {{"route", "go"}}}},
       "manifest: link_shortener needs the link_shortener permission"},
      {{{"permissions", {"public_routes", "link_shortener"}}, {"routes", {route}}},
       "manifest: the link_shortener permission without a link_shortener block"},
      {{{"permissions", {"public_routes", "link_shortener"}}, {"routes", {route}},
        {"link_shortener", {{"route", "go"}, {"requires", "x"}}}},
       R"(manifest: link_shortener: requires "x", which is not declared in user_permissions)"},
      {{{"setup", {{"view", "nope"}}}}, R"(manifest: setup: view "nope" is not declared in views)"},
      {{{"views", {view("m")}}, {"setup", {{"view", "m"}}}}, R"(manifest: setup: view "m" has placement "modal", not setup)"},
      {{{"views", {view("s", "setup"), view("t", "setup")}}, {"setup", {{"view", "s"}}}},
       "manifest: views[1] (t): a setup view is the one setup.view names"},
      {{{"user_permissions", {{{"id", "r"}, {"label", {{"en", "R"}}}}}}, {"views", {view("s", "setup", {{"requires", "r"}})}},
        {"setup", {{"view", "s"}}}},
       "manifest: views[0] (s): a setup view is an administrator's - leave requires out"},
      {{{"setup", {{"reset", {{"warning", {{"tr", "x"}}}}}}}}, "manifest: setup.reset.warning: en is required"},
      {{{"permissions", {"files:co-edit"}}}, R"(manifest: permission "files:co-edit" is derived from the co_edit block - leave it out of permissions)"},
      {{{"encrypted_folders", {{"open", true}}}},
       "manifest: encrypted_folders.open hands the plaintext to the app's interface only, and the manifest has no ui block"},
      {{{"ui", ui}, {"views", {view("v", "viewer", {{"applies", {{"ext", {"md"}}}}, {"ui", ""}})}}, {"encrypted_folders", {{"open", true}}}},
       "manifest: views[0] (v): placement viewer is for the app's own interface - give it a ui file"},
      {{{"ui", ui}, {"views", {view("v", "", {{"ui", "v.html"}})}}, {"encrypted_folders", {{"open", true}}}},
       "manifest: encrypted_folders.open: an encrypted file opens only in a viewer, and no view is a viewer with a ui file"},
      {{{"ui", ui}, {"views", {viewer}}, {"encrypted_folders", {{"open", true}}}},
       "manifest: encrypted_folders.open needs the files:read permission"},
      {{{"ui", ui}, {"views", {viewer}}, {"co_edit", {{"open", true}}}},
       "manifest: co_edit.open needs the files:read permission - a member opens the document it edits"},
      {{{"co_edit", {{"open", true}}}}, "manifest: co_edit.open is for an app's own interface, and the manifest has no ui block"},
  });

  auto both = ParseManifest(test::ManifestWith({{"permissions", {"files:read", "public_routes"}},
                                            {"ui", ui},
                                            {"views", {viewer}},
                                            {"encrypted_folders", {{"open", true}}},
                                            {"co_edit", {{"open", true}}},
                                            {"routes", {{{"id", "go"}, {"label", {{"en", "G"}}}, {"default_prefix", "/Share/Links/"}}}}}));
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(both->Perms, (std::vector<Permission>{"files:read", "public_routes", "ui", "ui-viewer:.md", "files:e2e-plaintext",
                                                  "files:co-edit"}));
  EXPECT_EQ(both->Routes[0].DefaultPrefix, "share/links");
  EXPECT_TRUE(both->NeedsSetup());
  ASSERT_NE(both->Route("go"), nullptr);
  ASSERT_TRUE(both->Validate().has_value());
  EXPECT_EQ(both->Perms.size(), 6u);

  auto closed = ParseManifest(test::ManifestWith({{"encrypted_folders", {{"open", false}}}}));
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->Perms.empty());
}

TEST(AppManifestBlocks, ThumbnailsNameKindsOfFileThatBecomePermissions) {
  auto thumbs = [](json applies) { return json{{"thumbnails", {{"applies", applies}}}}; };
  const std::string p = "manifest: thumbnails: ";
  test::RunRows({
      {thumbs({{"kind", "dir"}, {"ext", {"psd"}}}), p + "a thumbnail is drawn of a file: applies.kind must be file, not \"dir\""},
      {thumbs({{"kind", "folder"}, {"ext", {"psd"}}}), p + "applies.kind \"folder\" must be file, dir or any"},
      {thumbs(json::object()),
       p + "name the kinds the app draws - give applies.ext or applies.mime (an app may not draw every file)"},
      {thumbs({{"ext", {"psd"}}, {"multi", true}}), p + "the rule names kinds of file (ext, mime) and nothing else"},
      {thumbs({{"ext", {"psd"}}, {"state", {"done"}}}), p + "the rule names kinds of file (ext, mime) and nothing else"},
      {thumbs({{"ext", {"psd"}}, {"writable", true}}), p + "the rule names kinds of file (ext, mime) and nothing else"},
      {thumbs({{"ext", {"ps d"}}}), p + "applies.ext \"ps d\" is not a file extension"},
      {thumbs({{"ext", {"a.b.c.d"}}}), p + "applies.ext \"a.b.c.d\" is not a file extension"},
      {thumbs({{"ext", {" "}}}), p + "applies.ext[0] is empty"},
      {thumbs({{"mime", {"*/*"}}}), p + "applies.mime \"*/*\" is not a media type (a family like image/* is; */* is not)"},
      {thumbs({{"mime", {"image"}}}), p + "applies.mime \"image\" is not a media type (a family like image/* is; */* is not)"},
      {thumbs({{"mime", {"image/*"}}}), ""},
      {thumbs({{"ext", {"tar.gz"}}}), ""},
  });

  // Extensions first, then media types, each once, after the declared
  // permissions; the block's entries normalised.
  auto m = ParseManifest(test::ManifestWith(
      {{"permissions", {"settings"}}, {"thumbnails", {{"applies", {{"ext", {".PDF", "xyz", "pdf"}}, {"mime", {"Image/X-Foo"}}}}}}}));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Perms, (std::vector<Permission>{"settings", "thumbnail:.pdf", "thumbnail:.xyz", "thumbnail:image/x-foo"}));
  EXPECT_EQ(m->Thumbnails->Applies.Ext, (std::vector<std::string>{"pdf", "xyz", "pdf"}));
  EXPECT_EQ(m->Thumbnails->Applies.Kind, "file");
  // Checking again derives nothing twice.
  ASSERT_TRUE(m->Validate().has_value());
  EXPECT_EQ(m->Perms.size(), 4u);
}

TEST(AppManifestBlocks, ModulesHaveTheExportsTheirRoutesNeed) {
  auto m = ParseManifest(test::ManifestWith({{"permissions", {"public_routes", "link_shortener"}},
                                         {"routes", {{{"id", "go"}, {"label", {{"en", "G"}}}}}},
                                         {"link_shortener", {{"route", "go"}}}}))
               .value();
  std::vector<std::string> asked;
  auto only = [&](std::vector<std::string> exports) {
    return [&asked, exports](std::string_view name) -> base::Result<bool> {
      asked.emplace_back(name);
      return std::find(exports.begin(), exports.end(), name) != exports.end();
    };
  };
  EXPECT_TRUE(CheckRouteExports(m, only({"route", "shorten"})).has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"route", "shorten"}));
  auto missing = CheckRouteExports(m, only({"shorten"}));
  ASSERT_FALSE(missing.has_value());
  const MissingExport* me = base::As<MissingExport>(missing.error());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->Code, "refused");
  EXPECT_EQ(me->Message, "the manifest needs a route export, but the module has none");
  auto broken = CheckRouteExports(m, [](std::string_view) -> base::Result<bool> { return base::Fail("module closed"); });
  EXPECT_EQ(broken.error().message(), "module closed");

  asked.clear();
  auto plain = ParseManifest(test::ManifestWith(json::object())).value();
  EXPECT_TRUE(CheckRouteExports(plain, only({})).has_value());
  EXPECT_TRUE(asked.empty());
}

// Route bases and manifests judge prefixes and hosts by one rule.
TEST(AppManifestBlocks, ShortLinkRules) {
  auto reserved = [](std::string_view s) { return s == "api"; };
  EXPECT_EQ(shortlinkrule::CheckPrefix("/A/b/", true, reserved).value(), "a/b");
  auto api = shortlinkrule::CheckPrefix("api", true, reserved);
  ASSERT_FALSE(api.has_value());
  EXPECT_EQ(api.error().message(), "short_link_prefix_reserved");
  EXPECT_EQ(shortlinkrule::CheckHost(" Bücher.example. ").value(), "xn--bcher-kva.example");
  EXPECT_EQ(shortlinkrule::CheckHost("1.2.3.4").error().message(), "short_link_host_invalid");
}

TEST(AppManifestBlocks, OfficeEngineBlock) {
  using nlohmann::json;
  const std::string pin(64, 'a');
  const json ui = {{"ui", json::object()},
                   {"views", {{{"id", "v"}, {"label", {{"en", "V"}}}, {"placement", "page"}, {"ui", "index.html"}}}}};
  auto with = [&](json patch) {
    json m = ui;
    m.merge_patch(patch);
    return m;
  };
  test::RunRows({
      {with({{"engines", {{"office", {{"sha256", pin}}}}}}), ""},
      {with({{"permissions", {" office-engine"}}, {"engines", {{"office", {{"sha256", pin}}}}}}),
       "manifest: permission \" office-engine\" is derived from the engines.office block - leave it out of permissions"},
      {{{"permissions", {"office-engine"}}},
       "manifest: permission \"office-engine\" is derived from the engines.office block - leave it out of permissions"},
      {with({{"engines", json::object()}}), "manifest: engines names no engine (the one an app may bring is office)"},
      {{{"engines", {{"office", {{"sha256", pin}}}}}},
       "manifest: engines.office reads the editor's scripts and fonts from the app's interface bundle, and the manifest "
       "has no ui block"},
      {with({{"engines", {{"office", {{"sha256", std::string(63, 'a')}}}}}}),
       "manifest: engines.office.sha256 must be engine.zip's SHA-256 (64 lower-case hex digits) - the engine runs code "
       "on the server, so it is always pinned"},
      {with({{"engines", {{"office", {{"sha256", pin}, {"editor", "a/../b"}}}}}}),
       "manifest: engines.office.editor \"a/../b\" must be a directory of the interface bundle (a relative path, "
       "forward slashes)"},
  });
  auto m = ParseManifest(
      test::ManifestWith(with({{"engines", {{"office", {{"sha256", " " + std::string(64, 'A') + " "}, {"editor", "/web/office/"}}}}}})));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Engines->Office->SHA256, std::string(64, 'a'));
  EXPECT_EQ(EngineEditorDir(&*m->Engines->Office), "web/office");
  EXPECT_EQ(EngineEditorDir(nullptr), "editor");
  EXPECT_NE(std::find(m->Perms.begin(), m->Perms.end(), "office-engine"), m->Perms.end());
}

}  // namespace
}  // namespace tavmo::appmanifest
