#include "edge/outage/outage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "lib/http/request.h"
#include "lib/http/recorder.h"

namespace tavmo::outage {
namespace {

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(Outage, EachOutageIsLoggedOnceWhenItStartsAndOnceWhenItEnds) {
  base::CapturedLog cap;
  base::Logger before = base::DefaultLogger();
  base::SetDefaultLogger(cap.TextLogger());
  int64_t seen = Outages(Service::kDirectory);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5; ++i) Down(Service::kDirectory, base::Error("dial tcp 127.0.0.1:1: connection refused"));
    EXPECT_TRUE(IsDown(Service::kDirectory));
    // Another service's state is its own.
    EXPECT_FALSE(IsDown(Service::kProvider));
    for (int i = 0; i < 5; ++i) Up(Service::kDirectory);
    EXPECT_FALSE(IsDown(Service::kDirectory));
  }
  base::SetDefaultLogger(before);
  std::string log = cap.Text();
  EXPECT_EQ(CountOf(log, "the directory cannot be reached"), 2u) << log;
  EXPECT_EQ(CountOf(log, "the directory answers again"), 2u) << log;
  // The cause, with its address, is in the log line.
  EXPECT_EQ(CountOf(log, "connection refused"), 2u) << log;
  EXPECT_EQ(Outages(Service::kDirectory), seen + 2);
}

TEST(Outage, TheAnswerNamesTheServiceInTheCallersLanguage) {
  struct Case {
    Service service;
    std::string lang, code, said;
  } cases[] = {
      {Service::kCatalogue, "en", "catalogue_unreachable", "The catalogue cannot be reached"},
      {Service::kCatalogue, "tr", "catalogue_unreachable", "Katalog"},
      {Service::kDirectory, "en", "directory_unreachable", "The directory cannot be reached"},
      {Service::kProvider, "en", "provider_unreachable", "The sign-in provider cannot be reached"},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    http::Request r;
    Write(w, r, c.service, c.lang);
    EXPECT_EQ(w.code, 503) << c.code;
    EXPECT_EQ(w.Result().Get("Retry-After"), "5") << c.code;
    auto j = nlohmann::json::parse(w.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << w.body;
    EXPECT_EQ(j.value("error", ""), c.code);
    EXPECT_NE(j.value("message", "").find(c.said), std::string::npos) << w.body;
    EXPECT_EQ(j.value("retry_after", 0), 5);
  }
}

}  // namespace
}  // namespace tavmo::outage
