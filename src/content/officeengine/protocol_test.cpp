// The protocol's lines as the other side reads them: keys left out when
// empty, the ones always written, params passed on as JSON, texts that are
// not UTF-8, and the Error value's text and identity.
#include "content/officeengine/protocol.h"

#include <gtest/gtest.h>

namespace tavmo::officeengine {
namespace {

inline const base::Sentinel kErrTestCause{"the engine process ended"};

TEST(Protocol, LinesLeaveOutEmptyKeysAndKeepTheRequiredOnes) {
  ChildConfig serving;
  serving.Engine = "/d/engine.zip";
  serving.EngineSHA256 = "ab";
  serving.Package = "/d/ui.zip";
  serving.PackageSHA256 = "cd";
  serving.Cache = "/c";
  serving.Work = "/w";
  serving.MaxMB = 2048;
  ChildConfig preparing = serving;
  preparing.Prepare = true;
  ChildConfig empty;

  Hello ready;
  ready.Ready = true;
  ready.CompileMs = 12;
  Hello noTime;
  noTime.Ready = true;
  Hello failed;
  failed.Error = "office engine: no work or cache directory";

  Request req;
  req.ID = 7;
  req.Op = "thumbnail";
  req.In = "/in.docx";
  req.From = "docx";
  req.Out = "/out.png";
  req.Size = 320;
  req.Params = R"({"spreadsheetLayout":{"fitToWidth":1}})";
  Request full = req;
  full.To = "png";
  full.MaxBytes = 1 << 20;
  full.Delimiter = 4;
  full.CodePage = 65001;
  full.Params.clear();

  Answer bare;
  bare.ID = 3;
  Answer done;
  done.ID = 4;
  done.OK = true;
  done.Bytes = 1000;
  done.Pages = 2;
  done.Ms = {{"to_bin", 5}, {"layout", 7}};
  Answer over;
  over.ID = 5;
  over.Code = -10;
  over.What = "result";
  over.Error = "the result is 11 bytes, over the 10 the request allows";
  over.Over = true;

  struct row {
    std::string got, want;
  } rows[] = {
      {Encode(serving),
       R"({"engine":"/d/engine.zip","engine_sha256":"ab","package":"/d/ui.zip","package_sha256":"cd",)"
       R"("editor_dir":"","cache":"/c","work":"/w","max_mb":2048})"},
      {Encode(preparing), Encode(serving).substr(0, Encode(serving).size() - 1) + R"(,"prepare":true})"},
      {Encode(empty),
       R"({"engine":"","engine_sha256":"","package":"","package_sha256":"","editor_dir":"","cache":"","work":"",)"
       R"("max_mb":0})"},
      {Encode(ready), R"({"ready":true,"compile_ms":12})"},
      {Encode(noTime), R"({"ready":true})"},
      {Encode(failed), R"({"error":"office engine: no work or cache directory"})"},
      {Encode(Hello{}), "{}"},
      {Encode(req),
       R"({"id":7,"op":"thumbnail","in":"/in.docx","from":"docx","out":"/out.png","size":320,)"
       R"("params":{"spreadsheetLayout":{"fitToWidth":1}}})"},
      {Encode(full),
       R"({"id":7,"op":"thumbnail","in":"/in.docx","from":"docx","to":"png","out":"/out.png",)"
       R"("max_bytes":1048576,"delimiter":4,"code_page":65001,"size":320})"},
      {Encode(bare), R"({"id":3,"ok":false})"},
      {Encode(done), R"({"id":4,"ok":true,"bytes":1000,"pages":2,"ms":{"layout":7,"to_bin":5}})"},
      {Encode(over),
       R"({"id":5,"ok":false,"code":-10,"what":"result",)"
       R"("error":"the result is 11 bytes, over the 10 the request allows","over":true})"},
  };
  for (const row& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(Protocol, LinesReadBackAsWritten) {
  Request req;
  req.ID = 9'007'199'254'740'993;  // past what a double holds exactly
  req.Op = "convert";
  req.In = "/tmp/j/in \"quoted\".csv";
  req.From = "csv";
  req.To = "xlsx";
  req.Out = "/tmp/j/out.xlsx";
  req.MaxBytes = 5;
  req.Delimiter = 2;
  req.Params = R"([1,"two",{"three":3.5}])";
  auto back = DecodeRequest(Encode(req));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Encode(*back), Encode(req));
  EXPECT_EQ(back->ID, req.ID);
  EXPECT_EQ(back->Params, req.Params);

  Answer a;
  a.ID = -1;
  a.Code = -3;
  a.What = "empty";
  a.Ms = {{"convert", 12}};
  auto ab = DecodeAnswer(Encode(a));
  ASSERT_TRUE(ab) << ab.error().message();
  EXPECT_EQ(Encode(*ab), Encode(a));

  ChildConfig c;
  c.Work = "/w";
  c.Prepare = true;
  auto cb = DecodeChildConfig(Encode(c));
  ASSERT_TRUE(cb);
  EXPECT_TRUE(cb->Prepare);
  EXPECT_EQ(cb->Work, "/w");

  auto hb = DecodeHello(R"({"prepared":true,"compile_ms":40,"unknown":[1]})");
  ASSERT_TRUE(hb);
  EXPECT_TRUE(hb->Prepared);
  EXPECT_EQ(hb->CompileMs, 40);
}

TEST(Protocol, DecodingRefusesWhatIsNoRecord) {
  for (std::string_view bad : {"", "xyz", "[]", "7", R"({"id":"7"})", R"({"id":1.5})", R"({"op":3})",
                               R"({"id":1} {"id":2})", R"({"size":99999999999})"}) {
    EXPECT_FALSE(DecodeRequest(bad)) << bad;
  }
  EXPECT_FALSE(DecodeChildConfig("not json"));
  EXPECT_FALSE(DecodeChildConfig(R"({"max_mb":"big"})"));
  EXPECT_TRUE(DecodeChildConfig("{}"));
  // Missing keys are zero; null params are no params.
  auto r = DecodeRequest(R"({"id":2,"params":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Params, "");
  EXPECT_EQ(r->Op, "");

  EXPECT_EQ(RequestIDOf(R"({"id":5,"op":3})"), 5);
  EXPECT_EQ(RequestIDOf(R"({"id":"5"})"), 0);
  EXPECT_EQ(RequestIDOf("xyz"), 0);
  EXPECT_EQ(RequestIDOf(R"({"id":18446744073709551615})"), 0);
}

TEST(Protocol, TextsThatAreNotUtf8StillMakeALine) {
  Answer a;
  a.ID = 1;
  a.What = "input";
  a.Error = "open /data/caf\xe9.docx: no such file";
  std::string line = Encode(a);
  EXPECT_NE(line.find("caf\xef\xbf\xbd.docx"), std::string::npos) << line;
  EXPECT_TRUE(DecodeAnswer(line)) << line;
  Request r;
  r.Op = "convert";
  r.Params = "not json";  // never written as it stands
  auto back = DecodeRequest(Encode(r));
  ASSERT_TRUE(back) << Encode(r);
  EXPECT_EQ(back->Params, "");
}

TEST(Protocol, ErrorTextAndIdentity) {
  Error memory{-10, "memory", false, std::nullopt};
  EXPECT_EQ(memory.Text(), "office engine: memory (-10)");
  EXPECT_EQ(memory.ToError().message(), "office engine: memory (-10)");

  base::Error crash = Error{-1, "crash", false, base::Error(kErrTestCause)}.ToError();
  EXPECT_EQ(crash.message(), "office engine: crash (-1): the engine process ended");
  EXPECT_TRUE(base::Is(crash, kErrTestCause));

  base::Error wrapped = base::Wrap(crash, "convert report.docx");
  auto found = AsError(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code, -1);
  EXPECT_EQ(found->What, "crash");
  EXPECT_EQ(found->Text(), "office engine: crash (-1): the engine process ended");
  EXPECT_FALSE(AsError(base::Error("disk full")));
  EXPECT_FALSE(AsError(base::Error(kErrTestCause)));

  auto over = Error{-10, "result", true, base::Error("the result is 11 bytes")}.ToError();
  EXPECT_TRUE(AsError(over)->Over);
  EXPECT_EQ(Failure(-7, "same").message(), "office engine: same (-7)");
}

TEST(Protocol, MemoryBudgetIsClamped) {
  struct row {
    int in, want;
  } rows[] = {{0, 2048}, {-5, 2048}, {100, 512}, {512, 512}, {3000, 3000}, {4096, 4096}, {10000, 4096}};
  for (const row& r : rows) EXPECT_EQ(ClampMaxMB(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace tavmo::officeengine
