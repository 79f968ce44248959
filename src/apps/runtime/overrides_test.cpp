#include "apps/runtime/overrides.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/pluginwire/codec.h"

namespace tavmo::runtime {
namespace {

using Strings = std::vector<std::string>;

pluginwire::Applies rule(const std::string& json) {
  auto r = pluginwire::Decode<pluginwire::Applies>(json, pluginwire::Mode::kLenient);
  EXPECT_TRUE(r) << json;
  return r ? *r : pluginwire::Applies{};
}

std::string deltaText(const std::optional<AppliesDelta>& d) { return d ? EncodeDelta(*d) : ""; }

TEST(ActionOverrides, ListsAreNormalisedAndMerged) {
  EXPECT_EQ(NormExt(" .PDF "), "pdf");
  EXPECT_EQ(NormExt("."), "");
  EXPECT_EQ(NormExt("..x"), ".x");
  EXPECT_EQ(NormMime(" Image/PNG "), "image/png");
  Strings a = {"TXT", ".md", "", "txt"}, b = {" MD", "csv", "."};
  EXPECT_EQ(Union(NormExt, {}, {&a, &b}), (Strings{"txt", "md", "csv"}));
  EXPECT_EQ(Union(NormExt, {".Md"}, {&a, &b}), (Strings{"txt", "csv"}));
  EngineTable t = {{"rsvg", {"SVG"}}, {"office", {"docx", "docx", "odt"}}};
  EXPECT_EQ(EngineExtAll(t), (Strings{"docx", "docx", "odt", "SVG"}));

  AppliesDelta d;
  d.ExtRemove = {"txt"};
  d.Multi = false;
  d.Min = 0;
  d.AnyFile = false;
  d.MimeAdd = {"text/plain"};
  EXPECT_EQ(EncodeDelta(d), R"({"v":2,"multi":false,"min":0,"ext_remove":["txt"],"mime_add":["text/plain"]})");
  EXPECT_EQ(EncodeDelta(AppliesDelta{}), R"({"v":2})");
  for (auto [text, is] : std::vector<std::pair<std::string, bool>>{
           {R"({"v":2})", true}, {R"({"v":2.0})", false}, {R"({"v":"2"})", false}, {R"({"v":1,"ext":["a"]})", false},
           {R"({"ext":["a"]})", false}, {"[2]", false}, {"", false}, {"{", false}}) {
    EXPECT_EQ(IsDeltaJSON(text), is) << text;
  }
}

TEST(ActionOverrides, DeltasOfEditedAndOlderRules) {
  pluginwire::Applies conv = rule(R"({"kind":"file","ext":["txt"],"engine_ext":{"office":["docx"]}})");
  pluginwire::Applies media = rule(R"({"ext":["png","JPG"],"mime":["image/webp"],"multi":true,"max":5})");
  struct Case {
    std::string name;
    pluginwire::Applies manifest;
    std::string edited;
    std::string delta;  // "" for none
  } edits[] = {
      {"unchanged", conv, R"({"kind":"file","ext":["txt","docx"]})", ""},
      {"case and dots", conv, R"({"ext":[".TXT"," docx"]})", ""},
      {"engine extension kept only", conv, R"({"kind":"file","ext":["docx"]})", R"({"v":2,"ext_remove":["txt"]})"},
      {"engine extension deleted", conv, R"({"ext":["txt"]})", R"({"v":2,"ext_remove":["docx"]})"},
      {"all cleared", conv, R"({"ext":[],"mime":[]})", R"({"v":2,"any_file":true})"},
      {"cleared with a scalar", media, R"({"multi":false})", R"({"v":2,"multi":false,"max":0,"any_file":true})"},
      {"added and removed", media, R"({"ext":["png","gif"],"mime":["image/webp","IMAGE/AVIF"],"multi":true,"max":5})",
       R"({"v":2,"ext_add":["gif"],"ext_remove":["jpg"],"mime_add":["image/avif"]})"},
      {"kind only", media, R"({"kind":"any","ext":["png","jpg"],"mime":["image/webp"],"multi":true,"max":5})",
       R"({"v":2,"kind":"any"})"},
  };
  for (const Case& c : edits) {
    EXPECT_EQ(deltaText(DeltaFrom(c.manifest.EngineExt, c.manifest, rule(c.edited))), c.delta) << c.name;
  }

  // An older whole rule never listed the engine's extensions.
  Case olds[] = {
      {"same as the manifest", conv, R"({"kind":"file","ext":["txt"]})", ""},
      {"another extension", conv, R"({"kind":"file","ext":["md"]})", R"({"v":2,"ext_add":["md"],"ext_remove":["txt"]})"},
      {"engine extension written out", conv, R"({"ext":["txt","docx"]})", ""},
      {"any file", conv, R"({"kind":"file"})", R"({"v":2,"any_file":true})"},
      {"mime and multi", media, R"({"ext":["png","jpg"],"mime":[],"multi":true,"max":5,"min":2})",
       R"({"v":2,"min":2,"mime_remove":["image/webp"]})"},
  };
  for (const Case& c : olds) {
    pluginwire::Applies old = rule(c.edited);
    EXPECT_EQ(deltaText(LegacyDelta(c.manifest.EngineExt, c.manifest, old)), c.delta) << c.name;
    EXPECT_EQ(deltaText(StoredDelta(c.edited, c.manifest)), c.delta) << c.name;
  }

  EXPECT_FALSE(StoredDelta("  ", conv));
  EXPECT_FALSE(StoredDelta("not json", conv));
  EXPECT_FALSE(StoredDelta(R"({"v":2,"ext_add":"txt"})", conv));
  EXPECT_EQ(deltaText(StoredDelta(R"({"v":2,"ext_remove":["txt"],"later":1})", conv)), R"({"v":2,"ext_remove":["txt"]})");
}

TEST(ActionOverrides, DeltasAppliedNowAndInTheEditor) {
  pluginwire::Applies conv = rule(R"({"kind":"file","ext":["txt"],"engine_ext":{"office":["docx"]}})");
  auto keepDocx = DeltaFrom(conv.EngineExt, conv, rule(R"({"ext":["docx"]})"));
  ASSERT_TRUE(keepDocx);
  // Without the office engine nothing is left: the action is off rather
  // than offered for every file.
  auto [off, offMatches] = Resolve(*keepDocx, conv.EngineExt, {{"office", false}}, conv);
  EXPECT_FALSE(offMatches);
  EXPECT_TRUE(off.Ext.empty());
  auto [on, onMatches] = Resolve(*keepDocx, conv.EngineExt, {{"office", true}}, conv);
  EXPECT_TRUE(onMatches);
  EXPECT_EQ(on.Ext, Strings{"docx"});
  EXPECT_TRUE(on.EngineExt.empty());
  EXPECT_EQ(EditorRule(conv.EngineExt, &*keepDocx, conv).Ext, Strings{"docx"});
  EXPECT_EQ(EditorRule(conv.EngineExt, nullptr, conv).Ext, (Strings{"txt", "docx"}));
  EXPECT_EQ(EditorRule(conv.EngineExt, nullptr, conv).Kind, "file");
  EXPECT_TRUE(EditorRule(conv.EngineExt, nullptr, conv).EngineExt.empty());

  // A later version's new extension is offered where an override exists,
  // unless the override removed it.
  pluginwire::Applies v1 = rule(R"({"ext":["txt","md"]})");
  pluginwire::Applies v2 = rule(R"({"ext":["txt","md","rst"]})");
  auto noMd = DeltaFrom({}, v1, rule(R"({"ext":["txt","csv"]})"));
  ASSERT_TRUE(noMd);
  EXPECT_EQ(Resolve(*noMd, {}, {}, v2).first.Ext, (Strings{"txt", "rst", "csv"}));
  EXPECT_EQ(EditorRule({}, &*noMd, v2).Ext, (Strings{"txt", "rst", "csv"}));

  AppliesDelta any;
  any.AnyFile = true;
  any.Kind = "any";
  auto [all, allMatches] = Resolve(any, conv.EngineExt, {}, conv);
  EXPECT_TRUE(allMatches);
  EXPECT_TRUE(all.Ext.empty() && all.Mime.empty());
  EXPECT_EQ(all.Kind, "any");
  // A rule that names nothing at all still matches after a delta.
  pluginwire::Applies folders = rule(R"({"kind":"dir"})");
  AppliesDelta multi;
  multi.Multi = true;
  EXPECT_TRUE(Resolve(multi, {}, {}, folders).second);
}

TEST(ActionOverrides, GatedRulesTellWhatAnEngineWouldAdd) {
  pluginwire::Applies r = rule(R"({"ext":["txt"],"engine_ext":{"libreoffice":["docx","TXT"],"rsvg":["svg"],"ffmpeg":["mp4"]}})");
  EngineGrant grants = [](std::string_view e) { return e == "libreoffice" || e == "rsvg"; };
  UsableEngines usable = {{"rsvg", true}, {"libreoffice", false}, {"ffmpeg", false}};
  pluginwire::Applies now = rule(R"({"ext":["txt","svg"]})");
  auto gated = GatedRules(nullptr, usable, grants, r, now);
  ASSERT_EQ(gated.size(), 1u);  // rsvg is usable, ffmpeg is not granted
  EXPECT_EQ(gated[0].Ext, Strings{"docx"});
  EXPECT_EQ(gated[0].Needs.Kind, "office");
  EXPECT_EQ(gated[0].Needs.ID, "libreoffice");
  EXPECT_EQ(gated[0].Needs.Name, "ONLYOFFICE");
  EXPECT_EQ(ToJSON(gated[0]).dump(), R"({"ext":["docx"],"needs":{"kind":"office","id":"libreoffice","name":"ONLYOFFICE"}})");

  // With a delta that removed docx, the office engine would add nothing.
  auto noDocx = DeltaFrom(r.EngineExt, r, rule(R"({"ext":["txt","svg","mp4"]})"));
  ASSERT_TRUE(noDocx);
  EXPECT_TRUE(GatedRules(&*noDocx, usable, grants, r, now).empty());
  EngineGrant ffmpeg = [](std::string_view e) { return e == "ffmpeg"; };
  auto video = GatedRules(nullptr, {}, ffmpeg, r, rule(R"({"ext":["txt"]})"));
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].Needs.Kind, "engine");
  EXPECT_EQ(video[0].Needs.Name, "FFmpeg");
  EXPECT_TRUE(GatedRules(nullptr, {}, grants, rule(R"({"ext":["txt"]})"), now).empty());
}

TEST(ActionOverrides, RowsAsTheAdministrationSendsThem) {
  auto rows = ParseOverrideRows(nlohmann::json::parse(
      R"([{"id":"conv","enabled":false,"admin_only":true,"applies":{"ext":["docx"]}},{"id":"x"},{"id":"y","applies":null}])"));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_FALSE((*rows)[0].Enabled);
  EXPECT_TRUE((*rows)[0].AdminOnly);
  EXPECT_EQ((*rows)[0].Applies->Ext, Strings{"docx"});
  EXPECT_TRUE((*rows)[1].Enabled);
  EXPECT_FALSE((*rows)[2].Applies);
  EXPECT_EQ(ToJSON((*rows)[2]).dump(), R"({"id":"y","enabled":true,"admin_only":false,"applies":null})");
  for (const char* bad : {R"({"id":"x"})", R"([{"enabled":true}])", R"([{"id":"x","enabled":"yes"}])",
                          R"([{"id":"x","applies":{"ext":"txt"}}])", R"([7])"}) {
    EXPECT_FALSE(ParseOverrideRows(nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace tavmo::runtime
