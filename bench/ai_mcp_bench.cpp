// The MCP file server of the real executable beside its REST twin on the
// same server, the same token and the same file, in one run: tools/call
// file_info over POST /api/ai/mcp (the JSON-RPC exchange, the per-request
// server cut to the token and the tool's argument check included) against
// GET /api/ai/info, wrk -t2 -c8 -d10s --latency each. The latency ratios
// mcp/rest at p50 (goal: at most 1.5) and p99 (goal: at most 2). Rounds
// alternate which side goes first (TAVMO_BENCH_ROUNDS, default 3); each
// figure is the median of the rounds. Needs wrk. The executable is
// TAVMO_BIN, else build/src/cmd/tavmo/tavmo below the folder the benchmark
// runs in.
//
// bench-deps: nlohmann_json::nlohmann_json

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/tavmo_proc.h"
#include "admin_session.h"
#include "bench_net.h"
#include "best_time.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;

struct mcpLatency {
  double p50 = 0, p99 = 0, rps = 0;  // milliseconds, requests a second
};

// A wrk latency figure ("812.00us", "1.20ms", "1.01s") in milliseconds.
double mcpMillis(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// script: a wrk Lua file (a POST body), or "" for GET.
mcpLatency mcpWrk(int port, const std::string& path, const std::string& header, const std::string& script) {
  std::string out = benchnet::Run("wrk -t2 -c8 -d10s --latency " + (script.empty() ? "" : "-s '" + script + "' ") +
                                  "-H '" + header + "' 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1");
  mcpLatency l;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s)\b)"))) l.p50 = mcpMillis(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)"))) l.p99 = mcpMillis(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) l.rps = std::stod(m[1]);
  // A side whose answers failed measures nothing.
  if (out.find("Non-2xx") != std::string::npos || l.p50 == 0) {
    std::fprintf(stderr, "wrk said: %s\n", out.c_str());
    return {};
  }
  return l;
}

}  // namespace

int main() {
  if (benchnet::Run("command -v wrk").empty()) {
    std::printf("wrk not available: skipped\n");
    return 0;
  }
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  fs::path files = tavmo::testproc::FreshDir("ai-mcp-bench-storage");
  std::ofstream(files / "info.txt") << "what file_info reports";
  tavmo::testproc::Process proc(
      benchsession::SourceFolderExecutable(),
      benchsession::AdminServeOptions(
          "ai-mcp-bench", {"TAVMO_LOG_LEVEL=error", "TAVMO_LISTEN=127.0.0.1:" + std::to_string(tavmo::testproc::FreePort()),
                           "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                           "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"}));
  std::string admin = benchsession::ReadyAdminCookie(proc);
  if (admin.empty()) return 1;
  int port = proc.port();
  const std::string bearer = benchsession::MintedBearer(port, admin, "read,mcp");
  if (bearer.empty()) return 1;
  const std::string restPath = "/api/ai/info?path=Files://info.txt";
  const nlohmann::json call{{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "tools/call"},
                            {"params", {{"name", "file_info"}, {"arguments", {{"path", "Files://info.txt"}}}}}};
  // Both once, so that the catalogue knows the file; the tool must answer
  // what the REST twin answers.
  auto rest = tavmo::testproc::Send(port, "GET", restPath, bearer + "\r\n", "");
  auto viaMCP = tavmo::testproc::Send(port, "POST", "/api/ai/mcp",
                                      bearer + "\r\nContent-Type: application/json\r\nAccept: application/json, "
                                               "text/event-stream\r\n",
                                      call.dump());
  auto answer = nlohmann::json::parse(viaMCP.body, nullptr, false);
  if (rest.status != 200 || viaMCP.status != 200 || !answer.is_object() ||
      !answer["result"]["structuredContent"]["entry"].is_object() ||
      answer["result"].value("isError", false)) {
    std::printf("the two sides do not answer: REST %d %s, MCP %d %s\n", rest.status, rest.body.c_str(),
                viaMCP.status, viaMCP.body.c_str());
    return 1;
  }
  fs::path script = files.parent_path() / "ai-mcp-file-info.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = '" << call.dump()
                        << "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
                           "wrk.headers[\"Accept\"] = \"application/json, text/event-stream\"\n";

  std::vector<double> p50s, p99s;
  for (int round = 0; round < rounds; ++round) {
    mcpLatency m, r;
    auto mcpSide = [&] { m = mcpWrk(port, "/api/ai/mcp", bearer, script.string()); };
    auto restSide = [&] { r = mcpWrk(port, restPath, bearer, ""); };
    if (round % 2 == 0) {
      mcpSide();
      restSide();
    } else {
      restSide();
      mcpSide();
    }
    double p50 = r.p50 > 0 && m.p50 > 0 ? m.p50 / r.p50 : 0, p99 = r.p99 > 0 && m.p99 > 0 ? m.p99 / r.p99 : 0;
    p50s.push_back(p50);
    p99s.push_back(p99);
    std::printf(
        "round %d file_info: mcp p50 %.3f ms p99 %.3f ms (%.0f req/s), rest p50 %.3f ms p99 %.3f ms (%.0f req/s), "
        "ratio mcp/rest p50 %.2f p99 %.2f\n",
        round + 1, m.p50, m.p99, m.rps, r.p50, r.p99, r.rps, p50, p99);
  }
  tavmo::bench::ResultLine("mcp tools/call file_info p50 (latency mcp/rest)", tavmo::bench::Median(p50s), "<= 1.5",
                           1.5, true);
  tavmo::bench::ResultLine("mcp tools/call file_info p99 (latency mcp/rest)", tavmo::bench::Median(p99s), "<= 2",
                           2.0, true);
  fs::remove_all(files);
  fs::remove(script);
  return 0;
}
