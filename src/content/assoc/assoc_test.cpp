#include "content/assoc/assoc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavmo::assoc {
namespace {

TEST(AssocKinds, ExtOfAppOfAndValidID) {
  struct {
    const char* path;
    const char* kind;
  } exts[] = {
      {"photos/IMG.JPG", "jpg"}, {"a.tar.gz", "gz"},     {"Backup.7Z", "7z"}, {"x.A+B", "a+b"},
      {".profile", ""},          {"notes.", ""},         {"README", ""},      {"dir.d/file", ""},
      {"file.txt/", ""},         {"/s/a.b/c.Md", "md"},  {"x._a", ""},        {"x.\xc3\xa9", ""},
  };
  for (const auto& c : exts) EXPECT_EQ(ExtOf(c.path), c.kind) << c.path;
  EXPECT_EQ(ExtOf("x." + std::string(32, 'a')), std::string(32, 'a'));
  EXPECT_EQ(ExtOf("x." + std::string(33, 'a')), "");

  EXPECT_EQ(AppOf("app:draw/main"), "draw");
  EXPECT_EQ(AppOf("app:draw"), "draw");
  EXPECT_EQ(AppOf("builtin"), "");
  EXPECT_EQ(AppOf("xapp:draw"), "");

  struct {
    const char* cap;
    const char* id;
    bool valid;
  } ids[] = {
      {"open", "app:draw/main", true},      {"thumbnail", "app:draw/main", false},
      {"thumbnail", "app:draw", true},      {"engine", "app:draw", true},
      {"open", "app:draw", false},          {"engine", "onlyoffice", true},
      {"open", "onlyoffice", true},         {"preview", "onlyoffice", false},
      {"engine", "builtin", true},          {"anything", "builtin", true},
      {"preview", "app:draw", false},       {"preview", "app:draw/main", false},
      {"open", "app:Draw/main", false},     {"thumbnail", "app:Draw", false},
      {"open", "app:draw/a/b", false},      {"thumbnail", "app:draw/a/b", false},
      {"open", "Builtin", false},           {"open", "", false},
      {"thumbnail", "app:", false},         {"open", "app:draw/", false},
  };
  for (const auto& c : ids) EXPECT_EQ(ValidID(c.cap, c.id), c.valid) << c.cap << " " << c.id;
}

TEST(AssocKinds, TableAndMediaTypes) {
  auto table = KindsTable();
  EXPECT_EQ(table.size(), 92u);
  std::vector<std::string> images = ExtsOfMime("image/*");
  EXPECT_EQ(images.size(), 19u);
  ASSERT_FALSE(images.empty());
  EXPECT_EQ(images.front(), "arw");
  EXPECT_EQ(images.back(), "webp");
  EXPECT_TRUE(std::is_sorted(images.begin(), images.end()));

  struct {
    const char* pattern;
    std::vector<std::string> kinds;
  } cases[] = {
      {"application/zip", {"nupkg", "vsix", "whl", "zip"}},
      {" Text/Plain ; charset=utf-8", {"ini", "log", "txt"}},
      {"font/*", {"otf", "ttf", "woff", "woff2"}},
      {"*/*", {}},
      {"", {}},
      {"image", {}},
      {"application/x-unknown", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtsOfMime(c.pattern), c.kinds) << c.pattern;
  EXPECT_EQ(MimeOf("CSV"), "text/csv");
  EXPECT_EQ(MimeOf("woff2"), "font/woff2");
  EXPECT_EQ(MimeOf("xyz"), "");
  EXPECT_EQ(MimeOf(""), "");
}

TEST(AssocKinds, MatchesKindsOfAndHandledKinds) {
  AppHandler images;
  images.ID = "app:pics/view";
  images.Mime = {"image/*"};
  AppHandler csv;
  csv.ID = "app:sheet/view";
  csv.Ext = {"csv", "Bad", "x.y", "tsv"};
  csv.Mime = {"text/csv"};
  struct {
    const AppHandler* h;
    const char* kind;
    const char* mime;
    bool match;
  } cases[] = {
      {&images, "png", "Image/PNG; q=1", true},
      {&images, "png", "image", false},
      {&images, "", "image/", true},
      {&images, "png", "", false},
      {&csv, "csv", "application/octet-stream", true},
      {&csv, "", "TEXT/CSV", true},
      {&csv, "CSV", "", false},
      {&csv, "md", "text/markdown", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.h->Matches(c.kind, c.mime), c.match) << c.kind << " " << c.mime;

  EXPECT_EQ(KindsOf(csv), (std::vector<std::string>{"csv", "tsv"}));
  EXPECT_EQ(KindsOf(images).size(), 19u);
  AppHandler drawer;
  drawer.ID = "app:draw";
  drawer.Ext = {"png", "zzz"};
  std::vector<AppHandler> open{csv}, thumb{drawer};
  EXPECT_EQ(HandledKinds(open, thumb),
            (std::set<std::string>{"open .csv", "open .tsv", "thumbnail .png", "thumbnail .zzz"}));
}

Handler byID(std::string id) { return Plain(id); }
std::vector<std::string> idsOf(const std::vector<Handler>& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(x.ID);
  return out;
}

TEST(AssocRules, ApplyAndClean) {
  std::vector<Handler> defaults{byID("A"), byID("B"), byID("C")};
  struct {
    const char* name;
    std::optional<Rule> rule;
    std::vector<std::string> on, off;
  } cases[] = {
      {"no rule", std::nullopt, {"A", "B", "C"}, {}},
      {"empty rule", Rule{}, {"A", "B", "C"}, {}},
      {"ordered with a gone id and one off", Rule{{"C", "X", "A"}, {"B"}}, {"C", "A"}, {"B"}},
      {"an id both ordered and off", Rule{{"B", "A"}, {"B"}}, {"A", "C"}, {"B"}},
      {"repeats in the order", Rule{{"C", "C", "B"}, {}}, {"C", "B", "A"}, {}},
      {"only gone ids", Rule{{"X"}, {"Y"}}, {"A", "B", "C"}, {}},
      {"everything off", Rule{{}, {"A", "B", "C"}}, {}, {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    OnOff got = Apply(defaults, c.rule ? &*c.rule : nullptr);
    EXPECT_EQ(idsOf(got.On), c.on) << c.name;
    EXPECT_EQ(idsOf(got.Off), c.off) << c.name;
  }

  std::vector<std::string> order{" a", "b", "", "a", " \t"}, off{"b", "b "};
  Rule cleaned = Clean(order, off);
  EXPECT_EQ(cleaned.Order, (std::vector<std::string>{"a"}));
  EXPECT_EQ(cleaned.Off, (std::vector<std::string>{"b"}));

  Chain all{{}, {byID("A")}, true};
  EXPECT_TRUE(all.AllOff());
  EXPECT_FALSE(Chain{}.AllOff());
}

TEST(AssocRules, KeysAndJSON) {
  Handler viewer{"app:draw/main", "draw", "main", "1.2.0", {{"en", "Draw"}, {"tr", "Çiz"}}};
  EXPECT_EQ(viewer.Key(), "app:draw/main@1.2.0");
  Handler builtin = Plain(kBuiltin);
  builtin.Version = "9";
  EXPECT_EQ(builtin.Key(), "builtin");
  EXPECT_EQ(Plain(kOnlyOffice).Key(), "onlyoffice");
  Chain c{{viewer, Plain(kBuiltin)}, {}, false};
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"app:draw/main@1.2.0", "builtin"}));
  EXPECT_TRUE(c.Has("builtin"));
  EXPECT_FALSE(c.Has("app:draw/main@1.2.0"));

  Kind k{"csv", "text/csv", KindCap{{viewer}, {}, false, std::nullopt}, KindCap{{}, {}, true, Rule{{}, {"builtin"}}}};
  nlohmann::ordered_json j = k;
  EXPECT_EQ(j.dump(),
            R"({"ext":"csv","mime":"text/csv","open":{"on":[{"id":"app:draw/main","app":"draw","view":"main",)"
            R"("version":"1.2.0","label":{"en":"Draw","tr":"Çiz"}}],"off":[],"custom":false},)"
            R"("thumbnail":{"on":[],"off":[],"custom":true,"rule":{"order":[],"off":["builtin"]}}})");
  InstallKind ik{"open", "xyz", "", Plain(kBuiltin), {}, "last"};
  EXPECT_EQ(nlohmann::ordered_json(ik).dump(),
            R"({"capability":"open","ext":"xyz","handler":{"id":"builtin"},"current":[],"default":"last"})");

  auto placed = nlohmann::ordered_json::parse(R"({"capability":"open","ext":"md","handler":"app:a/v","place":"first"})")
                    .get<Placement>();
  EXPECT_EQ(placed, (Placement{"open", "md", "app:a/v", "first"}));
  EXPECT_EQ(nlohmann::ordered_json(placed).dump(),
            R"({"capability":"open","ext":"md","handler":"app:a/v","place":"first"})");
  EXPECT_THROW((void)nlohmann::ordered_json::parse(R"({"order":["a"],"off":"b"})").get<Rule>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace tavmo::assoc
