// A pipeline over a migrated catalogue with one local storage, for the
// tests of this package: files written into the storage's folder get live
// nodes, and the cache folder lives beside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backends/storage/drivers/local/local.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "content/thumb/thumbnailer.h"

namespace tavmo::thumb {

namespace fs = std::filesystem;

inline std::string pngOf(int w, int h, uint8_t alpha) {
  picture::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = 250;
    img.rgba[i + 1] = 10;
    img.rgba[i + 2] = 10;
    img.rgba[i + 3] = alpha;
  }
  return *picture::EncodePNG(img);
}

class PipelineTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    dir = base::MakeTestDir("thumb_pipeline");
    fs::create_directories(dir / "files");
    st = MakeStorage("main");
    drv = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(drv->InitAt(ctx, (dir / "files").string()));
    caps.Video = false;
    t = std::make_shared<Thumbnailer>(store, (dir / "cache").string(), caps);
    t->SetHEICCodec([] { return false; });
    t->AttachStorage(st.ID, drv);
  }
  void TearDown() override {
    fs::remove_all(dir);
    StoreTest::TearDown();
  }

  model::Node file(const std::string& path, const std::string& body, const std::string& mime = "") {
    fs::create_directories((dir / "files" / path.substr(1)).parent_path());
    std::ofstream(dir / "files" / path.substr(1), std::ios::binary) << body;
    model::Node n = MakeNode(st.ID, path, "file", std::nullopt, static_cast<int64_t>(body.size()));
    n.Mime = mime;
    n.Etag = "e-" + path;
    return n;
  }
  std::optional<model::Thumbnail> row(int64_t id) {
    auto r = store->GetThumbnail(ctx, id);
    if (!r) return std::nullopt;
    return *r;
  }

  fs::path dir;
  model::Storage st;
  std::shared_ptr<storage::local::Driver> drv;
  Capabilities caps;
  std::shared_ptr<Thumbnailer> t;
};

}  // namespace tavmo::thumb
