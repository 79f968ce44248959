#include "content/officeengine/x2t.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tavmo::officeengine {
namespace {

constexpr std::string_view kHead =
    R"(<?xml version="1.0" encoding="utf-8"?><TaskQueueDataConvert xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">)";

x2tJob step(std::string from, std::string to, int format) {
  x2tJob j;
  j.from = std::move(from);
  j.to = std::move(to);
  j.format = format;
  return j;
}

template <class F>
x2tJob with(x2tJob j, F change) {
  change(j);
  return j;
}

TEST(X2tParamsTest, TheDocumentIsOneLineInTheFixedOrder) {
  struct Case {
    const char* what;
    x2tJob job;
    std::string body;
  } cases[] = {
      {"editor document to PDF with fonts",
       with(step("Editor.bin", "output.pdf", 513), [](x2tJob& j) { j.fontDir = true; }),
       "<m_sFileFrom>/w/Editor.bin</m_sFileFrom><m_sThemeDir>/w/themes</m_sThemeDir><m_sFileTo>/w/output.pdf</m_sFileTo>"
       "<m_sTempDir>/w/tmp</m_sTempDir><m_bIsNoBase64>false</m_bIsNoBase64><m_nFormatTo>513</m_nFormatTo>"
       "<m_sFontDir>/w/fonts/</m_sFontDir>"},
      {"no format code, no base64",
       with(step("input.docx", "Editor.bin", 0), [](x2tJob& j) { j.noBase64 = true; }),
       "<m_sFileFrom>/w/input.docx</m_sFileFrom><m_sThemeDir>/w/themes</m_sThemeDir><m_sFileTo>/w/Editor.bin</m_sFileTo>"
       "<m_sTempDir>/w/tmp</m_sTempDir><m_bIsNoBase64>true</m_bIsNoBase64>"},
      {"a name with markup and parameters",
       with(step("a&b<\"c\">.docx", "o.txt", 69), [](x2tJob& j) { j.jsonParams = R"({"a":"<&>"})"; }),
       "<m_sFileFrom>/w/a&amp;b&lt;&quot;c&quot;&gt;.docx</m_sFileFrom><m_sThemeDir>/w/themes</m_sThemeDir>"
       "<m_sFileTo>/w/o.txt</m_sFileTo><m_sTempDir>/w/tmp</m_sTempDir><m_bIsNoBase64>false</m_bIsNoBase64>"
       "<m_nFormatTo>69</m_nFormatTo><m_sJsonParams>{&quot;a&quot;:&quot;&lt;&amp;&gt;&quot;}</m_sJsonParams>"},
      {"text options without a delimiter, then with one",
       with(step("input.txt", "o.docx", 65), [](x2tJob& j) { j.text = textOptions{46, 0}; }),
       "<m_sFileFrom>/w/input.txt</m_sFileFrom><m_sThemeDir>/w/themes</m_sThemeDir><m_sFileTo>/w/o.docx</m_sFileTo>"
       "<m_sTempDir>/w/tmp</m_sTempDir><m_bIsNoBase64>false</m_bIsNoBase64><m_nFormatTo>65</m_nFormatTo>"
       "<m_nCsvTxtEncoding>46</m_nCsvTxtEncoding>"},
      {"csv with a delimiter",
       with(step("input.xlsx", "o.csv", 260), [](x2tJob& j) { j.text = textOptions{46, 4}; }),
       "<m_sFileFrom>/w/input.xlsx</m_sFileFrom><m_sThemeDir>/w/themes</m_sThemeDir><m_sFileTo>/w/o.csv</m_sFileTo>"
       "<m_sTempDir>/w/tmp</m_sTempDir><m_bIsNoBase64>false</m_bIsNoBase64><m_nFormatTo>260</m_nFormatTo>"
       "<m_nCsvTxtEncoding>46</m_nCsvTxtEncoding><m_nCsvDelimiter>4</m_nCsvDelimiter>"},
      {"a page image",
       with(step("Editor.bin", "output.png", 1029),
            [](x2tJob& j) {
              j.fontDir = true;
              j.thumb = thumbOptions{4, 1, 320, 320, true};
            }),
       "<m_sFileFrom>/w/Editor.bin</m_sFileFrom><m_sThemeDir>/w/themes</m_sThemeDir><m_sFileTo>/w/output.png</m_sFileTo>"
       "<m_sTempDir>/w/tmp</m_sTempDir><m_bIsNoBase64>false</m_bIsNoBase64><m_nFormatTo>1029</m_nFormatTo>"
       "<m_sFontDir>/w/fonts/</m_sFontDir><m_oThumbnail><format>4</format><aspect>1</aspect><first>true</first>"
       "<zip>false</zip><width>320</width><height>320</height></m_oThumbnail>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.job.params(), std::string(kHead) + c.body + "</TaskQueueDataConvert>") << c.what;
  }
}

TEST(X2tParamsTest, ExitCodesMapToTheAnswersCodes) {
  struct Case {
    int exit, code;
  } cases[] = {{81, -1}, {83, -2}, {82, -7}, {88, -7}, {85, -5}, {90, -5}, {91, -5}, {89, -9}, {95, -9},
               {93, -10}, {94, -10}, {96, -10}, {84, -3}, {86, -3}, {87, -3}, {92, -3}, {1, -3}, {255, -3}};
  for (const auto& c : cases) EXPECT_EQ(codeOfExit(c.exit), c.code) << c.exit;
}

}  // namespace
}  // namespace tavmo::officeengine
