#include "content/enginebin/enginebin.h"

#include <gtest/gtest.h>

#include "lib/picture/picture.h"

namespace tavmo::enginebin {
namespace {

TEST(EngineBin, NamesAliasesAndGenuineImageMagick) {
  EXPECT_EQ(Names(), (std::vector<std::string>{"ffmpeg", "ghostscript", "imagemagick", "office", "poppler", "rsvg"}));
  EXPECT_EQ(AliasesOf("office"), (std::vector<std::string>{"libreoffice"}));
  EXPECT_TRUE(AliasesOf("ffmpeg").empty());
  EXPECT_EQ(Canonical("libreoffice"), "office");
  EXPECT_EQ(Canonical("rsvg"), "rsvg");
  EXPECT_EQ(Canonical("Libreoffice"), "Libreoffice");
  for (auto [name, shown] : {std::pair{"rsvg", "librsvg"}, {"ffmpeg", "FFmpeg"}, {"libreoffice", "ONLYOFFICE"},
                             {"poppler", "Poppler"}, {"ghostscript", "Ghostscript"}, {"imagemagick", "ImageMagick"},
                             {"Ffmpeg", "Ffmpeg"}, {"", ""}}) {
    EXPECT_EQ(DisplayName(name), shown) << name;
  }
  for (const char* p : {"C:/Windows/System32/convert.exe", "c:\\WINDOWS\\sysWOW64\\convert.exe", "D:/Win/sysnative/x"}) {
    EXPECT_TRUE(InWindowsSystemFolder(p, "D:\\Win\\")) << p;
  }
  EXPECT_FALSE(InWindowsSystemFolder("/usr/bin/convert", ""));
  struct {
    const char* why;
    std::map<std::string, std::string> found;    // name -> path
    std::map<std::string, std::string> version;  // path -> "-version" output
    std::string want;
  } cases[] = {
      {"magick first", {{"magick", "/a/magick"}, {"convert", "/a/convert"}},
       {{"/a/magick", "Version: ImageMagick 7"}, {"/a/convert", "Version: ImageMagick 6"}}, "/a/magick"},
      {"an impostor named magick", {{"magick", "/a/magick"}, {"convert", "/a/convert"}},
       {{"/a/magick", "something else"}, {"/a/convert", "Version: ImageMagick 6"}}, "/a/convert"},
      {"the system's disk tool", {{"convert", "C:/Windows/System32/convert.exe"}},
       {{"C:/Windows/System32/convert.exe", "ImageMagick"}}, ""},
      {"none", {}, {}, ""},
  };
  for (const auto& c : cases) {
    Set s = ProbeWith([&](std::string_view n) { return c.found.count(std::string(n)) ? c.found.at(std::string(n)) : ""; },
                      [&](const std::string& p) { return c.version.count(p) ? c.version.at(p) : ""; }, "");
    EXPECT_EQ(s.Path("imagemagick"), c.want) << c.why;
    EXPECT_EQ(s.Path("ffmpeg"), "") << c.why;
  }
}

std::string pngOf(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  picture::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = r;
    img.rgba[i + 1] = g;
    img.rgba[i + 2] = b;
    img.rgba[i + 3] = 255;
  }
  return *picture::EncodePNG(img);
}

TEST(EngineBin, HEICAnswersAndTheirCache) {
  EXPECT_TRUE(JudgeHEICOutput(pngOf(64, 64, 196, 84, 16)).Decodes);
  auto red = JudgeHEICOutput(pngOf(64, 64, 195, 60, 40));
  EXPECT_FALSE(red.Decodes);
  EXPECT_EQ(red.Detail, "ImageMagick decoded the HEIC sample to rgb(195,60,40), not rgb(220,60,40)");
  EXPECT_EQ(JudgeHEICOutput(pngOf(32, 64, 220, 60, 40)).Detail, "ImageMagick drew the 64x64 HEIC sample as 32x64");
  EXPECT_EQ(JudgeHEICOutput("").Detail, "ImageMagick exited 0 but wrote no PNG for the HEIC sample");

  base::Time now = base::Now();
  int probes = 0;
  bool definitive = false;
  HEICCache cache(
      [&](const std::string&) {
        probes++;
        return HEICAnswer{false, "late", definitive};
      },
      [&] { return now; }, base::Logger());
  EXPECT_EQ(cache.Check(""), (std::pair<bool, std::string>{false, "ImageMagick is not installed"}));
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(cache.Check("/bin/sh").second, "late");
  now += std::chrono::seconds(59);
  cache.Check("/bin/sh");
  EXPECT_EQ(probes, 1);  // a provisional answer stands for a minute
  now += std::chrono::seconds(1);
  definitive = true;
  cache.Check("/bin/sh");
  EXPECT_EQ(probes, 2);
  now += std::chrono::hours(5);
  cache.Check("/bin/sh");
  EXPECT_EQ(probes, 2);  // a definitive one until the executable changes
  EXPECT_EQ(Identity("/no/such/file"), "/no/such/file|?");
}

}  // namespace
}  // namespace tavmo::enginebin
