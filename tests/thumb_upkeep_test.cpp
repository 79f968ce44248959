// The thumbnail cache's upkeep in the real executable: SVG drawings within
// their limits (a raised limit draws the skipped file again at its next
// listing), the sweep of orphaned cache files and the re-fit of oversized
// ones at start, and the one-shot backfill at start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/picture/picture.h"
#include "support/fm_server.h"

namespace {

using namespace tavmo;
using testproc::FmServer;

std::string upkeepForm(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string b = "--upB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://\r\n";
  for (const auto& [name, data] : files) {
    b += "--upB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name + "\"\r\n\r\n" + data + "\r\n";
  }
  return b + "--upB--\r\n";
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The log line holding every one of the words; "" when none does.
std::string lineWith(const std::string& log, const std::vector<std::string>& words) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& w : words) all = all && line.find(w) != std::string::npos;
    if (all) return line;
  }
  return "";
}

std::string svgOf(int w, int h, size_t pad = 0) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) + "\" height=\"" +
         std::to_string(h) + "\"><rect width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) +
         "\" fill=\"#2a6\"/><!--" + std::string(pad, 'x') + "--></svg>";
}

class ThumbUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<FmServer>("thumb_upkeep");
  }
  void start(const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{"PATH=/usr/bin:/bin"};
    all.insert(all.end(), env.begin(), env.end());
    srv_->Start({}, all);
    cookie_ = srv_->SignIn("admin");
  }
  testproc::Answer upload(const std::vector<std::pair<std::string, std::string>>& files) {
    return testproc::Send(srv_->port(), "POST", "/api/files/manager?q=upload",
                          cookie_ + "Content-Type: multipart/form-data; boundary=upB\r\n", upkeepForm(files));
  }
  // "state|error" of the live node at path, once it has left "pending"
  // (and, when want is given, once it starts with want).
  std::string row(const std::string& path, const std::string& want = "", int tries = 300) {
    std::string out;
    for (int i = 0; i < tries; i++) {
      out = srv_->SQL(
          "SELECT t.state || '|' || coalesce(t.error, '') FROM thumbnails t JOIN nodes n ON n.id = t.node_id "
          "WHERE n.path = ? AND n.deleted_at IS NULL",
          {path});
      if (!out.empty() && !out.starts_with("pending") && out.starts_with(want)) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }
  std::string id(const std::string& path) {
    return srv_->SQL("SELECT id FROM nodes WHERE path = ? AND deleted_at IS NULL", {path});
  }
  picture::Image picture(const std::string& name) {
    auto list = srv_->List(cookie_, "Files://");
    std::string url = list.count(name) ? list[name].value("thumb_url", "") : "";
    EXPECT_FALSE(url.empty()) << name;
    auto a = srv_->Get(url);
    EXPECT_EQ(a.status, 200) << url;
    auto img = picture::Decode(a.body);
    EXPECT_TRUE(img) << name;
    return img ? *img : picture::Image{};
  }

  std::unique_ptr<FmServer> srv_;
  std::string cookie_;
};

TEST_F(ThumbUpkeepTest, SVGDrawingsAndTheirLimits) {
  start();
  ASSERT_EQ(upload({{"tall.svg", svgOf(10, 20)},
                    {"big.svg", svgOf(40, 40, 6 << 20)},
                    {"broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect"}})
                .status,
            200)
      << srv_->log();
  EXPECT_EQ(row("/tall.svg"), "ready|");
  auto img = picture("tall.svg");
  EXPECT_EQ(img.width, 160);
  EXPECT_EQ(img.height, 320);
  EXPECT_EQ(row("/big.svg"), "skipped|svg_too_large:5242880");
  // Until the built-in renderer is in the build, rsvg-convert draws alone
  // and its error is the row's.
  std::string broken = row("/broken.svg");
  EXPECT_TRUE(broken.starts_with("failed|thumb: rsvg-convert: exit status 1 (")) << broken;
  EXPECT_NE(broken.find("parse error"), std::string::npos) << broken;

  // The limit raised: at the next listing past the settings' 5-second
  // cache the skipped drawing is drawn (its last attempt moved past the
  // one-minute floor), the failed one is not tried again.
  srv_->SQL("UPDATE thumbnails SET attempted_at = datetime('now', '-2 minutes') WHERE node_id IN (" + id("/big.svg") +
            ", " + id("/broken.svg") + ")");
  srv_->SQL("insert or replace into settings(setting_key,value) values('thumbs.svg_max_mb','8')");
  std::this_thread::sleep_for(std::chrono::seconds(6));
  srv_->List(cookie_, "Files://");
  EXPECT_EQ(row("/big.svg", "ready"), "ready|");
  EXPECT_EQ(picture("big.svg").width, 320);
  EXPECT_TRUE(row("/broken.svg").starts_with("failed|")) << row("/broken.svg");
}

TEST_F(ThumbUpkeepTest, TheCacheIsSweptAndRefittedAtStart) {
  start();
  ASSERT_EQ(upload({{"notes.md", "# Notes\n"}}).status, 200) << srv_->log();
  ASSERT_EQ(row("/notes.md"), "ready|");
  std::string live = id("/notes.md");
  std::filesystem::path cache = srv_->data() / "thumbs";
  auto aged = [](const std::filesystem::path& p, std::chrono::minutes ago) {
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - ago);
  };
  // An orphan, a file that is not the server's, and the live node's
  // picture replaced by one 2000 pixels wide.
  std::ofstream(cache / "999999.jpg") << "an orphan";
  std::ofstream(cache / "notes.txt") << "not ours";
  picture::Image wide{2000, 1000, std::vector<uint8_t>(2000u * 1000u * 4, 90)};
  std::ofstream(cache / (live + ".jpg"), std::ios::binary) << *picture::EncodeJPEG(wide, 80);
  aged(cache / "999999.jpg", std::chrono::minutes(60));
  aged(cache / "notes.txt", std::chrono::minutes(60));
  aged(cache / (live + ".jpg"), std::chrono::minutes(11));
  srv_->Restart();
  std::string sweep, refit;
  for (int i = 0; i < 100 && (sweep.empty() || refit.empty()); i++) {
    sweep = lineWith(srv_->log(), {"thumb cache sweep"});
    refit = lineWith(srv_->log(), {"thumb cache re-fit"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(sweep.find("removed=1"), std::string::npos) << srv_->log();
  EXPECT_NE(refit.find("refitted=1"), std::string::npos) << srv_->log();
  EXPECT_EQ(picture::Size(slurp(cache / (live + ".jpg"))), (std::pair{320, 160}));
  EXPECT_EQ(picture("notes.md").width, 320);
  EXPECT_FALSE(std::filesystem::exists(cache / "999999.jpg"));
  EXPECT_EQ(slurp(cache / "notes.txt"), "not ours");
}

}  // namespace
