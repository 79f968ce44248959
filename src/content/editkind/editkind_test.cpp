#include "content/editkind/editkind.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tavmo::editkind {
namespace {

TEST(EditKind, TextEditableByExtensionOrWholeName) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"notes.txt", true},      {"a/b/README.MD", true},   {"dir.md/photo.png", false}, {"Makefile", true},
      {"src/.gitignore", true}, {".env", true},            {"x.bin", false},            {"archive.tar.gz", false},
      {"noext", false},         {"trailing.", false},      {"deep/Dockerfile", true},   {"q.Mermaid", true},
  };
  for (const auto& c : cases) EXPECT_EQ(TextEditable(c.path), c.want) << c.path;
}

TEST(EditKind, TextualMimeIgnoresParametersAndCase) {
  struct Case {
    const char* mime;
    bool want;
  } cases[] = {
      {"text/plain; charset=utf-8", true}, {"TEXT/HTML", true},  {" application/json ; x=y", true},
      {"application/x-yaml", true},        {"text/", true},      {"application/octet-stream", false},
      {"image/svg+xml", false},            {"", false},          {"application/jsonx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TextualMime(c.mime), c.want) << c.mime;
}

TEST(EditKind, DocumentServerKinds) {
  struct Case {
    const char* ext;
    const char* type;
    bool office;
  } cases[] = {
      {".DOCX", "word", true}, {"xlsm", "cell", true}, {"pdf", "word", false}, {"epub", "word", false},
      {"csv", "cell", false},  {"txt", "word", false}, {"HTML", "word", false}, {"pptx", "slide", true},
      {"sxi", "slide", true},  {"odg", "", false},     {".", "", false},        {"", "", false},
      {"..docx", "", false},   {"numbers", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DocumentType(c.ext), c.type) << c.ext;
    EXPECT_EQ(OfficeExt(c.ext), c.office) << c.ext;
  }
}

TEST(EditKind, ExtensionOfTheLastElement) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"a/b.TXT", "txt"}, {".env", "env"}, {"dir.d/file", ""}, {"x.", ""}, {"a.tar.gz", "gz"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(extOf(c.name), c.ext) << c.name;
}

TEST(EditKind, PublishedTablesAreSortedAndAgreeWithTheFunctions) {
  const Kinds& k = Published();
  EXPECT_EQ(k.Office.size(), 44u);
  EXPECT_TRUE(std::is_sorted(k.Office.begin(), k.Office.end()));
  EXPECT_EQ(k.Office.front(), "doc");
  EXPECT_EQ(k.Office.back(), "xltx");
  for (const auto& e : k.Office) {
    EXPECT_TRUE(OfficeExt(e)) << e;
    EXPECT_FALSE(TextEditable("f." + e)) << e;
  }
  for (const char* gone : {"csv", "pdf", "xps", "epub", "txt", "xml", "html", "htm"})
    EXPECT_EQ(std::count(k.Office.begin(), k.Office.end(), gone), 0) << gone;
  EXPECT_EQ(k.Text.size(), 63u);
  EXPECT_TRUE(std::is_sorted(k.Text.begin(), k.Text.end()));
  for (const auto& e : k.Text) EXPECT_TRUE(TextEditable("x/f." + e)) << e;
  for (const auto& n : k.TextNames) EXPECT_TRUE(TextEditable("deep/" + n)) << n;
  for (const auto& m : k.TextMimes) EXPECT_TRUE(TextualMime(m)) << m;
  nlohmann::ordered_json j = k;
  EXPECT_EQ(j["text_mime_prefixes"].dump(), R"(["text/"])");
  EXPECT_EQ(j["text_names"].dump(), R"([".editorconfig",".env",".gitignore","dockerfile","makefile"])");
  EXPECT_EQ(j["text_mimes"].size(), 7u);
}

}  // namespace
}  // namespace tavmo::editkind
