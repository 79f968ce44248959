// The child's serve loop over a stand-in engine: the Hello line, one answer
// per request line in order (blank lines skipped, garbage and oversize
// lines answered as undecodable, a last line without a line feed still
// answered), preparation children that never read, failures to open or
// warm, a runner that stopped reading, and the entry's configuration.
#include "content/officeengine/serve.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "lib/json/json.h"

namespace tavmo::officeengine {
namespace {

// Stands in for the converter: plans each request as the real engine does
// and reports figures from the request instead of running anything.
struct standInLog {
  std::vector<std::string> ops;
  bool warmed = false, closed = false;
};

class standInEngine final : public engine {
 public:
  standInEngine(standInLog& log, bool warmFails) : log_(log), warmFails_(warmFails) {}
  base::Status warm(const base::Context&) override {
    if (warmFails_) return base::Fail(Failure(-1, "layout-start", base::Error("no layout host")));
    log_.warmed = true;
    return base::Ok();
  }
  Answer handle(const base::Context&, const Request& req) override {
    log_.ops.push_back(req.Op);
    base::Result<jobResult> outcome = [&]() -> base::Result<jobResult> {
      plan p = TRY(requestPlan(req));
      jobResult r;
      r.bytes = static_cast<int64_t>(req.In.size());
      r.pages = p.mode.empty() ? 0 : 1;
      r.ms["layout"] = 1;
      return r;
    }();
    return answerFor(outcome);
  }
  void close(const base::Context&) override { log_.closed = true; }

 private:
  standInLog& log_;
  bool warmFails_;
};

engineOpener standIn(standInLog& log, bool openFails = false, bool warmFails = false) {
  return [&log, openFails, warmFails](const base::Context&,
                                      const ChildConfig&) -> base::Result<std::unique_ptr<engine>> {
    if (openFails) return base::Fail("office engine: engine.zip has no layout/ directory");
    return std::unique_ptr<engine>(std::make_unique<standInEngine>(log, warmFails));
  };
}

// Hands out its text a few bytes at a time, so lines cross reads.
class trickleReader final : public base::Reader {
 public:
  trickleReader(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, text_.size() - at_});
    std::copy_n(text_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t step_, at_ = 0;
};

// Fails the test when read.
class untouchedReader final : public base::Reader {
 public:
  base::Result<size_t> Read(char*, size_t) override {
    ADD_FAILURE() << "a preparation child read its input";
    return size_t{0};
  }
};

// Takes writes until its budget is spent, then fails as a closed pipe does.
class closingWriter final : public base::Writer {
 public:
  explicit closingWriter(int writes) : left_(writes) {}
  base::Status Write(std::string_view data) override {
    if (left_-- <= 0) return base::Fail("write standard output: broken pipe");
    text += data;
    return base::Ok();
  }
  std::string text;

