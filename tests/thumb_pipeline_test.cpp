// Thumbnails drawn by the real executable: files uploaded through the file
// manager, WebDAV, FTPS, SFTP and S3 get their rows (state, generator, attempts) and their
// pictures, served by signed address; encrypted files and contents are
// left alone; a picture that declares too many pixels fails without
// harming the server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/picture/picture.h"
#include "support/fm_server.h"
#include "support/s3_server.h"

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

void le(std::string& b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A zip of empty stored entries whose flags all carry "encrypted".
std::string lockedZip(const std::vector<std::string>& names) {
  std::string out, cd;
  for (const auto& n : names) {
    uint64_t off = out.size();
    out += "PK\x03\x04";
    le(out, 20, 2), le(out, 1, 2), le(out, 0, 2), le(out, 0, 4), le(out, 0, 4), le(out, 0, 4), le(out, 0, 4);
    le(out, n.size(), 2), le(out, 0, 2);
    out += n;
    cd += "PK\x01\x02";
    le(cd, 20, 2), le(cd, 20, 2), le(cd, 1, 2), le(cd, 0, 2), le(cd, 0, 4), le(cd, 0, 4), le(cd, 0, 4), le(cd, 0, 4);
    le(cd, n.size(), 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 4), le(cd, off, 4);
    cd += n;
  }
  uint64_t at = out.size();
  out += cd + "PK\x05\x06";
  le(out, 0, 4), le(out, names.size(), 2), le(out, names.size(), 2), le(out, cd.size(), 4), le(out, at, 4), le(out, 0, 2);
  return out;
}

// The output of a command run by the shell (its helpers make sample files).
std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A one-page PDF with a line of text.
std::string onePagePDF() {
  std::string body = "BT /F1 24 Tf 72 700 Td (One page) Tj ET";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offs;
  for (size_t i = 0; i < objs.size(); i++) {
    offs.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offs) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The most resident memory the process has had, in bytes.
int64_t peakResident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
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

// The built-in engines: a PDF page, a Markdown page, the card of an
// unknown kind, zip listings, a video, a waveform and a large photograph
// decoded at a fraction of its size.
TEST_F(ThumbPipelineTest, TheBuiltInEnginesDrawEachKind) {
  std::filesystem::path work = srv_->root() / "samples";
  std::filesystem::create_directories(work);
  std::vector<std::string> fourteen;
  std::string names;
  for (int i = 0; i < 14; i++) names += "'e" + std::to_string(i) + ".txt',";
  sh("python3 -c \"import zipfile;z=zipfile.ZipFile('" + (work / "top.zip").string() +
     "','w');[z.writestr(n,'x') for n in [" + names + "]];z.close()\"");
  sh("ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=10 -t 1 -pix_fmt yuv420p -y " + (work / "v.mp4").string());
  sh("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1 -y " + (work / "a.wav").string());
  // A song with its album's cover: a green square.
  sh("/usr/bin/convert -size 200x200 xc:'rgb(10,200,30)' " + (work / "cover.png").string());
  sh("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1 -i " + (work / "cover.png").string() +
     " -map 0:a -map 1:v -c:v png -disposition:v attached_pic -id3v2_version 3 -y " + (work / "song.mp3").string());
  sh("/usr/bin/convert -size 64x48 xc:'rgb(10,200,30)' " + (work / "x.heic").string());
  picture::Image photo{4000, 3000, std::vector<uint8_t>(size_t{4000} * 3000 * 4)};
  for (size_t i = 0; i < photo.rgba.size(); i += 4) {
    photo.rgba[i] = static_cast<uint8_t>(i / 4 % 4000 / 16);
    photo.rgba[i + 1] = static_cast<uint8_t>(i / 16000 / 12);
    photo.rgba[i + 2] = 128;
    photo.rgba[i + 3] = 255;
  }
  std::string jpeg = *picture::EncodeJPEG(photo, 85);
  photo = {};
  int64_t before = peakResident(srv_->pid());
  auto up = upload({{"doc.pdf", onePagePDF()},
                    {"top.zip", readFile(work / "top.zip")},
                    {"locked.zip", lockedZip({"a.txt", "b.txt"})},
                    {"v.mp4", readFile(work / "v.mp4")},
                    {"a.wav", readFile(work / "a.wav")},
                    {"song.mp3", readFile(work / "song.mp3")},
                    {"IMG[0-9].HEIC", readFile(work / "x.heic")},
                    {"big.jpg", jpeg}});
  ASSERT_EQ(up.status, 200) << up.body;
  struct {
    const char* name;
    std::string want;
    int w, h;  // 0: either side may be 320
  } cases[] = {
      {"doc.pdf", "ready|builtin|", 0, 320},
      {"top.zip", "ready|builtin|", 320, 240},
      {"locked.zip", "skipped||[{\"h\":\"builtin\",\"r\":\"archive_encrypted\"}]|archive_encrypted", 0, 0},
      {"v.mp4", "ready|builtin|", 320, 180},
      {"a.wav", "ready|builtin|", 320, 120},
      // The cover, not the waveform.
      {"song.mp3", "ready|builtin|", 320, 320},
      {"big.jpg", "ready|builtin|", 320, 240},
      // The image tool is told the coder; the brackets in the name choose
      // no frames.
      {"IMG[0-9].HEIC", "ready|builtin|", 64, 48},
  };
  for (const auto& c : cases) {
    std::string got = row(c.name);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    if (c.h == 0) continue;
    auto list = srv_->List(*cookie_, "Files://");
    auto img = picture(list[c.name].value("thumb_url", ""));
    if (c.w == 0) {
      EXPECT_TRUE(img.width == 320 || img.height == 320) << c.name << " " << img.width << "x" << img.height;
    } else {
      EXPECT_EQ(img.width, c.w) << c.name;
      EXPECT_EQ(img.height, c.h) << c.name;
    }
  }
  // The photograph was decoded at an eighth of its sides: nowhere near the
  // 48 MB of its full pixels.
  int64_t grew = peakResident(srv_->pid()) - before;
  EXPECT_LT(grew, 24 << 20) << "resident peak grew by " << grew;
}

// A phone's photograph is stored sideways with an EXIF orientation that
// says how to turn it: its thumbnail stands upright. The picture is red on
// its left and blue on its right; orientation 6 (turn a quarter to the
// right) puts the red on top.
TEST_F(ThumbPipelineTest, APhotoStoredSidewaysGetsAnUprightThumbnail) {
  picture::Image wide{200, 100, std::vector<uint8_t>(size_t{200} * 100 * 4)};
  for (int y = 0; y < 100; y++) {
    for (int x = 0; x < 200; x++) {
      uint8_t* p = wide.rgba.data() + (static_cast<size_t>(y) * 200 + x) * 4;
      p[0] = x < 100 ? 220 : 20;
      p[1] = 20;
      p[2] = x < 100 ? 20 : 220;
      p[3] = 255;
    }
  }
  std::string jpeg = *picture::EncodeJPEG(wide, 90);
  ASSERT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // APP1: "Exif", a big-endian TIFF header and one IFD entry, Orientation
  // (0x0112) of type SHORT, count 1, value 6.
  const std::string tiff("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const size_t len = body.size() + 2;
  std::string app1 = "\xFF\xE1";
  app1.push_back(static_cast<char>(len >> 8));
  app1.push_back(static_cast<char>(len & 0xFF));
  app1 += body;
  std::string phone = jpeg.substr(0, 2) + app1 + jpeg.substr(2);
  ASSERT_EQ(upload({{"phone.jpg", phone}}).status, 200);
  EXPECT_TRUE(row("phone.jpg").starts_with("ready|builtin|")) << row("phone.jpg");
  auto list = srv_->List(*cookie_, "Files://");
  auto img = picture(list["phone.jpg"].value("thumb_url", ""));
  ASSERT_GT(img.width, 0);
  EXPECT_LT(img.width, img.height) << img.width << "x" << img.height;
  auto at = [&](int x, int y) { return img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4; };
  const uint8_t* top = at(img.width / 2, img.height / 8);
  const uint8_t* bottom = at(img.width / 2, img.height * 7 / 8);
  EXPECT_GT(top[0], 150);
  EXPECT_LT(top[2], 100);
  EXPECT_LT(bottom[0], 100);
  EXPECT_GT(bottom[2], 150);
}

// Office documents wait for an office drawer, which this server has none
// of: no failure, and no drawer tried. A ".key" file is a presentation
// only when it is a zip; a key file of text gets the card of its kind.
TEST_F(ThumbPipelineTest, OfficeDocumentsWaitForAnOfficeDrawer) {
  std::filesystem::path work = srv_->root() / "office-samples";
  std::filesystem::create_directories(work);
  sh("python3 -c \"import zipfile;z=zipfile.ZipFile('" + (work / "deck.key").string() +
     "','w');z.writestr('Index/Document.iwa','x');z.close()\"");
  std::string deck = readFile(work / "deck.key");
  ASSERT_TRUE(deck.starts_with("PK")) << "python3 made no zip";
  auto up = upload({{"report.docx", "PK\x03\x04 not opened by anyone"},
                    {"Slides.key", deck},
                    {"id.key", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n"}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(row("report.docx"), "skipped||[]|no_tool:office");
  EXPECT_EQ(row("Slides.key"), "skipped||[]|no_tool:office");
  EXPECT_EQ(row("id.key"), "ready|||");
  auto list = srv_->List(*cookie_, "Files://");
  EXPECT_FALSE(list["report.docx"].contains("thumb_url")) << list["report.docx"].dump();
  auto card = picture(list["id.key"].value("thumb_url", ""));
  EXPECT_EQ(card.width, 320);
  EXPECT_EQ(card.height, 200);
}

// Without the media tool the video waits for it instead of failing.
TEST(ThumbPipelineTools, AMissingProgramIsAReasonNotAFailure) {
  FmServer srv("thumb_no_ffmpeg");
  std::filesystem::path bin = srv.root() / "bin";
  std::filesystem::create_directories(bin);
  for (const char* tool : {"sh", "gs", "pdftoppm"}) {
    std::error_code ec;
    std::filesystem::create_symlink(std::string("/usr/bin/") + tool, bin / tool, ec);
  }
  srv.Start({}, {"PATH=" + bin.string()});
  std::string cookie = srv.SignIn("admin");
  auto up = testproc::Send(srv.port(), "POST", "/api/files/manager?q=upload",
                           cookie + "Content-Type: multipart/form-data; boundary=thB\r\n",
                           form("Files://", {{"v.mp4", "not really a film"}}));
  ASSERT_EQ(up.status, 200) << up.body;
  std::string got;
  for (int i = 0; i < 100 && (got.empty() || got.starts_with("pending")); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = srv.SQL("SELECT state || '|' || error FROM thumbnails");
  }
  EXPECT_EQ(got, "skipped|no_tool:video");
}

TEST_F(ThumbPipelineTest, TheStartLogShowsTheEnginesAndTheHEICProbe) {
  std::string log = srv_->log();
  EXPECT_NE(log.find("thumbs: engines"), std::string::npos) << log;
  EXPECT_NE(log.find("image=true"), std::string::npos) << log;
  EXPECT_NE(log.find("heic_decodes="), std::string::npos) << log;
}

// Files written over FTPS and SFTP are drawn the same as uploads.
TEST(ThumbPipelineDoors, FilesWrittenOverFTPSAndSFTPGetPictures) {
  FmServer srv("thumb_doors");
  int pasv = 43000 + static_cast<int>(::getpid() % 15000);
  srv.Start({}, {"PATH=/usr/bin:/bin", "TAVMO_FTPS=1", "TAVMO_FTPS_ADDR=127.0.0.1:0",
                 "TAVMO_FTPS_PASV_MIN=" + std::to_string(pasv), "TAVMO_FTPS_PASV_MAX=" + std::to_string(pasv + 20),
                 "TAVMO_SFTP=1", "TAVMO_SFTP_ADDR=127.0.0.1:0"});
  std::string cookie = srv.SignIn("admin");
  std::filesystem::path work = srv.root() / "doors";
  std::filesystem::create_directories(work);
  std::ofstream(work / "photo.png", std::ios::binary) << png(800, 600);
  struct {
    const char* name;
    const char* listening;
    std::string scheme, flags;
  } doors[] = {
      {"ftps-photo.png", "ftps: listening", "ftp", "--ssl-reqd"},
      {"sftp-photo.png", "sftp: listening", "sftp", ""},
  };
  for (const auto& d : doors) {
    int port = 0;
    for (int i = 0; i < 100 && port == 0; i++) {
      port = testproc::PortInLog(srv.log(), d.listening);
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(port, 0) << d.listening << ": " << srv.log();
    std::string out = sh("HOME=" + work.string() + " curl -sS -k " + d.flags + " -u admin:" + FmServer::kPassword +
                         " -T " + (work / "photo.png").string() + " " + d.scheme + "://127.0.0.1:" +
                         std::to_string(port) + "/Files/" + d.name + " 2>&1; echo rc=$?");
    ASSERT_NE(out.find("rc=0"), std::string::npos) << d.name << ": " << out << srv.log();
    std::string got;
    for (int i = 0; i < 300 && (got.empty() || got.starts_with("pending")); i++) {
      got = srv.SQL(
          "SELECT t.state || '|' || coalesce(t.generator, '') FROM thumbnails t JOIN nodes n ON n.id = t.node_id "
          "WHERE n.path = ? AND n.deleted_at IS NULL",
          {"/" + std::string(d.name)});
      if (got.empty() || got.starts_with("pending")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(got, "ready|builtin") << d.name << ": " << srv.log();
    auto list = srv.List(cookie, "Files://");
    std::string url = list[d.name].value("thumb_url", "");
    ASSERT_FALSE(url.empty()) << d.name << ": " << list[d.name].dump();
    auto a = srv.Get(url);
    ASSERT_EQ(a.status, 200) << d.name;
    auto img = picture::Decode(a.body);
    ASSERT_TRUE(img) << d.name;
    EXPECT_EQ(img->width, 320) << d.name;
    EXPECT_EQ(img->height, 240) << d.name;
  }
}

// An object put through the S3 door is drawn like an upload.
TEST(ThumbPipelineDoors, ObjectsPutOverS3GetPictures) {
  testproc::S3Server srv("thumb_s3");
  ASSERT_EQ(srv.SetupError(), "");
  std::string cookie = srv.SignIn(testproc::kS3AdminEmail, testproc::kS3AdminPassword);
  std::string why;
  testproc::S3Key key = srv.Mint(cookie, nlohmann::json::object(), &why);
  ASSERT_FALSE(key.ID.empty()) << why;
  std::filesystem::path file = srv.Root() / "photo.png";
  std::ofstream(file, std::ios::binary) << png(800, 600);
  auto put = srv.AWS(key, {"s3api", "put-object", "--bucket", "media", "--key", "s3-photo.png", "--body", file.string()});
  ASSERT_EQ(put.code, 0) << put.out << put.err;
  std::string got;
  for (int i = 0; i < 300 && (got.empty() || got.starts_with("pending")); i++) {
    got = srv.SQL(
        "SELECT t.state || '|' || coalesce(t.generator, '') FROM thumbnails t JOIN nodes n ON n.id = t.node_id "
        "WHERE n.path = '/s3-photo.png' AND n.deleted_at IS NULL");
    if (got.empty() || got.starts_with("pending")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, "ready|builtin") << srv.proc().Log();
  auto a = testproc::Send(srv.port(), "GET", "/api/files/manager?q=index&path=media://", cookie);
  ASSERT_EQ(a.status, 200) << a.body;
  std::string url;
  auto listing = nlohmann::json::parse(a.body, nullptr, false);
  for (const auto& f : listing.value("files", nlohmann::json::array())) {
    if (f.value("basename", "") == "s3-photo.png") url = f.value("thumb_url", "");
  }
  ASSERT_FALSE(url.empty()) << a.body;
  auto pic = testproc::Send(srv.port(), "GET", url);
  ASSERT_EQ(pic.status, 200);
  auto img = picture::Decode(pic.body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 320);
  EXPECT_EQ(img->height, 240);
}

}  // namespace
