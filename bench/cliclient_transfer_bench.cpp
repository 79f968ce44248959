// The command-line client's library moving one large file, beside curl
// doing the least the same route needs, in one run, against one server;
// each client is its own process under /usr/bin/time -v, so its peak
// resident memory is measured as curl's is. Printed per round and as
// medians:
// - a whole download against `curl -o /dev/null` of the same address
//   (speed goal at least 0.8, peak memory at most 64 MiB);
// - a staged upload (the file hashed, begun, sent in 256 MiB chunks,
//   committed and followed until stored) against the floor of that route:
//   begin with the same digest (computed before the rounds), one `curl -T`
//   per chunk, commit (where the server checks the digest) and a wait that
//   polls every 20 ms (speed goal at least 0.7, peak memory at most 64 MiB).
//
// Size in MiB from TAVMO_BENCH_TRANSFER_MIB (default 1024), rounds from
// TAVMO_BENCH_ROUNDS (default 3); the executable is TAVMO_BIN, else the
// build's src/cmd/tavmo/tavmo. The file is read once before the rounds so
// every side reads it from the page cache; the order alternates and each
// upload is removed before the next. Needs curl, split and /usr/bin/time.
//
// bench-deps: tavmo_cmd_cliclient
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/tavmo_proc.h"
#include "base/context.h"
#include "base/io.h"
#include "bench_tavmo.h"
#include "big_file.h"
#include "cmd/cliclient/client.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kPassword = "client-download-bench-1";

constexpr int64_t kUploadChunk = int64_t{256} << 20;

// The client side of a download round: remote of size bytes into nothing.
int downloadMain(const std::string& url, const std::string& token, const std::string& remote, int64_t size) {
  tavmo::cliclient::Client c = tavmo::cliclient::New(tavmo::cliclient::Settings{url, token, "", "", false});
  tavmo::base::DiscardWriter sink;
  auto n = c.DownloadSized(tavmo::base::Background(), remote, sink, size);
  if (!n) {
    std::fprintf(stderr, "download: %s\n", n.error().message().c_str());
    return 1;
  }
  return 0;
}

// The client side of an upload round: local to remote, staged.
int uploadMain(const std::string& url, const std::string& token, const std::string& local, const std::string& remote) {
  tavmo::cliclient::Client c = tavmo::cliclient::New(tavmo::cliclient::Settings{url, token, "", "", false});
  c.ResumeDir.clear();
  c.ChunkSize = kUploadChunk;
  auto up = c.Upload(tavmo::base::Background(), local, remote);
  if (!up) {
    std::fprintf(stderr, "upload: %s\n", up.error().message().c_str());
    return 1;
  }
  return 0;
}

std::string jsonText(const std::string& body, const std::string& key) {
  auto at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  if (body[at] == '"') return body.substr(at + 1, body.find('"', at + 1) - at - 1);
  return body.substr(at, body.find_first_of(",}", at) - at);
}

