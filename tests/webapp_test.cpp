// The web application as the real executable serves it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tavmo_proc.h"

namespace {

namespace testproc = tavmo::testproc;
using testproc::Send;

class WebappTavmo : public testproc::Process {
 public:
  explicit WebappTavmo(std::vector<std::string> env)
      : Process(TAVMO_BIN, testproc::Options{std::move(env), {"serve"}, "webapp", std::nullopt}) {}
};

TEST(WebappServe, StartPageFallbacksAndRefusals) {
  WebappTavmo t({});
  ASSERT_TRUE(t.WaitReady()) << t.Log();

  auto root = Send(t.port(), "GET", "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_TRUE(root.HasHeader("Location: /admin/")) << root.head;

  auto page = Send(t.port(), "GET", "/admin/settings/users");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.HasHeader("Content-Type: text/html; charset=utf-8")) << page.head;
  EXPECT_TRUE(page.HasHeader("Cache-Control: no-cache")) << page.head;
  EXPECT_NE(page.body.find("<title>Tavmo</title>"), std::string::npos);

  EXPECT_EQ(Send(t.port(), "GET", "/admin/assets/gone.js").status, 404);
  EXPECT_EQ(Send(t.port(), "GET", "/embed/../x").status, 404);

  auto embed = Send(t.port(), "GET", "/embed.js");
  EXPECT_EQ(embed.status, 200);
  EXPECT_TRUE(embed.HasHeader("Cache-Control: public, max-age=300")) << embed.head;
}

TEST(WebappServe, BasePathRewritesTheStartPage) {
  WebappTavmo t({"TAVMO_BASE_PATH=/files"});
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  auto root = Send(t.port(), "GET", "/files/");
  EXPECT_EQ(root.status, 302);
  EXPECT_TRUE(root.HasHeader("Location: /files/admin/")) << root.head;
  auto page = Send(t.port(), "GET", "/files/admin/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<meta name=\"tavmo-base\" content=\"/files\" />"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("=\"/files/admin/assets/"), std::string::npos);
  EXPECT_EQ(page.body.find("=\"/admin/"), std::string::npos);
}

}  // namespace
