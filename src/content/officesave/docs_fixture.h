// Tests of copies and saves beside office documents start from the same
// ground: a migrated catalogue with one local storage, "docs", over a
// scratch folder the test writes into and reads back, and the notices the
// writes send kept for the test to look at.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backends/storage/drivers/local/local.h"
#include "base/testdir.h"
#include "base/time.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "content/notify/event.h"

namespace tavmo::officesave::testing {
inline namespace TAVMO_STORE_ENGINES {

// The instant of that date and time of day in UTC; office copies are named
// after when they were made.
inline base::Time UTCTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return base::FromUnixSeconds(static_cast<int64_t>(timegm(&tm)));
}

// Keeps every notice sent to it.
struct KeptNotices : notify::Service {
  base::Result<int64_t> Send(const base::Context&, const notify::Event& e) override {
    std::lock_guard lk(mu);
    got.push_back(e);
    return int64_t{1};
  }
  std::mutex mu;
  std::vector<notify::Event> got;
};

class DocsFolderTest : public db::sqlstore::StoreTest {
 protected:
  // folder names the scratch folder.
  explicit DocsFolderTest(std::string folder) : folder_(std::move(folder)) {}

  // A fixture's own SetUp goes on only when this one got through:
  // !IsSkipped() && !HasFatalFailure().
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = base::MakeTestDir(folder_);
    ASSERT_TRUE(drv_->InitAt(ctx, root_.string()));
    st_ = MakeStorage("docs");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    StoreTest::TearDown();
  }

  // Writes a file of the storage (rel has no leading slash), its folders
  // made; it has no catalogue row.
  void put(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The paths below the storage's root that begin with prefix, sorted.
  std::vector<std::string> namesLike(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      std::string rel = std::filesystem::relative(e.path(), root_).string();
      if (rel.starts_with(prefix)) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path root_;
  std::shared_ptr<storage::local::Driver> drv_ = std::make_shared<storage::local::Driver>();
  model::Storage st_;

 private:
  std::string folder_;
};

}  // namespace TAVMO_STORE_ENGINES
}  // namespace tavmo::officesave::testing