// The floor of the staged route: begin, one PUT per prepared part, commit,
// and the wait for the stored file, each a curl of its own.
bool referenceUpload(const std::string& url, const std::string& token, const std::vector<std::string>& parts,
                     int64_t size, const std::string& hash, const std::string& name) {
  const std::string auth = "-H 'Authorization: Bearer " + token + "' ";
  std::string begun = benchnet::Run("curl -sf " + auth + "-H 'Content-Type: application/json' -d '{\"path\":\"Files://up\","
                                    "\"name\":\"" + name + "\",\"hash\":\"" + hash + "\",\"size\":" + std::to_string(size) + ",\"chunk_size\":" +
                                    std::to_string(kUploadChunk) + "}' " + url + "/api/files/upload/begin");
  std::string id = jsonText(begun, "id");
  if (id.empty()) {
    std::fprintf(stderr, "begin: %s\n", begun.c_str());
    return false;
  }
  int64_t off = 0;
  for (const std::string& part : parts) {
    int64_t len = static_cast<int64_t>(fs::file_size(part));
    std::string out = benchnet::Run("curl -sf -o /dev/null -w '%{http_code}' " + auth + "-T '" + part +
                                    "' -H 'Content-Range: bytes " + std::to_string(off) + "-" +
                                    std::to_string(off + len - 1) + "/" + std::to_string(size) + "' " + url +
                                    "/api/files/upload/" + id);
    if (out != "200") {
      std::fprintf(stderr, "chunk at %lld: %s\n", static_cast<long long>(off), out.c_str());
      return false;
    }
    off += len;
  }
  std::string committed = benchnet::Run("curl -sf -X POST " + auth + url + "/api/files/upload/" + id + "/commit");
  std::string op = jsonText(committed, "op_id");
  for (int i = 0; i < 60000 && !op.empty() && op != "0"; ++i) {
    std::string st = jsonText(benchnet::Run("curl -sf " + auth + url + "/api/files/ops/" + op), "status");
    if (st == "ok") return true;
    if (st == "failed" || st == "partial" || st == "cancelled") return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !op.empty();
}

struct benchRun {
  double seconds = 0;
  double rss_mib = 0;
  bool ok = false;
};

// command under /usr/bin/time -v: its wall time and peak resident memory.
benchRun timed(const std::string& command) {
  auto t0 = Clock::now();
  std::string out = benchnet::Run("/usr/bin/time -v " + command + " 2>&1; echo \"exit=$?\"");
  benchRun r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.ok = out.find("exit=0") != std::string::npos && out.find("Exit status: 0") != std::string::npos;
  if (auto at = out.find("Maximum resident set size (kbytes): "); at != std::string::npos) {
    r.rss_mib = std::atof(out.c_str() + at + 36) / 1024.0;
  }
  if (!r.ok) std::fprintf(stderr, "%s\n%s\n", command.c_str(), out.c_str());
  return r;
}

double benchMedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--download") {
    return downloadMain(argv[2], argv[3], argv[4], std::atoll(argv[5]));
  }
  if (argc == 6 && std::string(argv[1]) == "--upload") return uploadMain(argv[2], argv[3], argv[4], argv[5]);
  if (!benchnet::Have("curl") || !benchnet::Have("split") || !fs::exists("/usr/bin/time")) {
    std::printf("skipped: needs curl, split and /usr/bin/time\n");
    return 0;
  }
  const char* mib_env = std::getenv("TAVMO_BENCH_TRANSFER_MIB");
  const int64_t size = (mib_env ? std::atoll(mib_env) : 1024) << 20;
  const char* rounds_env = std::getenv("TAVMO_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;

  tavmo::bench::TempDir tmp("cliclient-transfer");
  fs::path files = tmp.path / "files";
  fs::create_directories(files);
  if (!tavmo::bench::WriteBig(files / "big.bin", size)) {
    std::printf("cannot write the file\n");
    return 1;
  }
  tavmo::testproc::Options o;
  o.env = tavmo::bench::LocalStorageEnv(files);
  o.env.push_back(std::string("TAVMO_ADMIN_PASSWORD=") + kPassword);
  o.name = "cliclient-transfer-bench";
  o.data_dir = tmp.path / "data";
  tavmo::testproc::Process server(tavmo::bench::Executable().string(), o);
  if (!server.WaitReady()) {
    std::printf("the server did not start: %s\n", server.Log().c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  auto signed_in = tavmo::cliclient::New(tavmo::cliclient::Settings{url, "", "", "", false})
                       .Login(tavmo::base::Background(), {"admin@tavmo.invalid", kPassword, "", ""});
  if (!signed_in) {
    std::printf("sign-in refused: %s\n", signed_in.error().message().c_str());
    return 1;
  }
  const std::string token = signed_in->Token;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string ours = "'" + self + "' --download '" + url + "' '" + token + "' 'Files://big.bin' " +
                           std::to_string(size);
  const std::string curl = "curl -sf -o /dev/null -H 'Authorization: Bearer " + token + "' '" + url +
                           "/api/files/manager?action=download&path=Files%3A%2F%2Fbig.bin'";
  // Once through, so the page cache holds the file for both sides.
  (void)timed(curl);

  std::vector<double> speed, rss;
  for (int round = 0; round < rounds; ++round) {
    benchRun a, b;
    if (round % 2 == 0) {
      a = timed(ours);
      b = timed(curl);
    } else {
      b = timed(curl);
      a = timed(ours);
    }
    if (!a.ok || !b.ok) return 1;
    std::printf("round %d: client %.3f s (%.1f MiB peak)  curl %.3f s (%.1f MiB peak)  client at %.2f of curl\n",
                round + 1, a.seconds, a.rss_mib, b.seconds, b.rss_mib, b.seconds / a.seconds);
    speed.push_back(b.seconds / a.seconds);
    rss.push_back(a.rss_mib);
  }
  char what[96];
  std::snprintf(what, sizeof what, "Client download of %lld MiB (speed / curl)", static_cast<long long>(size >> 20));
  tavmo::bench::ResultLine(what, benchMedianOf(speed), ">= 0.8", 0.8, false);
  tavmo::bench::ResultLine("Client download peak memory (MiB)", benchMedianOf(rss), "<= 64", 64, true);

  // Uploads: the source outside the storage, its parts prepared for curl.
  fs::path source = tmp.path / "source.bin";
  fs::rename(files / "big.bin", source);
  fs::create_directories(files / "up");
  fs::path parts_dir = tmp.path / "parts";
  fs::create_directories(parts_dir);
  benchnet::Run("split -b " + std::to_string(kUploadChunk) + " '" + source.string() + "' '" + (parts_dir / "p").string() +
                "'");
  std::vector<std::string> parts;
  for (const auto& e : fs::directory_iterator(parts_dir)) parts.push_back(e.path().string());
  std::sort(parts.begin(), parts.end());
  std::string digest = benchnet::Run("sha256sum '" + source.string() + "'");
  const std::string hash = "sha256:" + digest.substr(0, digest.find(' '));
  std::vector<double> up_speed, up_rss;
  for (int round = 0; round < rounds; ++round) {
    const std::string mine = "ours-" + std::to_string(round) + ".bin", ref = "ref-" + std::to_string(round) + ".bin";
    const std::string client = "'" + self + "' --upload '" + url + "' '" + token + "' '" + source.string() +
                               "' 'Files://up/" + mine + "'";
    auto reference = [&] {
      auto t0 = Clock::now();
      bool ok = referenceUpload(url, token, parts, size, hash, ref);
      return std::pair<bool, double>(ok, std::chrono::duration<double>(Clock::now() - t0).count());
    };
    benchRun a;
    std::pair<bool, double> b;
    if (round % 2 == 0) {
      a = timed(client);
      b = reference();
    } else {
      b = reference();
      a = timed(client);
    }
    if (!a.ok || !b.first) return 1;
    std::printf("round %d: client upload %.3f s (%.1f MiB peak)  floor %.3f s  client at %.2f of the floor\n",
                round + 1, a.seconds, a.rss_mib, b.second, b.second / a.seconds);
    up_speed.push_back(b.second / a.seconds);
    up_rss.push_back(a.rss_mib);
    std::error_code ec;
    fs::remove(files / "up" / mine, ec);
    fs::remove(files / "up" / ref, ec);
  }
  std::snprintf(what, sizeof what, "Client staged upload of %lld MiB (speed / curl floor)",
                static_cast<long long>(size >> 20));
  tavmo::bench::ResultLine(what, benchMedianOf(up_speed), ">= 0.7", 0.7, false);
  tavmo::bench::ResultLine("Client staged upload peak memory (MiB)", benchMedianOf(up_rss), "<= 64", 64, true);
  return 0;
}
