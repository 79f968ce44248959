#include "content/space/space.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tavmo::space {
namespace {

// A driver whose volume reports fixed figures and counts the questions.
class volumeDriver final : public storage::Driver, public storage::SpaceReporter {
 public:
  explicit volumeDriver(std::string volume) : volume_(std::move(volume)) {}
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view) override { return {}; }
  std::string Name() const override { return "volume"; }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrUnsupported);
  }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrNotFound);
  }
  base::Result<storage::Space> Space(const base::Context&, std::string_view) override {
    ++asked;
    return storage::Space{1000, 400, 600, volume_};
  }
  std::atomic<int> asked{0};

 private:
  std::string volume_;
};

TEST(Space, CachesReportsAndCountsASharedVolumeOnce) {
  auto a = std::make_shared<volumeDriver>("vol-1");
  auto b = std::make_shared<volumeDriver>("vol-1");
  auto c = std::make_shared<volumeDriver>("vol-2");
  base::Time now = base::FromUnixSeconds(1000);
  Service s(
      [&](int64_t id) -> base::Result<storage::DriverPtr> {
        if (id == 1) return storage::DriverPtr(a);
        if (id == 2) return storage::DriverPtr(b);
        if (id == 3) return storage::DriverPtr(c);
        return base::Fail("no such storage");
      },
      nullptr, [&] { return now; }, base::seconds(5));
  model::Storage s1, s2, s3, s4;
  s1.ID = 1;
  s2.ID = 2;
  s3.ID = 3;
  s4.ID = 4;
  Figures one = s.Storage(base::Background(), s1, "x");
  EXPECT_TRUE(one.Known);
  EXPECT_EQ(one.Free, 600u);
  s.Storage(base::Background(), s1, "x");
  EXPECT_EQ(a->asked.load(), 1);
  now += base::seconds(31);
  s.Storage(base::Background(), s1, "x");
  EXPECT_EQ(a->asked.load(), 2);

  Figures root = s.Root(base::Background(), {s1, s2, s3, s4});
  EXPECT_TRUE(root.Known);
  EXPECT_EQ(root.Total, 2000u);
  EXPECT_EQ(root.Free, 1200u);
  EXPECT_FALSE(s.Storage(base::Background(), s4, "").Known);
}

}  // namespace
}  // namespace tavmo::space
