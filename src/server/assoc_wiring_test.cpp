#include "server/assoc_wiring.h"

#include <gtest/gtest.h>

#include <atomic>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "content/onlyoffice/service.h"

namespace tavmo::server {
namespace {

class wiringEngines final : public assoc::EngineSource {
 public:
  std::vector<assoc::AppHandler> EngineHandlers() const override {
    std::vector<assoc::AppHandler> out;
    for (std::string name : {"wordx", "calc"}) {
      assoc::AppHandler h;
      h.ID = "app:" + name;
      h.App = name;
      h.Ext = {"office"};
      out.push_back(h);
    }
    return out;
  }
};

class wiringDrawer final : public thumb::OfficeDrawer {
 public:
  std::atomic<bool> ready{true};
  base::Result<std::string> DrawPage(const base::Context&, const thumb::OfficePage&) override {
    return base::Fail("not drawn here");
  }
  bool Ready(const base::Context&) override { return ready; }
};

std::shared_ptr<onlyoffice::Service> wiringDocServer(bool on) {
  return onlyoffice::Service::New(nullptr, nullptr, on ? "https://docs.example" : "", on ? "secret" : "", "", {});
}

std::vector<std::string> wiringIDs(const std::vector<assoc::Handler>& list) {
  std::vector<std::string> out;
  for (const auto& h : list) out.push_back(h.ID);
  return out;
}
std::vector<std::string> engineIDs(const std::vector<engineHandler>& list) {
  std::vector<std::string> out;
  for (const auto& h : list) out.push_back(h.ID + (h.App.empty() ? "" : "=" + h.App));
  return out;
}
using Names = std::vector<std::string>;

class AssocWiringTest : public db::sqlstore::StoreTest {};

TEST_F(AssocWiringTest, NothingWithoutTheRegistry) { EXPECT_EQ(NewAssoc(store, nullptr), nullptr); }

TEST_F(AssocWiringTest, OfficeEnginesAndDocumentServerFollowTheRules) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "document server on" : "document server off");
    auto svc = NewAssoc(store, std::make_shared<wiringEngines>());
    ASSERT_NE(svc, nullptr);
    auto ds = wiringDocServer(on);
    AttachOfficeTests(*svc, ds, nullptr);
    auto chain = OfficeEngineChain(svc);
    Names apps{"app:calc=calc", "app:wordx=wordx"};
    Names want = apps;
    if (on) want.push_back("onlyoffice");
    EXPECT_EQ(engineIDs(chain(ctx)), want);
    EXPECT_EQ(svc->Chain(ctx, "open", "r.csv", "text/csv").Has("onlyoffice"), on);

    // Administrators put the document server first: the back ends pick it.
    std::vector<std::string> order{"onlyoffice", "app:wordx"}, off;
    auto put = svc->Put(ctx, "engine", "office", order, off, 1);
    if (!on) {
      // It is not available while off, so the rule is refused.
      ASSERT_FALSE(put);
      EXPECT_EQ(base::As<assoc::ErrInvalid>(put.error())->Say, "cannot");
      continue;
    }
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_EQ(engineIDs(chain(ctx)), (Names{"onlyoffice", "app:wordx=wordx", "app:calc=calc"}));
    officeBackends::Options oo;
    oo.ds = ds;
    oo.assoc = chain;
    officeBackends backends(std::move(oo));
    EXPECT_EQ(backends.pick(ctx).handler, (engineHandler{"onlyoffice", ""}));
    ASSERT_TRUE(svc->Reset(ctx, "engine", "office"));
  }
}

TEST_F(AssocWiringTest, ThePipelinesThumbnailChains) {
  auto svc = NewAssoc(store, std::make_shared<wiringEngines>());
  auto drawer = std::make_shared<wiringDrawer>();
  AttachOfficeTests(*svc, nullptr, drawer);
  auto thumbs = AssocThumbs(svc, nullptr);
  EXPECT_EQ(wiringIDs(thumbs->ThumbChain(ctx, "a.docx", "").On), (Names{"onlyoffice"}));
  EXPECT_EQ(wiringIDs(thumbs->ThumbChain(ctx, "a.png", "image/png").On), (Names{"builtin"}));
  EXPECT_EQ(wiringIDs(thumbs->ThumbChain(ctx, "a.xyz", "").On), Names{});
  drawer->ready = false;
  EXPECT_EQ(wiringIDs(thumbs->ThumbChain(ctx, "a.docx", "").On), Names{});

  std::vector<std::string> none, off{"builtin"};
  ASSERT_TRUE(svc->Put(ctx, "thumbnail", "png", none, off, 1));
  thumb::Chain png = thumbs->ThumbChain(ctx, "a.png", "image/png");
  EXPECT_TRUE(png.AllOff());
  EXPECT_TRUE(png.Custom);

  // No app draws yet: an app handler named anyway is a failed drawing.
  EXPECT_EQ(thumbs->AppLimits("draw"), std::nullopt);
  thumb::DrawRequest req;
  auto drawn = thumbs->DrawThumbnail(ctx, assoc::Plain("app:draw"), req);
  ASSERT_FALSE(drawn);
  ASSERT_NE(base::As<thumb::DrawError>(drawn.error()), nullptr);
  EXPECT_EQ(base::As<thumb::DrawError>(drawn.error())->Code, "failed");
}

}  // namespace
}  // namespace tavmo::server
