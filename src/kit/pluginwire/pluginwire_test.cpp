#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/pluginwire/codec.h"
#include "kit/pluginwire/manifest.h"
#include "kit/pluginwire/messages.h"
#include "kit/pluginwire/outbound.h"
#include "kit/pluginwire/text.h"

namespace tavmo::pluginwire {
namespace {

TEST(PluginWireText, TextGetFallsBackInOrder) {
  struct Case {
    Text t;
    std::string tag, want;
  };
  const std::vector<Case> cases = {
      {{{"pt", "a"}, {"en", "b"}}, "pt-br", "a"},
      {{{"pt", "a"}, {"en", "b"}}, "pt-BR", "a"},
      {{{"pt", "a"}, {"en", "b"}}, "pt_BR", "a"},
      {{{"pt-br", "x"}, {"pt", "a"}}, "PT_br", "x"},
      {{{"de", "x"}, {"fr", "y"}}, "it", "x"},
      {{{"en", ""}, {"tr", "t"}}, "it", "t"},
      {{{"tr", ""}, {"en", "e"}}, "tr", "e"},
      {{{"EN", "e"}, {"de", "d"}}, "it", "e"},
      {{{"en", "e"}}, "", "e"},
      {{{"en", ""}}, "en", ""},
      {{}, "en", ""},
      {{{"-x", "odd"}, {"en", "e"}}, "-x", "odd"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextGet(c.t, c.tag), c.want) << c.tag;
}

TEST(PluginWireText, FillMessageReplacesInEveryLanguage) {
  Text t{{"en", "{who} locked it, {who} said"}, {"tr", "{who} kilitledi"}};
  Text filled = FillMessage(t, {{"who", "Ada"}});
  EXPECT_EQ(filled, (Text{{"en", "Ada locked it, Ada said"}, {"tr", "Ada kilitledi"}}));
  EXPECT_EQ(FillMessage(t, {}), t);
  EXPECT_EQ(FillMessage({{"en", "{a}{b}"}}, {{"a", "1"}, {"b", "2"}}), (Text{{"en", "12"}}));
}

TEST(PluginWireText, KeysAndScripts) {
  struct KeyCase {
    std::string key;
    bool ok;
  };
  const std::vector<KeyCase> keys = {
      {"server.menu.files", true},    {"a-b_C9", true},          {"server..menu", false},
      {"server.__proto__.x", false},  {"prototype", false},      {"a.constructor", false},
      {"server.menu files", false},   {"", false},               {".a", false},
      {std::string(128, 'a'), true},  {std::string(129, 'a'), false}, {"a.b\xc3\xa9", false},
  };
  for (const KeyCase& c : keys) EXPECT_EQ(UILocaleKeyOK(c.key), c.ok) << c.key;

  struct TagCase {
    std::string tag;
    bool rtl;
  };
  const std::vector<TagCase> tags = {{"ar", true},       {"fa-IR", true},  {"pa-Arab", true}, {"en", false},
                                     {"az-Latn", false}, {" HE ", true},   {"ur-Latn", false}, {"", false}};
  for (const TagCase& c : tags) EXPECT_EQ(IsRTL(c.tag), c.rtl) << c.tag;
}

// One row of a decoder table: the document, the mode, and either the
// error it fails with or the JSON it encodes back to (empty: the input).
struct Row {
  std::string in;
  Mode mode;
  std::string err;
  std::string out;
};

template <class T>
void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    auto got = Decode<T>(r.in, r.mode);
    if (!r.err.empty()) {
      ASSERT_FALSE(got.has_value()) << r.in;
      EXPECT_EQ(got.error().message(), r.err) << r.in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << r.in << ": " << got.error().message();
    EXPECT_EQ(Encode(*got), r.out.empty() ? r.in : r.out) << r.in;
  }
}

constexpr Mode S = Mode::kStrict;
constexpr Mode L = Mode::kLenient;

TEST(PluginWireCodec, Fields) {
  RunRows<Field>({
      {R"({"key":"n","type":"string","label":{"en":"Name","tr":"Ad"}})", S, "", ""},
      {R"({"key":"n","type":"string","label":"Name"})", S, "", ""},
      {R"({"key":"n","label":"Name"})", S, "", R"({"key":"n","type":"","label":"Name"})"},
      {R"({"key":"n","label":42})", S, R"(field "n" label: expected a string or a {"en": …} map, got 42)", ""},
      {R"({"key":"n","label":"a","help":[1]})", S, R"(field "n" help: expected a string or a {"en": …} map, got [1])", ""},
      {R"({"key":"n","label":"a","placeholder":{"en":3}})", S,
       R"(field "n" placeholder: expected a string or a {"en": …} map, got {"en":3})", ""},
      {R"({"key":"n","label":null,"help":"  "})", S, "", R"({"key":"n","type":"","label":"","help":"  "})"},
      // Unknown keys inside a field are ignored even by the strict reader.
      {R"({"key":"n","type":"int","label":"N","min":0,"max":9,"x-note":1})", S, "",
       R"({"key":"n","type":"int","label":"N","min":0,"max":9})"},
      {R"({"key":"n","type":"int","label":"N","min":1.5})", S, "min: expected a whole number, got 1.5", ""},
      {R"({"key":"c","type":"select","label":"C","help":{"en":"H"},"required":true,"secret":true,"default":["a"],)"
       R"("placeholder":"P","options":[{"value":"a","label":{"en":"A","tr":"Ā"}},{"value":"b","label":"B"}],)"
       R"("multi":true,"style":"choice","show_when":{"key":"k","equals":["1"]},"required_when":{"key":"k","equals":["2"]}})",
       S, "", ""},
      {R"({"key":"c","options":[{"value":5,"label":"five"},{"value":true,"label":"t"},{"value":null,"label":"n"}]})", S, "",
       R"({"key":"c","type":"","label":"","options":[{"value":"5","label":"five"},{"value":"true","label":"t"},{"value":"","label":"n"}]})"},
      {R"({"key":"c","options":[{"value":"a","label":false}]})", S,
       R"(options[0].label: expected a string or a {"en": …} map, got false)", ""},
      {R"([])", S, "expected an object, got []", ""},
  });
}

TEST(PluginWireCodec, FieldLocalized) {
  auto f = Decode<Field>(R"({"key":"n","label":{"en":"Name","tr":"Ad"},"help":"plain",)"
                         R"("options":[{"value":"a","label":{"en":"A","tr":"Ā"}}]})",
                         S);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Label, "Name");
  Field tr = f->Localized("tr-TR");
  EXPECT_EQ(Encode(tr), R"({"key":"n","type":"","label":"Ad","help":"plain","options":[{"value":"a","label":"Ā"}]})");
  EXPECT_EQ(f->Localized("de").Label, "Name");
}

TEST(PluginWireCodec, Manifests) {
  RunRows<Manifest>({
      {R"({"name":"x","surprise":1})", S, R"(unknown key "surprise")", ""},
      {R"({"name":"x","surprise":1})", L, "",
       R"({"manifest_version":0,"name":"x","version":"","label":{},"permissions":[],"limits":{}})"},
      {R"({"name":"x","actions":[{"id":"a"},{"id":"b","applies":{"kind":"file","x":1}}]})", S,
       R"(actions[1].applies: unknown key "x")", ""},
      {R"({"name":"x","actions":[{"id":"a","label":{"en":7}}]})", L, "actions[0].label.en: expected a string, got 7",
       ""},
      {R"({"name":"x","settings":[{"key":"k","label":"K","odd":true}]})", S, "",
       R"({"manifest_version":0,"name":"x","version":"","label":{},"permissions":[],"settings":[{"key":"k","type":"","label":"K"}],"limits":{}})"},
      {R"({"name":"x","settings":[{"key":"k","label":5}]})", S,
       R"(settings[0]: field "k" label: expected a string or a {"en": …} map, got 5)", ""},
      {R"({"manifest_version":"1"})", S, R"(manifest_version: expected a whole number, got "1")", ""},
      {R"({"name":"x","wasm":null,"ui":null,"limits":null})", S, "",
       R"({"manifest_version":0,"name":"x","version":"","label":{},"permissions":[],"limits":{}})"},
      {R"({"name":"x",)", S, "syntax error at byte 12: parse error at line 1, column 13: syntax error while parsing object key - unexpected "
       "end of input; expected string literal",
       ""},
  });
}

TEST(PluginWireCodec, LanguagePack) {
  auto pack = Decode<Manifest>(R"({"ui_locales":{"tr":{"server.menu.files":"Dosyalar"}},"languages":["en","tr"]})", S);
  ASSERT_TRUE(pack.has_value());
  EXPECT_TRUE(pack->IsLanguagePack());
  auto app = Decode<Manifest>(
      R"({"ui_locales":{"tr":{"a":"b"}},"languages":["en"],"settings":[{"key":"k","label":"K"}]})", S);
  ASSERT_TRUE(app.has_value());
  EXPECT_FALSE(app->IsLanguagePack());
  EXPECT_FALSE(Manifest{}.IsLanguagePack());
}

// Every message decodes and encodes back to the same text: key order,
// omission and nesting, each record of the kit at least once.
TEST(PluginWireCodec, RoundTrips) {
  struct Trip {
    const char* name;
    std::function<base::Result<std::string>(std::string_view)> run;
    std::string doc;
  };
  auto trip = [](auto tag) {
    using T = decltype(tag);
    return [](std::string_view in) -> base::Result<std::string> { return Encode(TRY(Decode<T>(in, S))); };
  };
  const std::string context =
      R"({"inputs":[{"ref":"in:1","name":"a.txt","size":3,"mime":"text/plain","path_rel":"d/a.txt","path":"home://d/a.txt","read_only":true}],)"
      R"("actor":{"id":7,"email":"a@example.org","name":"Ada","role":"user","ip":"192.0.2.1","permissions":["review"]},)"
      R"("locale":"tr","settings":{"mode":"fast"},"engines":{"ffmpeg":true,"office":false},"share_max_ttl_days":30,)"
      R"("home":"home://","routes":{"go":[{"id":4,"url":"https://t.example/go","default":true}]}})";
  const std::string surface =
      R"({"title":{"en":"T"},"size":"lg","state":{"step":2},"nodes":[{"id":"n1","type":"row","props":{"gap":1},)"
      R"("children":[{"type":"text","props":{"text":"hi"}}]}],"actions":[{"id":"go","label":{"en":"Go"},"primary":true,)"
      R"("danger":true,"disabled":true}],"toast":{"en":"Saved"},"done":true,"job":{"action_id":"a","params":{"p":1},)"
      R"("output":{"mode":"sibling","name":"{stem}-x{ext}","elsewhere":true,"dir":"home://out"}},"errors":{"k":{"en":"bad"}},)"
      R"("open":{"path":"home://a.txt","view":"v"},"sections":[{"id":"s","label":{"en":"S"},"count":0}],"section":"s"})";
  const std::vector<Trip> trips = {
      {"manifest", trip(Manifest{}),
       R"({"manifest_version":1,"name":"tidy","version":"1.2.0","label":{"en":"Tidy","tr":"Düzen"},"description":{"en":"D"},)"
       R"("icon":"broom","homepage":"https://example.org","tavmo":">=1.0.0 <2.0.0","min_tavmo":"v1.0.0",)"
       R"("permissions":["files:read","files:write"],"languages":["en","tr"],"ui_locales":{"tr":{"server.x":"y"}},)"
       R"("permission_reasons":{"files:read":{"en":"to read"}},"settings":[{"key":"k","type":"bool","label":"K"}],)"
       R"("actions":[{"id":"a","label":{"en":"A"},"icon":"i","applies":{"kind":"file","ext":["txt"],"mime":["text/*"],)"
       R"("multi":true,"min":1,"max":5,"state":["done@me"],"no_state":["busy"],"engine_ext":{"office":["docx"]},"writable":true},)"
       R"("view":"v","confirm":{"en":"Sure?"},"min_role":"editor","danger":true,"output":{"mode":"sibling","name":"{stem}-a{ext}",)"
       R"("elsewhere":true},"limits":{"timeout_s":60},"hidden":true,"requires":"review"}],)"
       R"("user_permissions":[{"id":"review","label":{"en":"Review"},"description":{"en":"R"},"default":"user"}],)"
       R"("views":[{"id":"v","placement":"viewer","label":{"en":"V"},"applies":{"kind":"file","ext":["txt"]},"size":"lg",)"
       R"("ui":"view.html","requires":"review"}],"public_pages":[{"id":"p","label":{"en":"P"},"pin":"optional",)"
       R"("default_ttl_days":7,"max_ttl_days":30,"purpose":{"label":{"en":"Sign"},"revoke":{"en":"Stop"},"section":"sign"}}],)"
       R"("limits":{"memory_pages":256,"call_timeout_s":20,"max_input_bytes":1000},"wasm":{"url":"https://example.org/m.wasm",)"
       R"("sha256":"ab"},"ui":{"bundle":{"url":"https://example.org/ui.zip","sha256":"cd"},"csp":["wasm-unsafe-eval"],)"
       R"("external":[{"url":"https://cdn.example.org/f.woff2","as":"font","sha256":"ef","reason":{"en":"font"}}],)"
       R"("package_fetch":true,"download":true,"frame_package":true,"connect_blob":true,"print":true,)"
       R"("extras":{"fonts":{"catalog":{"url":"https://example.org/fonts.zip"}}}},"new_documents":[{"ext":"txt",)"
       R"("label":{"en":"Note"},"view":"v","template":"blank.txt"}],"messages":{"locked":{"en":"{who} edits"}},)"
       R"("thumbnails":{"applies":{"ext":["txt"]}},"encrypted_folders":{"open":true},"co_edit":{"open":true},)"
       R"("engines":{"office":{"url":"https://example.org/engine.zip","sha256":"01","editor":"editor"}},)"
       R"("routes":[{"id":"go","label":{"en":"Go"},"default_prefix":"go"}],"setup":{"view":"setup",)"
       R"("reset":{"warning":{"en":"All gone"}}},"link_shortener":{"route":"go","requires":"review"}})"},
      {"describe", trip(DescribeInput{}), R"({"host_version":"1.4.0","locale":"en"})"},
      {"action_run", trip(ActionRunInput{}),
       R"({"job_id":"j1","action_id":"a","params":{"x":[1,2]},"inputs":[{"ref":"in:1","name":"a","size":0}],)"
       R"("output":{"mode":"none"},"actor":{"id":3},"locale":"en","settings":{"s":"v"},"engines":{"ffmpeg":true},)"
       R"("share_max_ttl_days":0})"},
      {"action_run_output", trip(ActionRunOutput{}),
       R"({"ok":true,"outputs":[{"ref":"out:1","name":"b.txt"}],"message":{"en":"Done"},"surface":)" + surface + "}"},
      {"view_event", trip(ViewEventInput{}),
       R"({"view_id":"v","event":"action","action_id":"go","state":{"a":1},"data":{"values":{"k":"v"}},"context":)" +
           context + "}"},
      {"ui_call", trip(UICallInput{}), R"({"view_id":"v","method":"save","params":[1,"two"],"context":{}})"},
      {"ui_call_output", trip(UICallOutput{}), R"({"result":{"ok":1},"error":{"en":"No"}})"},
      {"tick", trip(TickInput{}),
       R"({"now":"2030-01-01T09:00:00Z","window_start":"2030-01-01T09:00:00.5Z","window_end":"2030-01-01T10:00:00Z",)"
       R"("max_items":64,"max_paths":16,"locale":"en","settings":{"a":"b"},"engines":{"office":true}})"},
      {"tick_output", trip(TickOutput{}),
       R"({"items":[{"key":"k","due_at":"2030-01-02T00:00:00Z","action_id":"a","paths":["home://a"],"params":{"p":true}}],)"
       R"("note":{"en":"planned"}})"},
      {"route", trip(RouteInput{}),
       R"({"route":"go","base":{"id":1,"url":"https://t.example"},"path":"abc+","query":"a=1","method":"GET",)"
       R"("countable":false,"locale":"en","settings":{"a":"b"}})"},
      {"route_output", trip(RouteOutput{}),
       R"({"redirect":"https://example.org","page":{"title":{"en":"T"},"text":{"en":"B"},"link":"https://example.org",)"
       R"("link_label":{"en":"Open"}},"miss":true})"},
      {"shorten", trip(ShortenInput{}),
       R"({"target":{"kind":"share","url":"https://h.example/s/tok","link":"tok","name":"a.txt"},"existing":true,)"
       R"("bases":[{"id":1,"url":"https://t.example"}],"actor":{"id":2},"locale":"en","settings":{"a":"b"}})"},
      {"shorten_output", trip(ShortenOutput{}), R"({"url":"https://t.example/x","error":{"en":"No"}})"},
      {"thumbnail", trip(ThumbnailInput{}),
       R"({"file":{"ref":"in:1","name":"a.txt","size":9},"ext":"txt","max_width":256,"max_height":128,)"
       R"("max_output_bytes":1000,"locale":"en","settings":{"a":"b"}})"},
      {"thumbnail_output", trip(ThumbnailOutput{}), R"({"image":"iVBORw0K"})"},
      {"reset", trip(ResetInput{}), R"({"removing":true,"settings":{"a":"b"}})"},
      {"host_error", trip(HostError{}), R"({"code":"not_found","message":"no such file"})"},
  };
  for (const Trip& t : trips) {
    auto out = t.run(t.doc);
    ASSERT_TRUE(out.has_value()) << t.name << ": " << out.error().message();
    EXPECT_EQ(*out, t.doc) << t.name;
  }
}

// What a record of empty values is written as: only the members that are
// always written.
TEST(PluginWireCodec, EmptyRecordsKeepOnlyTheirFixedKeys) {
  EXPECT_EQ(Encode(Manifest{}), R"({"manifest_version":0,"name":"","version":"","label":{},"permissions":[],"limits":{}})");
  EXPECT_EQ(Encode(Action{}), R"({"id":"","label":{},"applies":{},"output":{"mode":""},"limits":{}})");
  EXPECT_EQ(Encode(Surface{}), R"({"nodes":[]})");
  EXPECT_EQ(Encode(ViewEventInput{}), R"({"view_id":"","event":"","context":{}})");
  EXPECT_EQ(Encode(RouteOutput{}), "{}");
  EXPECT_EQ(Encode(UICallOutput{}), "{}");
  EXPECT_EQ(Encode(TickInput{}),
            R"({"now":"1970-01-01T00:00:00Z","window_start":"1970-01-01T00:00:00Z","window_end":"1970-01-01T00:00:00Z","max_items":0,"max_paths":0})");
}

TEST(PluginWireCodec, MessagesRefuseWhatTheyCannotHold) {
  RunRows<Surface>({
      {R"({"nodes":[{"type":"text","children":[{"type":"x","props":[]}]}]})", L,
       "nodes[0].children[0].props: expected an object, got []", ""},
      {R"({"nodes":[],"size":"huge","extra":1})", L, "", R"({"nodes":[]})"},
      {R"({"nodes":[],"extra":1})", S, R"(unknown key "extra")", ""},
      {R"({"nodes":{}})", L, "nodes: expected a list, got {}", ""},
      {R"({"nodes":[],"job":{"action_id":"a","params":"x"}})", L, "job.params: expected an object, got \"x\"", ""},
  });
  RunRows<TickOutput>({
      {R"({"items":[{"key":"k","due_at":"2030-01-01"}]})", L, R"(items[0].due_at: expected an RFC 3339 time, got "2030-01-01")",
       ""},
  });
  RunRows<ThumbnailOutput>({{R"({"image":"not base64!"})", L, R"(image: expected Base64 text, got "not base64!")", ""}});
  RunRows<RouteInput>({{R"({"base":{"id":-1.0}})", L, "base.id: expected a whole number, got -1.0", ""}});
}

TEST(PluginWireCodec, OutsideBytesAreBounded) {
  std::string big = R"({"nodes":[],"state":{"pad":")" + std::string(kMaxMessageBytes, 'a') + R"("}})";
  auto got = Decode<Surface>(big, L);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "the document is " + std::to_string(big.size()) + " bytes, over the limit of 1048576 bytes");
  EXPECT_TRUE(Decode<Manifest>(R"({"name":"x","description":{"en":")" + std::string(2 << 20, 'a') + R"("}})", S)
                  .has_value());

  std::string deep = R"({"nodes":[],"state":{"a":)" + std::string(62, '[') + std::string(62, ']') + "}}";
  EXPECT_TRUE(Decode<Surface>(deep, L).has_value());
  std::string deeper = R"({"nodes":[],"state":{"a":)" + std::string(63, '[') + std::string(63, ']') + "}}";
  auto refused = Decode<Surface>(deeper, L);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the document nests deeper than the limit of 64 levels");
  // Brackets inside strings are not nesting.
  EXPECT_TRUE(Decode<Surface>(R"({"nodes":[],"state":{"a":")" + std::string(100, '[') + R"("}})", L).has_value());
}

TEST(PluginWireRecords, ActorCan) {
  std::optional<Actor> none;
  EXPECT_FALSE(Can(none, "review"));
  std::optional<Actor> a = Actor{1, "", "", "", "", {"review", "sign"}};
  EXPECT_TRUE(Can(a, "sign"));
  EXPECT_FALSE(Can(a, "Sign"));
  EXPECT_FALSE(Can(a, ""));
}

// The one rule of addresses a visitor's browser is sent: the runtime
// checking an app's answer and the door drawing its page both apply it.
TEST(PluginWireOutbound, AddressesAVisitorMayBeSent) {
  struct Case {
    std::string url, want;  // "" passes
  } cases[] = {
      {"https://example.org/abc", ""},
      {"http://example.org", ""},
      {"HTTPS://Example.ORG/a?b=c#d", ""},
      {"", "is not an absolute http(s) address"},
      {"ftp://example.org/f", "is not an absolute http(s) address"},
      {"javascript:alert(1)", "is not an absolute http(s) address"},
      {"/relative/path", "is not an absolute http(s) address"},
      {"//example.org/no-scheme", "is not an absolute http(s) address"},
      {"https:opaque", "is not an absolute http(s) address"},
      {"https://u:p@example.org/", "carries a user name or password"},
      {"https://u@example.org/", "carries a user name or password"},
      {"https://example.org/a?b c", "holds white space"},
      {"https://example.org/a\tb", "holds white space"},
      {"https://example.org/a\r\nSet-Cookie: x=1", "holds white space"},
      {"https://example.org/a\fb", "holds white space"},
      {"https://example.org/a\vb", "holds white space"},
      {"https://example.org/" + std::string(2048 - 20, 'a'), ""},
      {"https://example.org/" + std::string(2049 - 20, 'a'), "is longer than 2048 bytes"},
  };
  for (const Case& c : cases) {
    auto st = CheckOutboundURL(c.url);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.url.substr(0, 60);
  }
}

}  // namespace
}  // namespace tavmo::pluginwire
