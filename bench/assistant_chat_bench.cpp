// 50 chats at once through the real executable's assistant (50 people, each
// their own session) against the test model provider
// (scripts/llm-peer-private.sh) streaming 500 text pieces to each, beside
// 50 concurrent `curl -sN` of the same streams from the provider alone, in
// one run. Prints, at p50 and p95, how long after the provider sent its
// first piece of a reply the browser's side read the first text event
// (goal: p95 at most 50 ms): the time from sending a chat to its first text
// event against the time from sending the provider itself the request the
// server sent it to its first piece, both read by the same reader; the total
// time of the 50 chats against the 50 curls (goal: at most 1.2x) and how
// much the server's resident memory grew over the chats (goal: under 64
// MiB). Each side's 50 requests (TAVMO_BENCH_CHATS to change it) start 10 ms
// apart. The executable is TAVMO_BIN, else build/src/cmd/tavmo/tavmo below
// the folder the benchmark runs in.
//
// bench-deps: nlohmann_json::nlohmann_json
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/tavmo_proc.h"
#include "admin_session.h"
#include "private_peer.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

static const int kChats = std::getenv("TAVMO_BENCH_CHATS") ? std::atoi(std::getenv("TAVMO_BENCH_CHATS")) : 50;
constexpr int kPieces = 500;
// The requests of a side start this many milliseconds apart: the
// provider's small accept queue would otherwise make some of either side
// wait for a second connection attempt.
constexpr int kStagger = 10;

double epochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string readText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

struct streamed {
  double start = 0, firstText = 0, end = 0;
  int texts = 0;
  bool done = false;
};

// One POST whose answer is a stream, read to its end: when the first piece
// holding textMark arrived, how many came, and whether doneMark did.
streamed readStream(int port, const std::string& path, const std::string& headers, const std::string& body,
                    const std::string& textMark, const std::string& doneMark) {
  streamed out;
  out.start = epochNow();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string seen;
  char buf[16384];
  size_t scanned = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    double at = epochNow();
    seen.append(buf, static_cast<size_t>(n));
    for (size_t pos; (pos = seen.find(textMark, scanned)) != std::string::npos;) {
      if (out.texts++ == 0) out.firstText = at;
      scanned = pos + textMark.size();
    }
    if (!out.done && seen.find(doneMark, scanned > 64 ? scanned - 64 : 0) != std::string::npos) out.done = true;
  }
  out.end = epochNow();
  ::close(fd);
  return out;
}

streamed chatStream(int port, const std::string& cookie, const std::string& body) {
  return readStream(port, "/api/files/assistant/chat", cookie, body, "event: text\n", "event: done\n");
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

json script(int gen) {
  json pieces = json::array();
  for (int i = 0; i < kPieces; ++i) pieces.push_back("w" + std::to_string(i) + " ");
  return {{"id", gen},
          {"answers",
           {{{"times", kChats},
             {"piece_delay", 0.002},
             {"turn", {{"model", "m"}, {"blocks", {{{"text", pieces}}}}, {"stop", "stop"}, {"text_delay", 0.001}}}}}}};
}

void play(const fs::path& dir, int gen) {
  std::ofstream(dir / "log", std::ios::trunc).close();
  std::ofstream(dir / "stamps", std::ios::trunc).close();
  std::ofstream(dir / "script.json.tmp") << script(gen).dump();
  fs::rename(dir / "script.json.tmp", dir / "script.json");
}

}  // namespace

