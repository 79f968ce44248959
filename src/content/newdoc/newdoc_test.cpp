#include "content/newdoc/newdoc.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavmo::newdoc {
namespace {

namespace fs = std::filesystem;

// Runs cmd and gives its standard output and exit status.
std::pair<std::string, int> newdocRun(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

fs::path newdocWrite(const std::string& name, const std::string& data) {
  const char* tmp = std::getenv("TAVMO_TEST_TMP");
  fs::path dir = fs::path(tmp ? tmp : fs::temp_directory_path().string()) / ("newdoc_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << data;
  return dir / name;
}

TEST(Newdoc, OfficeBlanksAreValidZipsWithTheirPartsInOrder) {
  struct Case {
    std::string ext;
    std::string first, last;
    size_t parts;
  };
  const Case cases[] = {
      {"docx", "[Content_Types].xml", "word/styles.xml", 7},
      {"xlsx", "[Content_Types].xml", "xl/worksheets/sheet1.xml", 8},
      {"pptx", "[Content_Types].xml", "ppt/theme/theme1.xml", 13},
      {"odt", "mimetype", "meta.xml", 5},
      {"ods", "mimetype", "meta.xml", 5},
      {"odp", "mimetype", "meta.xml", 5},
  };
  if (std::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "unzip is not installed";
  for (const auto& c : cases) {
    auto b = Bytes(c.ext);
    ASSERT_TRUE(b) << c.ext;
    auto file = newdocWrite("blank." + c.ext, **b);
    auto [test, rc] = newdocRun("unzip -t '" + file.string() + "' 2>&1");
    EXPECT_EQ(rc, 0) << c.ext << ": " << test;
    auto [list, rc2] = newdocRun("unzip -Z1 '" + file.string() + "'");
    ASSERT_EQ(rc2, 0);
    std::vector<std::string> names;
    for (size_t pos = 0, nl; (nl = list.find('\n', pos)) != std::string::npos; pos = nl + 1)
      names.push_back(list.substr(pos, nl - pos));
    ASSERT_EQ(names.size(), c.parts) << c.ext << ": " << list;
    EXPECT_EQ(names.front(), c.first) << c.ext;
    EXPECT_EQ(names.back(), c.last) << c.ext;
  }
  std::filesystem::remove_all(newdocWrite("done", "").parent_path());
}

TEST(Newdoc, OpenDocumentStartsWithTheStoredMimetype) {
  auto b = Bytes("odt");
  ASSERT_TRUE(b);
  const std::string& z = **b;
  const std::string mime = "application/vnd.oasis.opendocument.text";
  ASSERT_GT(z.size(), 30 + 8 + mime.size());
  EXPECT_EQ(z.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(z[8], 0) << "method must be stored";
  EXPECT_EQ(z[9], 0);
  EXPECT_EQ(z.substr(30, 8), "mimetype");
  EXPECT_EQ(z.substr(38, mime.size()), mime);
}

TEST(Newdoc, ExtensionsNormaliseAndBlanksAreStable) {
  auto a = Bytes("docx"), b = Bytes(" .DOCX "), c = Bytes("xlsx"), d = Bytes("xlsx");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(**a, **b);
  EXPECT_EQ(**c, **d);
  // The fixed entry time makes the bytes the same across processes too:
  // the date field of the first local header is 1 January 2000.
  EXPECT_EQ((*a)->substr(10, 4), std::string("\x00\x00\x21\x28", 4));

  auto txt = Bytes("txt");
  ASSERT_TRUE(txt);
  EXPECT_TRUE((*txt)->empty());

  auto drawio = Bytes("drawio");
  ASSERT_TRUE(drawio);
  EXPECT_NE((*drawio)->find("<mxfile host=\"tavmo\">"), std::string::npos);
  EXPECT_NE((*drawio)->find("<mxCell id=\"1\" parent=\"0\"/>"), std::string::npos);

  auto doc = Bytes("doc");
  ASSERT_FALSE(doc);
  EXPECT_TRUE(base::Is(doc.error(), kErrUnknownType));
  EXPECT_EQ(doc.error().message(), "newdoc: unknown document type: \"doc\"");
}

TEST(Newdoc, TableHoldsEveryTypeOnce) {
  EXPECT_EQ(Types().size(), 19u);
  ASSERT_NE(Lookup(".PPTX"), nullptr);
  EXPECT_TRUE(Lookup("pptx")->ExtRequired);
  EXPECT_FALSE(Lookup("md")->ExtRequired);
  EXPECT_EQ(Lookup("drawio")->Requires, "drawio");
  EXPECT_EQ(Lookup("doc"), nullptr);
  nlohmann::ordered_json j = *Lookup("txt");
  EXPECT_EQ(j.dump(), R"({"ext":"txt","group":"text","mime":"text/plain; charset=utf-8","ext_required":false})");
}

}  // namespace
}  // namespace tavmo::newdoc
