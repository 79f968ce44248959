// bench-deps: tavmo_assistant
//
// A recorded event stream of 64 MiB (text deltas as a Messages-style
// provider sends them) served by the test model provider
// (scripts/llm-peer-private.sh), read through the transport and readSSE,
// against `curl -sN` reading the same stream to /dev/null. Both read from
// the same peer, one after the other, three rounds alternating; prints the
// best throughput of each and the ratio (goal: 0.5x curl or better).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "best_time.h"
#include "content/assistant/stream.h"
#include "content/assistant/transport.h"
#include "private_peer.h"
#include "result_line.h"

namespace {

constexpr size_t kStreamBytes = 64 << 20;

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(tavmo::base::TrimSpace(s));
}

}  // namespace

int main() {
  using namespace tavmo;
  bench::PrivatePeer peer("llm-peer-private.sh", "TAVMO_LLM_PEER_DIR", "assistant-sse");
  std::filesystem::path dir = std::getenv("TAVMO_LLM_PEER_DIR");
  if (std::filesystem::exists(dir / "skip")) {
    std::printf("assistant_sse: skipped: %s\n", readText(dir / "skip").c_str());
    return 0;
  }
  std::string base = "http://127.0.0.1:" + readText(dir / "port");

  // The recording.
  std::filesystem::path rec = peer.Dir() / "stream.sse";
  size_t events = 0;
  {
    std::ofstream out(rec, std::ios::binary);
    std::string words = "The quick brown fox jumps over the lazy dog, and then it naps in the sun. ";
    size_t written = 0;
    while (written < kStreamBytes) {
      std::string ev = "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                       "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
                       words + std::to_string(events) + "\"}}\n\n";
      out << ev;
      written += ev.size();
      ++events;
    }
  }
  nlohmann::json script = {{"answers", {{{"times", 1000},
                                         {"headers", {{"Content-Type", "text/event-stream"}}},
                                         {"body_file", rec.string()}}}}};
  std::ofstream(dir / "script.json") << script.dump();
  const double mib = static_cast<double>(std::filesystem::file_size(rec)) / (1 << 20);

  assistant::transport t(assistant::NewHTTPClient(), "", 0, base::Duration(0));
  size_t seen = 0;
  auto ours = [&] {
    auto a = t.doRequest(base::Background(), "anthropic",
                         assistant::postJSON(base + "/v1/messages", {}, std::string("{}")));
    if (!a) {
      std::fprintf(stderr, "assistant_sse: %s\n", a.error().message().c_str());
      std::exit(1);
    }
    seen = 0;
    auto st = assistant::readSSE(a->body(), [&](std::string_view, std::string_view data) {
      seen += data.empty() ? 0 : 1;
      return base::Ok();
    });
    if (!st) {
      std::fprintf(stderr, "assistant_sse: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  };
  std::string curl = "curl -sN -o /dev/null -d '{}' " + base + "/v1/messages";
  auto ref = [&] {
    if (std::system(curl.c_str()) != 0) {
      std::fprintf(stderr, "assistant_sse: curl failed\n");
      std::exit(1);
    }
  };
  auto [a, b] = bench::BestAlternating(3, ours, ref);
  if (seen != events) {
    std::fprintf(stderr, "assistant_sse: read %zu events of %zu\n", seen, events);
    return 1;
  }
  double ratio = (mib / a) / (mib / b);
  std::printf("assistant_sse: %.0f MiB, %zu events\n", mib, events);
  std::printf("  readSSE %.0f MiB/s, curl -sN %.0f MiB/s, ratio %.2fx\n", mib / a, mib / b, ratio);
  bench::ResultLine("assistant readSSE vs curl (throughput)", ratio, ">= 0.5x", 0.5, false);
  return 0;
}
