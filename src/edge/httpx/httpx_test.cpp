#include "edge/httpx/httpx.h"

#include <gtest/gtest.h>

namespace tavmo::httpx {
namespace {

TEST(ContentDisposition, Names) {
  struct Case {
    std::string type, name, want;
  } cases[] = {
      {"attachment", "report.pdf", "attachment; filename=\"report.pdf\""},
      {"", "report.pdf", "attachment; filename=\"report.pdf\""},
      {"inline", "\xC3\x9C" "bersicht 2024.xlsx",
       "inline; filename=\"_bersicht 2024.xlsx\"; filename*=UTF-8''%C3%9Cbersicht%202024.xlsx"},
      {"attachment", "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt",
       "attachment; filename=\"file.txt\"; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.txt"},
      {"attachment", "100%.txt", "attachment; filename=\"100%.txt\"; filename*=UTF-8''100%25.txt"},
      {"attachment", "a/b\\c.txt", "attachment; filename=\"a_b_c.txt\""},
      {"attachment", "   ", "attachment; filename=\"file\""},
      {"attachment", "say \"hi\".txt", "attachment; filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      // A bidirectional override never reaches the header.
      {"attachment", "abc\xE2\x80\xAEtxt.exe", "attachment; filename=\"abc_txt.exe\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentDisposition(c.type, c.name), c.want) << c.name;
}

TEST(ServedFiles, PolicyTypeAndHeaders) {
  EXPECT_EQ(InertPolicy("IMAGE/PNG; q=1"), "");
  EXPECT_EQ(InertPolicy("application/pdf"), "");
  EXPECT_EQ(InertPolicy("text/plain; charset=utf-8"), "");
  EXPECT_EQ(InertPolicy("video/mp4"), "");
  EXPECT_EQ(InertPolicy("image/svg+xml"), kInertPolicy);
  EXPECT_EQ(InertPolicy("text/html; charset=utf-8"), kInertPolicy);
  EXPECT_EQ(InertPolicy("bogus;;"), kInertPolicy);

  EXPECT_EQ(ServedType("  text/csv ", "a.bin"), "text/csv");
  EXPECT_EQ(ServedType("", "dir/photo.PNG"), "image/png");
  EXPECT_EQ(ServedType("", "v1.2/README"), "application/octet-stream");
  EXPECT_EQ(ServedType("", "noext"), "application/octet-stream");

  http::Headers h;
  h.Set("Content-Security-Policy", "old");
  ProtectServedFile(h, "text/html");
  EXPECT_EQ(h.Get("Content-Type"), "text/html");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.Get("Content-Security-Policy"), kInertPolicy);
}

TEST(RequestLog, NotesThroughContext) {
  EXPECT_EQ(RequestLogFrom(base::Background()), nullptr);
  auto [ctx, log] = WithRequestLog(base::Background());
  RequestLog* l = RequestLogFrom(ctx);
  ASSERT_EQ(l, log.get());
  l->NoteUser(0);
  l->NoteUser(-3);
  l->NoteTenant("");
  EXPECT_EQ(l->UserID(), 0);
  EXPECT_EQ(l->Tenant(), "");
  l->NoteUser(7);
  l->NoteToken(9);
  l->NoteTenant("acme");
  EXPECT_EQ(l->UserID(), 7);
  EXPECT_EQ(l->TokenID(), 9);
  EXPECT_EQ(l->Tenant(), "acme");
}

}  // namespace
}  // namespace tavmo::httpx
