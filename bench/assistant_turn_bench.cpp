// bench-deps: tavmo_assistant
//
// One streamed turn of 2,000 text events from the test model provider
// (scripts/llm-peer-private.sh) in each of the three dialects, read
// through the provider's Chat into one turn, against `curl -sN` reading the
// same scripted stream to /dev/null; three rounds alternating, best of
// each; prints events per second and the ratio (goal: 0.5x curl or
// better). Then the latency of the text sink: the peer holds the first
// text event back 200 ms and records when it wrote it; the sink's first
// call is timed against that (median of five; goal: 5 ms or less).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "best_time.h"
#include "content/assistant/settings.h"
#include "private_peer.h"
#include "result_line.h"

namespace {

constexpr int kEvents = 2000;

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Dialect {
  const char* kind;
  const char* path;
  const char* curlHeaders;
};

}  // namespace

int main() {
  using namespace tavmo;
  bench::PrivatePeer peer("llm-peer-private.sh", "TAVMO_LLM_PEER_DIR", "assistant-turn");
  std::filesystem::path dir = std::getenv("TAVMO_LLM_PEER_DIR");
  if (std::filesystem::exists(dir / "skip")) {
    std::printf("assistant_turn: skipped: %s\n", fileText(dir / "skip").c_str());
    return 0;
  }
  std::string base = "http://127.0.0.1:" + std::string(base::TrimSpace(fileText(dir / "port")));
  std::vector<std::string> pieces;
  for (int i = 0; i < kEvents; ++i) pieces.push_back("word" + std::to_string(i) + " ");
  auto play = [&](double textDelay) {
    nlohmann::json turn = {{"blocks", nlohmann::json::array({{{"text", pieces}}})}, {"stop", "end_turn"}};
    if (textDelay > 0) turn["text_delay"] = textDelay;
    nlohmann::json script = {{"answers", {{{"times", 1000}, {"turn", turn}}}}};
    std::ofstream(dir / "script.json") << script.dump();
  };

  const Dialect dialects[] = {
      {"anthropic", "/v1/messages", "-H 'anthropic-version: 2023-06-01'"},
      {"openai", "/chat/completions", ""},
      {"ollama", "/api/chat", ""},
  };
  assistant::Request req;
  req.Model = "bench";
  req.MaxTokens = 1000;
  req.Messages = {assistant::Message{assistant::Role::kUser, {assistant::Part{.Kind = assistant::PartKind::kText, .Text = "go"}}}};

  for (const Dialect& d : dialects) {
    assistant::Settings s;
    s.Provider = d.kind;
    s.BaseURL = base;
    auto provider = assistant::New(s, "bench-key", nullptr);
    if (!provider) {
      std::fprintf(stderr, "assistant_turn: %s\n", provider.error().message().c_str());
      return 1;
    }
    play(0);
    size_t got = 0;
    auto ours = [&] {
      got = 0;
      auto t = (*provider)->Chat(base::Background(), req, [&](std::string_view) { ++got; });
      if (!t) {
        std::fprintf(stderr, "assistant_turn: %s: %s\n", d.kind, t.error().message().c_str());
        std::exit(1);
      }
    };
    std::string curl = std::string("curl -sN -o /dev/null ") + d.curlHeaders + " -d '{}' " + base + d.path;
    auto ref = [&] {
      if (std::system(curl.c_str()) != 0) {
        std::fprintf(stderr, "assistant_turn: curl failed\n");
        std::exit(1);
      }
    };
    auto [a, b] = bench::BestAlternating(3, ours, ref);
    if (got != static_cast<size_t>(kEvents)) {
      std::fprintf(stderr, "assistant_turn: %s: the sink got %zu pieces of %d\n", d.kind, got, kEvents);
      return 1;
    }
    double ratio = b / a;  // events per second, ours over curl's

    // The sink's first call against the moment the peer wrote that event.
    play(0.2);
    std::filesystem::remove(dir / "stamps");
    std::vector<double> lags;
    for (int i = 0; i < 5; ++i) {
      double first = 0;
      auto t = (*provider)->Chat(base::Background(), req, [&](std::string_view) {
        if (first == 0) first = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      });
      if (!t) return 1;
      std::istringstream stamps(fileText(dir / "stamps"));
      std::string line, last;
      while (std::getline(stamps, line)) {
        if (!line.empty()) last = line;
      }
      double sent = nlohmann::json::parse(last)["t"].get<double>();
      lags.push_back(std::max(0.0, first - sent) * 1000);
    }
    double lag = bench::Median(lags);
    std::printf("assistant_turn %s: %d events, Chat %.0f events/s, curl -sN %.0f events/s, ratio %.2fx; "
                "first text to the sink %.2f ms after the peer wrote it\n",
                d.kind, kEvents, kEvents / a, kEvents / b, ratio, lag);
    std::string measure = std::string("assistant ") + d.kind + " turn vs curl (events/s)";
    bench::ResultLine(measure.c_str(), ratio, ">= 0.5x", 0.5, false);
    std::string lagMeasure = std::string("assistant ") + d.kind + " first text lag (ms)";
    std::printf("RESULT|%s|%.2f|<= 5 ms|%s\n", lagMeasure.c_str(), lag, lag <= 5 ? "met" : "not met");
  }
  return 0;
}