int main() {
  tavmo::bench::PrivatePeer peer("llm-peer-private.sh", "TAVMO_LLM_PEER_DIR", "assistant-chat");
  fs::path dir = std::getenv("TAVMO_LLM_PEER_DIR");
  if (fs::exists(dir / "skip")) {
    std::printf("assistant_chat: skipped: %s\n", readText(dir / "skip").c_str());
    return 0;
  }
  std::string base = "http://127.0.0.1:" + readText(dir / "port");
  tavmo::testproc::Process proc(
      benchsession::SourceFolderExecutable(),
      benchsession::AdminServeOptions("assistant-chat-bench",
                                      {"TAVMO_LOG_LEVEL=error", "TAVMO_SECRET_KEY=assistant chat bench key of 32 bytes",
                                       "TAVMO_LISTEN=127.0.0.1:" + std::to_string(tavmo::testproc::FreePort())}));
  std::string admin = benchsession::ReadyAdminCookie(proc);
  if (admin.empty()) return 1;
  int port = proc.port();
  auto on = tavmo::testproc::Send(port, "PATCH", "/api/admin/assistant", admin + "Content-Type: application/json\r\n",
                                  json{{"enabled", true},
                                       {"provider", "openai"},
                                       {"base_url", base + "/v1"},
                                       {"model", "m"},
                                       {"api_key", "sk-bench"}}
                                      .dump());
  if (on.status != 200) {
    std::printf("the assistant could not be set up: %d %s\n", on.status, on.body.c_str());
    return 1;
  }
  std::vector<std::string> cookies;
  for (int i = 0; i < kChats; ++i) {
    std::string email = "chat" + std::to_string(i) + "@bench.test";
    auto made = tavmo::testproc::Send(port, "POST", "/api/admin/users", admin + "Content-Type: application/json\r\n",
                                      json{{"email", email}, {"password", "bench chat password 1"}}.dump());
    if (made.status != 200 && made.status != 201) {
      std::printf("no account %s: %d %s\n", email.c_str(), made.status, made.body.c_str());
      return 1;
    }
    cookies.push_back(benchsession::AdminCookie(port, email, "bench chat password 1"));
    if (cookies.back().empty()) return 1;
  }

  // Warm: one chat, so the first of the measured ones finds nothing cold.
  play(dir, 1);
  (void)chatStream(port, cookies[0], json{{"message", "warm up"}}.dump());

  play(dir, 2);
  int64_t rssBefore = proc.Usage().second;
  std::vector<streamed> got(kChats);
  double t0 = epochNow();
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kChats; ++i) {
      clients.emplace_back([&, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStagger * i));
        got[i] = chatStream(port, cookies[i], json{{"message", "bench chat " + std::to_string(i)}}.dump());
      });
    }
    for (auto& c : clients) c.join();
  }
  double chatsTotal = epochNow() - t0;
  int64_t rssAfter = proc.Usage().second;

  std::vector<double> viaChat;
  for (const auto& g : got) {
    if (g.firstText > 0) viaChat.push_back((g.firstText - g.start) * 1000);
  }
  int complete = 0;
  for (const auto& g : got) complete += g.done && g.texts == kPieces ? 1 : 0;
  if (complete != kChats) {
    std::printf("assistant_chat: %d of %d chats read whole\n", complete, kChats);
    return 1;
  }

  // The provider alone, the same 50 streams read with curl.
  // The provider is sent what the server sent it for a chat (the system
  // prompt, the history and the tools' schemas), so both sides give it the
  // same work before its first piece.
  std::string body;
  {
    std::ifstream served(dir / "log");
    std::string first;
    std::getline(served, first);
    json j = json::parse(first, nullptr, false);
    body = j.is_object() ? j.value("body_text", "") : "";
  }
  if (body.empty()) {
    std::printf("assistant_chat: the provider logged no request\n");
    return 1;
  }
  fs::path bodyFile = dir.parent_path() / "chat-body.json";
  std::ofstream(bodyFile) << body;
  std::string curl = "curl -sN -o /dev/null -H 'Content-Type: application/json' --data-binary @" + bodyFile.string() +
                     " " + base + "/v1/chat/completions";
  play(dir, 3);
  double c0 = epochNow();
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kChats; ++i) {
      clients.emplace_back([&, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStagger * i));
        (void)!std::system(curl.c_str());
      });
    }
    for (auto& c : clients) c.join();
  }
  double curlTotal = epochNow() - c0;

  // The provider alone, read by the same reader: its first pieces.
  play(dir, 4);
  std::vector<streamed> direct(kChats);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kChats; ++i) {
      clients.emplace_back([&, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStagger * i));
        direct[i] = readStream(std::stoi(readText(dir / "port")), "/v1/chat/completions", "", body, "\"content\":\"w",
                               "[DONE]");
      });
    }
    for (auto& c : clients) c.join();
  }
  std::vector<double> viaPeer;
  for (const auto& d : direct) {
    if (d.firstText > 0) viaPeer.push_back((d.firstText - d.start) * 1000);
  }

  // What the server adds before the first text reaches the browser.
  double p50 = percentile(viaChat, 0.5) - percentile(viaPeer, 0.5);
  double p95 = percentile(viaChat, 0.95) - percentile(viaPeer, 0.95);
  double grewMiB = static_cast<double>(rssAfter - rssBefore) / 1024;
  std::printf("assistant_chat: %d chats of %d pieces: first text event after the provider's first piece p50 %+.1f ms, "
              "p95 %+.1f ms; total %.2f s (curl of the provider alone %.2f s, ratio %.2f); RSS %+.1f MiB\n",
              kChats, kPieces, p50, p95, chatsTotal, curlTotal, curlTotal > 0 ? chatsTotal / curlTotal : 0, grewMiB);
  tavmo::bench::ResultLine("assistant chat first text event p95 (ms / 50 ms)", std::max(p95, 0.01) / 50, "<= 1", 1.0,
                           true);
  tavmo::bench::ResultLine("assistant 50 chats total (chats/provider alone)", curlTotal > 0 ? chatsTotal / curlTotal : 0,
                           "<= 1.2", 1.2, true);
  tavmo::bench::ResultLine("assistant 50 chats RSS growth (MiB / 64 MiB)", std::max(grewMiB, 0.01) / 64, "< 1", 1.0,
                           true);
  return 0;
}
