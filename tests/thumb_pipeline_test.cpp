// Thumbnails drawn by the real executable: files uploaded through the file
// manager and WebDAV get their rows (state, generator, attempts) and their
// pictures, served by signed address; encrypted files and contents are
// left alone; a picture that declares too many pixels fails without
// harming the server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/picture/picture.h"
#include "support/fm_server.h"

namespace {

using namespace tavmo;
using testproc::FmServer;

std::string png(int w, int h, uint8_t alpha = 255) {
  picture::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = static_cast<uint8_t>((i / 4) % 251);
    img.rgba[i + 1] = 90;
    img.rgba[i + 2] = 200;
    img.rgba[i + 3] = alpha;
  }
  return *picture::EncodePNG(img, 1);
}

uint32_t crc32(std::string_view b) {
  uint32_t c = 0xffffffffu;
  for (unsigned char ch : b) {
    c ^= ch;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG whose header declares w×h pixels, with a few bytes of data.
std::string declaredPNG(uint32_t w, uint32_t h) {
  auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string ihdr = "IHDR" + be(w) + be(h) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  out += be(13) + ihdr + be(crc32(ihdr));
  std::string idat = "IDAT" + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  out += be(8) + idat + be(crc32(idat));
  return out;
}

std::string form(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string b = "--thB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + folder + "\r\n";
  for (const auto& [name, data] : files) {
    b += "--thB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name + "\"\r\n\r\n" + data + "\r\n";
  }
  return b + "--thB--\r\n";
}

class ThumbPipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("thumb_pipeline");
    // The host's own programs, not stand-ins elsewhere on the search path.
    srv_->Start({}, {"PATH=/usr/bin:/bin"});
    cookie_ = new std::string(srv_->SignIn("admin"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete cookie_;
  }

  static testproc::Answer upload(const std::vector<std::pair<std::string, std::string>>& files) {
    return testproc::Send(srv_->port(), "POST", "/api/files/manager?q=upload",
                          *cookie_ + "Content-Type: multipart/form-data; boundary=thB\r\n", form("Files://", files));
  }
  // "state|generator|attempts|error" once the row has left "pending".
  static std::string row(const std::string& name) {
    std::string out;
    for (int i = 0; i < 300; i++) {
      out = srv_->SQL(
          "SELECT t.state || '|' || coalesce(t.generator, '') || '|' || coalesce(t.attempts, '') || '|' || "
          "coalesce(t.error, '') FROM thumbnails t JOIN nodes n ON n.id = t.node_id WHERE n.path = ? AND "
          "n.deleted_at IS NULL",
          {"/" + name});
      if (!out.empty() && !out.starts_with("pending")) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }
  static picture::Image picture(const std::string& url) {
    auto a = srv_->Get(url);
    EXPECT_EQ(a.status, 200) << url << ": " << a.body;
    EXPECT_EQ(FmServer::Header(a, "Content-Type"), "image/jpeg");
    auto img = picture::Decode(a.body);
    EXPECT_TRUE(img) << url;
    return img ? *img : picture::Image{};
  }

  static inline FmServer* srv_ = nullptr;
  static inline std::string* cookie_ = nullptr;
};

TEST_F(ThumbPipelineTest, UploadsGetRowsAndSignedPictures) {
  auto up = upload({{"photo.png", png(800, 600)},
                    {"X.TVE", "tavmotve-sealed-body"},
                    {"vault.png", "tavmovlt" + png(10, 10)},
                    {"huge.png", declaredPNG(30000, 30000)},
                    {"data.xyz", "no kind at all"},
                    {"notes.md", "# Title\nA line of text.\n"}});
  ASSERT_EQ(up.status, 200) << up.body << srv_->log();

  struct {
    const char* name;
    std::string want;  // the row's beginning
    int w, h;          // the picture's size, 0 when none is served
  } cases[] = {
      {"photo.png", R"(ready|builtin|[{"h":"builtin","r":"ok"}]|)", 320, 240},
      {"X.TVE", "skipped|||e2e-encrypted file", 0, 0},
      {"vault.png", "skipped|||e2e-encrypted content", 0, 0},
      {"huge.png", R"(failed||[{"h":"builtin","r":"thumb: decode: picture of 30000x30000 pixels is over the bound)", 0, 0},
      {"data.xyz", "ready|||", 320, 200},
      {"notes.md", R"(ready|builtin|[{"h":"builtin","r":"ok"}]|)", 320, 240},
  };
  auto list = srv_->List(*cookie_, "Files://");
  for (const auto& c : cases) {
    std::string got = row(c.name);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    std::string url = list.count(c.name) ? list[c.name].value("thumb_url", "") : "";
    if (c.w == 0) {
      list = srv_->List(*cookie_, "Files://");
      EXPECT_FALSE(list[c.name].contains("thumb_url")) << c.name;
      continue;
    }
    list = srv_->List(*cookie_, "Files://");
    url = list[c.name].value("thumb_url", "");
    ASSERT_FALSE(url.empty()) << c.name << ": " << list[c.name].dump();
    auto img = picture(url);
    EXPECT_EQ(img.width, c.w) << c.name;
    EXPECT_EQ(img.height, c.h) << c.name;
  }
  EXPECT_EQ(list["vault.png"].value("thumb_note", ""), "encrypted");

  // The signed address is the whole permission: one changed digit of the
  // signature and it is refused.
  std::string url = list["photo.png"].value("thumb_url", "");
  size_t at = url.find("&sig=") + 5;
  std::string bad = url;
  bad[at] = bad[at] == '0' ? '1' : '0';
  EXPECT_EQ(srv_->Get(url).status, 200);
  EXPECT_EQ(srv_->Get(bad).status, 401);
  // Still serving after the picture that declared 900 million pixels.
  EXPECT_EQ(srv_->Get("/healthz").status, 200);
}

TEST_F(ThumbPipelineTest, WebDAVWritesAreDrawnToo) {
  std::string auth =
      "Authorization: Basic " + base::Base64Encode(std::string("admin:") + FmServer::kPassword) + "\r\n";
  auto put = testproc::Send(srv_->port(), "PUT", "/dav/Files/dav-photo.png", auth, png(800, 600));
  ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status << " " << put.body << srv_->log();
  EXPECT_TRUE(row("dav-photo.png").starts_with(R"(ready|builtin|[{"h":"builtin","r":"ok"}]|)")) << row("dav-photo.png");
  auto list = srv_->List(*cookie_, "Files://");
  auto img = picture(list["dav-photo.png"].value("thumb_url", ""));
  EXPECT_EQ(img.width, 320);
  EXPECT_EQ(img.height, 240);
}

TEST_F(ThumbPipelineTest, TheStartLogShowsTheEnginesAndTheHEICProbe) {
  std::string log = srv_->log();
  EXPECT_NE(log.find("thumbs: engines"), std::string::npos) << log;
  EXPECT_NE(log.find("image=true"), std::string::npos) << log;
  EXPECT_NE(log.find("heic_decodes="), std::string::npos) << log;
}

}  // namespace
