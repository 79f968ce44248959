// The ui block of a manifest: script exceptions, switches, external
// addresses, the pages views open, new documents and viewer rules, and
// the interface permissions they derive in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/appmanifest/manifest.h"
#include "content/appmanifest/manifest_testkit.h"

namespace tavmo::appmanifest {
namespace {

using nlohmann::json;

const json kPage = {{"id", "main"}, {"label", {{"en", "Main"}}}, {"placement", "page"}, {"ui", "index.html"}};

json uiViewer(std::string id, json applies) {
  return {{"id", id}, {"label", {{"en", "V"}}}, {"placement", "viewer"}, {"ui", id + ".html"}, {"applies", applies}};
}

json ext(std::string url, std::string as = "img", std::string sha = "") {
  json x = {{"url", url}, {"as", as}, {"reason", {{"en", "pictures"}}}};
  if (!sha.empty()) x["sha256"] = sha;
  return x;
}

// A manifest with a ui block (the patch merged into the block) and the
// page view, plus other fields.
json withUI(json ui, json more = json::object()) {
  json m = {{"ui", ui}, {"views", {kPage}}};
  m.merge_patch(more);
  return m;
}

TEST(AppManifestUI, TheBlockRules) {
  json many = json::array();
  for (int i = 0; i < 33; ++i) many.push_back({{"url", "https://cdn" + std::to_string(i) + ".example.org/a.png"}, {"as", "nope"}});
  const std::string sha(64, 'a');
  test::RunRows({
      {withUI({{"bundle", {{"sha256", "abc"}}}}), "manifest: ui.bundle.sha256 must be 64 hex characters"},
      {withUI({{"bundle", {{"sha256", std::string(64, 'A')}}}}), ""},
      {withUI({{"csp", {" unsafe-eval "}}}), ""},
      {withUI({{"csp", {"'unsafe-eval'"}}}),
       R"(manifest: ui.csp[0] "'unsafe-eval'": the exceptions an interface may ask for are "unsafe-eval" and "wasm-unsafe-eval")"},
      {withUI({{"external", {ext("https://cdn.example.org/a.js", "Script")}}}),
       "manifest: ui.external[0]: a script is never loaded from outside the package - the package's sha256 is what the "
       "administrator approved, and a script from anywhere else would make it mean nothing. Put the script in the bundle"},
      {withUI({{"external", {ext("https://cdn.example.org/api/", "connect")}}}),
       "manifest: ui.external[0]: an interface does not talk to the network. Ask your module (engine.call) for the data; "
       "the module's http:<host> permission is approved by the administrator and every request goes through the server"},
      {withUI({{"external", {ext("https://cdn.example.org/a.png", "frame")}}}),
       R"(manifest: ui.external[0]: as "frame" must be style, font, img or media)"},
      {withUI({{"external", {ext("https://cdn.example.org/a.png", "img", "xyz")}}}),
       "manifest: ui.external[0]: sha256 must be 64 hex characters"},
      {withUI({{"external", {ext("https://intranet/x.css", "style")}}}),
       R"(manifest: ui.external[0]: "https://intranet/x.css": "intranet" is not a public host name)"},
      {withUI({{"external", {ext("https://box.lan/x.css", "style")}}}),
       R"(manifest: ui.external[0]: "https://box.lan/x.css": "box.lan" is not a public host name)"},
      {withUI({{"external", {ext("https://93.184.216.34/x.css", "style")}}}),
       R"(manifest: ui.external[0]: "https://93.184.216.34/x.css": name the host, not an IP address)"},
      {withUI({{"external", {ext("https://cdn.example.org/")}}}),
       R"(manifest: ui.external[0]: "https://cdn.example.org/": name a file or a folder (a path ending in /), not the whole site)"},
      {withUI({{"external", {ext("https://cdn.example.org/a%2Fb.png")}}}),
       R"(manifest: ui.external[0]: "https://cdn.example.org/a%2Fb.png": an escaped separator or dot is not a path)"},
      {withUI({{"external", {ext("https://cdn.example.org/a%20b.png")}}}), ""},
      {withUI({{"external", {ext("https://cdn.example.org/img/")}}}), ""},
      {withUI({{"external", {ext("https://cdn.example.org/img/", "img", sha)}}}),
       R"(manifest: ui.external[0]: "https://cdn.example.org/img/": a mirrored address (one with sha256) is ONE file; a folder can only be live)"},
      {withUI({{"external", many}}), "manifest: ui.external: at most 32 addresses"},
      {withUI({{"external", {ext("https://cdn.example.org/a.png"), ext(" https://cdn.example.org/a.png ")}}}),
       R"(manifest: ui.external: "https://cdn.example.org/a.png" is named twice)"},
      {withUI({{"external", {ext("https://cdn.example.org/a.png")}}},
              {{"languages", {"en", "de"}}, {"label", {{"de", "T"}}}, {"views", {{{"id", "main"}, {"label", {{"en", "M"}, {"de", "M"}}}, {"ui", "index.html"}}}}}),
       R"(manifest: ui.external[0] (https://cdn.example.org/a.png) has no "de" reason, but the app declares that language - the administrator reads it before allowing the address)"},
      {{{"ui", json::object()}, {"views", {{{"id", "v"}, {"label", {{"en", "V"}}}}}}},
       "manifest: the ui block is opened by no view - give a view `ui: \"index.html\"`"},
      {{{"views", {kPage}}}, R"(manifest: views[0] (main) opens "index.html", but the manifest has no ui block)"},
      {withUI(json::object(), {{"views", {{{"id", "main"}, {"label", {{"en", "M"}}}, {"ui", "../x.html"}}}}}),
       R"(manifest: views[0] (main): ui "../x.html" is not a relative path inside the bundle)"},
      {withUI(json::object(), {{"views", {{{"id", "main"}, {"label", {{"en", "M"}}}, {"ui", "app.js"}}}}}),
       R"(manifest: views[0] (main): ui "app.js" must be an .html file)"},
      {withUI(json::object(), {{"views", {{{"id", "main"}, {"label", {{"en", "M"}}}, {"ui", "Index.HTM"}}}}}), ""},
  });
}

TEST(AppManifestUI, ViewersAndNewDocuments) {
  const json md = uiViewer("md", {{"ext", {"md"}}});
  auto doc = [](json d) {
    json base = {{"ext", "md"}, {"label", {{"en", "Note"}}}, {"view", "md"}};
    base.merge_patch(d);
    return base;
  };
  auto docs = [&](json list, json perms = {"files:write"}) {
    return withUI(json::object(), {{"permissions", perms}, {"views", {kPage, md}}, {"new_documents", list}});
  };
  json nine = json::array();
  for (int i = 0; i < 9; ++i) nine.push_back(doc({{"ext", "e" + std::to_string(i)}}));
  test::RunRows({
      {withUI(json::object(), {{"views", {kPage, uiViewer("v", {{"kind", "dir"}, {"ext", {"md"}}})}}}),
       R"(manifest: views[1] (v): a viewer opens files: applies.kind must be file, not "dir")"},
      {withUI(json::object(), {{"views", {kPage, uiViewer("v", json::object())}}}),
       "manifest: views[1] (v): a viewer names the files it opens: give applies.ext or applies.mime (a viewer with no "
       "rule would open every file)"},
      {withUI(json::object(), {{"views", {kPage, uiViewer("v", {{"mime", {"image/*"}}})}}}), ""},
      {withUI(json::object(), {{"views", {kPage, uiViewer("v", {{"mime", {"*/*"}}})}}}),
       R"(manifest: views[1] (v): applies.mime "*/*" is not a media type (a family like image/* is; */* is not))"},
      {withUI(json::object(), {{"views", {kPage, uiViewer("v", {{"ext", {"MD!"}}})}}}),
       R"(manifest: views[1] (v): applies.ext "md!" is not a file extension)"},
      {{{"views", {md}}, {"permissions", {"files:write"}}, {"new_documents", {doc(json::object())}}},
       "manifest: new_documents open in the app's interface, and the manifest has no ui block"},
      {docs({doc(json::object())}, json::array()),
       "manifest: new_documents need the files:write permission - a new document is saved by the app"},
      {docs(nine), "manifest: new_documents: at most 8"},
      {docs({doc({{"ext", ".md"}})}), R"(manifest: new_documents[0]: ext ".md" is a lower-case file extension without the dot)"},
      {docs({doc(json::object()), doc({{"ext", " md "}})}), "manifest: new_documents: .md is named twice"},
      {docs({doc({{"label", {{"en", " "}}}})}), "manifest: new_documents[0] (.md): label.en is required"},
      {docs({doc({{"view", "main"}})}),
       R"(manifest: new_documents[0] (.md): view "main" is not one of the app's viewer views - a new document opens in one)"},
      {docs({doc({{"ext", "txt"}})}), R"(manifest: new_documents[0] (.txt): view "md" does not open .txt files)"},
      {docs({doc({{"template", "/t.md"}})}),
       R"(manifest: new_documents[0] (.md): template "/t.md" is not a relative path inside the bundle)"},
      {docs({doc({{"template", " templates/empty.md "}})}), ""},
  });
  // A viewer that names media types opens the kinds a standard table
  // gives them; a two-part extension is one extension.
  test::RunRows({
      {withUI(json::object(), {{"permissions", {"files:write"}},
                               {"views", {kPage, uiViewer("w", {{"mime", {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}}})}},
                               {"new_documents", {{{"ext", "docx"}, {"label", {{"en", "Doc"}}}, {"view", "w"}}}}}),
       ""},
      {withUI(json::object(), {{"permissions", {"files:write"}},
                               {"views", {kPage, uiViewer("t", {{"ext", {"tar.gz"}}})}},
                               {"new_documents", {{{"ext", "tar.gz"}, {"label", {{"en", "Archive"}}}, {"view", "t"}}}}}),
       ""},
  });
}

TEST(AppManifestUI, DerivedPermissionsReasonsAndNormalForms) {
  const std::string pin = std::string(64, 'B');
  json m = withUI({{"bundle", {{"sha256", " " + pin + " "}}},
                   {"csp", {"wasm-unsafe-eval", " unsafe-eval", "wasm-unsafe-eval"}},
                   {"print", true},
                   {"download", true},
                   {"external", {ext(" https://fonts.example.org/f/ ", " FONT "), ext("https://cdn.example.org/logo.png", "img", pin)}}},
                  {{"permissions", {"files:read", "files:write"}},
                   {"views", {kPage, uiViewer("md", {{"ext", {".MD"}}, {"mime", {"text/markdown"}}})}},
                   {"new_documents", {{{"ext", " md "}, {"label", {{"en", "Note"}}}, {"view", " md "}, {"template", " t.md "}}}}});
  auto parsed = ParseManifest(test::ManifestWith(m));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const std::vector<Permission> want = {"files:read",  "files:write", "ui",
                                        "ui:wasm-eval", "ui:eval",     "ui:download",
                                        "ui:print",     "ui-net:font:https://fonts.example.org/f/",
                                        "ui-viewer:.md", "ui-viewer:text/markdown", "ui-new:.md"};
  EXPECT_EQ(parsed->Perms, want);
  const pluginwire::UISpec& ui = *parsed->UI;
  EXPECT_EQ(ui.Bundle.SHA256, std::string(64, 'b'));
  EXPECT_EQ(ui.CSP, (std::vector<std::string>{"wasm-unsafe-eval", "unsafe-eval", "wasm-unsafe-eval"}));
  EXPECT_EQ(ui.External[0].URL, "https://fonts.example.org/f/");
  EXPECT_EQ(ui.External[0].As, "font");
  EXPECT_EQ(ui.External[1].SHA256, std::string(64, 'b'));
  EXPECT_EQ(parsed->NewDocuments[0].Ext, "md");
  EXPECT_EQ(parsed->NewDocuments[0].View, "md");
  EXPECT_EQ(parsed->NewDocuments[0].Template, "t.md");
  // Only the live address has a reason to show; the mirrored one is in
  // the bundle's digest-pinned files.
  ASSERT_EQ(parsed->UIReasons.size(), 1u);
  EXPECT_EQ(parsed->UIReasons.at("ui-net:font:https://fonts.example.org/f/").at("en"), "pictures");
  auto views = parsed->UIViews();
  EXPECT_EQ(views.size(), 2u);
  EXPECT_TRUE(views.contains("main") && views.contains("md"));
  // Validating again derives nothing twice.
  ASSERT_TRUE(parsed->Validate().has_value());
  EXPECT_EQ(parsed->Perms, want);
  EXPECT_EQ(parsed->UIReasons.size(), 1u);
}

// ui.extras: package_fetch first, kinds of the table only, a catalogue's
// address and pin written back trimmed (the pin in lower case).
TEST(AppManifestUI, TheExtrasBlock) {
  const std::string pin(64, 'a');
  auto dicts = [](json entry) { return json{{"dictionaries", entry}}; };
  test::RunRows({
      {withUI({{"extras", dicts(json::object())}}),
       "manifest: ui.extras needs ui.package_fetch: the interface reads the files an administrator adds from its own "
       "package address"},
      {withUI({{"package_fetch", true}, {"extras", dicts(json::object())}}), ""},
      {withUI({{"package_fetch", true}, {"extras", {{"fonts", json::object()}}}}),
       R"(manifest: ui.extras: "fonts" is not a kind of file tavmo lets an administrator add (dictionaries))"},
      {withUI({{"package_fetch", true}, {"extras", dicts({{"catalog", {{"url", "  "}, {"sha256", pin}}}})}}),
       "manifest: ui.extras.dictionaries.catalog.url is empty"},
      {withUI({{"package_fetch", true}, {"extras", dicts({{"catalog", {{"url", "extras.json"}, {"sha256", "abc"}}}})}}),
       "manifest: ui.extras.dictionaries.catalog.sha256 must be 64 hex characters: a catalog is pinned like the bundle"},
      {withUI({{"extras", json::object()}}), ""},
  });
  auto m = ParseManifest(test::ManifestWith(withUI(
      {{"package_fetch", true},
       {"extras", dicts({{"catalog", {{"url", " extras.json "}, {"sha256", " " + std::string(64, 'A') + " "}}}})}})));
  ASSERT_TRUE(m) << m.error().message();
  const pluginwire::UIBundle& c = *m->UI->Extras.at("dictionaries").Catalog;
  EXPECT_EQ(c.URL, "extras.json");
  EXPECT_EQ(c.SHA256, pin);
}

}  // namespace
}  // namespace tavmo::appmanifest