 private:
  int left_;
};

std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "a line without its line feed: " << out.substr(start);
    if (nl == std::string::npos) break;
    v.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

const std::string kThumb7 = R"({"id":7,"op":"thumbnail","in":"/x/in.docx","from":"docx","out":"/x/out.png"})";

TEST(Serve, AnswersEachRequestLineInOrder) {
  std::string huge = R"({"id":8,"op":"convert","in":")" + std::string(2 << 20, 'a') + R"(","from":"docx"})";
  struct row {
    std::string label, input;
    std::vector<std::string> answers;  // the lines after the Hello
  } rows[] = {
      {"blank, thumbnail, garbage",
       "\n" + kThumb7 + "\nxyz\n",
       {R"({"id":7,"ok":true,"bytes":10,"pages":1,"ms":{"layout":1}})",
        R"({"id":0,"ok":false,"code":-1,"what":"request","error":"json: syntax error at byte 0: )"}},
      {"unknown op",
       R"({"id":9,"op":"print","in":"/a","from":"docx","out":"/b"})"
       "\n",
       {R"({"id":9,"ok":false,"code":-1,"what":"op","error":"unknown op \"print\""})"}},
      {"last line without a line feed", "  \t\n" + kThumb7, {R"({"id":7,"ok":true,)"}},
      {"white space only", " \n\t\r\n\n", {}},
      {"empty input", "", {}},
      {"oversize line, then the loop goes on",
       huge + "\n" + kThumb7 + "\n",
       {R"({"id":0,"ok":false,"code":-1,"what":"request","error":"the request line is longer than 1048576 bytes"})",
        R"({"id":7,"ok":true,)"}},
      {"oversize last line", huge, {R"({"id":0,"ok":false,"code":-1,"what":"request",)"}},
      {"a wrong type keeps a good id",
       R"({"id":5,"op":3})"
       "\n",
       {R"({"id":5,"ok":false,"code":-1,"what":"request","error":"json: field \"op\": )"}},
      {"plan failures answer with their code",
       R"({"id":11,"op":"convert","from":"pdf","to":"docx"})"
       "\n"
       R"({"id":12,"op":"convert","from":"docx","to":"docx"})"
       "\r\n",
       {R"({"id":11,"ok":false,"code":-7,"what":"from-pdf"})", R"({"id":12,"ok":false,"code":-7,"what":"same"})"}},
  };
  for (const row& r : rows) {
    for (size_t step : {size_t{1} << 20, size_t{3}}) {
      if (step == 3 && r.input.size() > 100000) continue;  // a byte-wise walk over megabytes says nothing more
      standInLog log;
      trickleReader in(r.input, step);
      base::StringWriter out;
      ChildConfig cfg;
      auto served = Serve(base::Background(), in, out, cfg, standIn(log));
      ASSERT_TRUE(served) << r.label << ": " << served.error().message();
      auto got = lines(out.str());
      ASSERT_EQ(got.size(), r.answers.size() + 1) << r.label << "\n" << out.str().substr(0, 2000);
      EXPECT_EQ(got[0].rfind(R"({"ready":true)", 0), 0u) << got[0];
      for (size_t i = 0; i < r.answers.size(); ++i) {
        EXPECT_EQ(got[i + 1].rfind(r.answers[i], 0), 0u) << r.label << " answer " << i << ": " << got[i + 1];
        EXPECT_TRUE(json::Parse(got[i + 1])) << got[i + 1];
      }
      EXPECT_TRUE(log.closed) << r.label;
      EXPECT_FALSE(log.warmed) << r.label;
    }
  }
}

TEST(Serve, PreparationChildWarmsAndNeverReads) {
  ChildConfig cfg;
  cfg.Prepare = true;
  {
    standInLog log;
    untouchedReader in;
    base::StringWriter out;
    ASSERT_TRUE(Serve(base::Background(), in, out, cfg, standIn(log)));
    auto got = lines(out.str());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind(R"({"prepared":true)", 0), 0u) << got[0];
    EXPECT_EQ(got[0].find("ready"), std::string::npos);
    EXPECT_TRUE(log.warmed);
    EXPECT_TRUE(log.closed);
  }
  {
    standInLog log;
    untouchedReader in;
    base::StringWriter out;
    auto served = Serve(base::Background(), in, out, cfg, standIn(log, false, true));
    ASSERT_FALSE(served);
    EXPECT_EQ(out.str(), R"({"error":"office engine: layout-start (-1): no layout host"})"
                         "\n");
    EXPECT_TRUE(log.closed);
  }
}

TEST(Serve, AnEngineThatDoesNotOpenIsReportedInTheHello) {
  standInLog log;
  base::StringReader in(kThumb7 + "\n");
  base::StringWriter out;
  auto served = Serve(base::Background(), in, out, ChildConfig{}, standIn(log, true));
  ASSERT_FALSE(served);
  EXPECT_EQ(out.str(), R"({"error":"office engine: engine.zip has no layout/ directory"})"
                       "\n");
  EXPECT_TRUE(log.ops.empty());
}

TEST(Serve, StopsWhenTheRunnerNoLongerReads) {
  standInLog log;
  base::StringReader in(kThumb7 + "\n" + kThumb7 + "\n" + kThumb7 + "\n");
  closingWriter out(2);  // the Hello and one answer
  auto served = Serve(base::Background(), in, out, ChildConfig{}, standIn(log));
  ASSERT_FALSE(served);
  EXPECT_EQ(log.ops.size(), 2u);  // the second answer failed; no third job ran
  EXPECT_TRUE(log.closed);
  EXPECT_EQ(lines(out.text).size(), 2u);
}

TEST(Serve, MainReadsItsConfigurationFromTheEnvironment) {
  const std::string noConfig =
      R"({"error":"office engine: no configuration (TAVMO_OFFICE_ENGINE_CONFIG): this command is started by tavmo, not by hand"})"
      "\n";
  struct row {
    std::optional<std::string> env;
    int status;
    std::string out;  // prefix
  } rows[] = {
      {std::nullopt, 1, noConfig},
      {"", 1, noConfig},
      {"not json", 1, noConfig},
      {"[1,2]", 1, noConfig},
      {R"({"max_mb":"big"})", 1, noConfig},
      {R"({"work":"/w","cache":"/c"})", 0, R"({"ready":true)"},
  };
  for (const row& r : rows) {
    if (r.env) {
      ::setenv("TAVMO_OFFICE_ENGINE_CONFIG", r.env->c_str(), 1);
    } else {
      ::unsetenv("TAVMO_OFFICE_ENGINE_CONFIG");
    }
    standInLog log;
    base::StringReader in(kThumb7);
    base::StringWriter out;
    EXPECT_EQ(Main(in, out, standIn(log)), r.status) << r.env.value_or("(unset)");
    EXPECT_EQ(out.str().rfind(r.out, 0), 0u) << out.str();
  }
  ::unsetenv("TAVMO_OFFICE_ENGINE_CONFIG");

  // This build's own engine, without packages to open.
  ::setenv("TAVMO_OFFICE_ENGINE_CONFIG", R"({"work":"/w","cache":"/c"})", 1);
  base::StringReader in(kThumb7);
  base::StringWriter out;
  EXPECT_EQ(Main(in, out), 1);
  EXPECT_EQ(out.str(), R"({"error":"office engine: the configuration names no engine package or interface bundle"})"
                       "\n");
  ::unsetenv("TAVMO_OFFICE_ENGINE_CONFIG");
}

TEST(Serve, AnswersCarryTheirFailureAndClipLongCauses) {
  std::string longCause(3000, 'x');
  longCause.replace(1999, 2, "\xc3\xa9");  // a two-byte rune across the cut
  Answer a = answerFor(base::Fail(Error{-3, "empty", false, base::Error(longCause)}.ToError()));
  EXPECT_FALSE(a.OK);
  EXPECT_EQ(a.Code, -3);
  EXPECT_EQ(a.What, "empty");
  EXPECT_EQ(a.Error.size(), 1999u);
  Answer io = answerFor(base::Fail(base::Error("copy: no space left on device")));
  EXPECT_EQ(io.Code, -1);
  EXPECT_EQ(io.What, "io");
  EXPECT_EQ(io.Error, "copy: no space left on device");
  Answer over = answerFor(base::Fail(
      Error{-10, "result", true, base::Error("the result is 11 bytes, over the 10 the request allows")}.ToError()));
  EXPECT_TRUE(over.Over);
  Answer bare = answerFor(base::Fail(Failure(-7, "same")));
  EXPECT_EQ(bare.Error, "");
  EXPECT_EQ(clip("abc", 2), "ab");
  EXPECT_EQ(clip("abc", 5), "abc");
}

}  // namespace
}  // namespace tavmo::officeengine
