// The vault API of the real executable, driven with curl: the listing of a
// vault of 10,000 packs in one page (goal: at most 300 ms), and the upload
// of a 16 MiB pack beside `curl -T` of a file of the same size through
// /dav (goal: at least 0.8 of its speed), 3 rounds alternating, the best
// of each. The vaults are written on disk before the start (their key
// files carry the vault block; the packs of the listing are names only).
// Needs curl.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "big_file.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr const char* kVaultBenchPassword = "vault bench password 1";
constexpr int kPacks = 10000;

void writeKeyFile(const fs::path& dir, int pack_log2) {
  fs::create_directories(dir / "v/idx");
  std::ofstream(dir / ".tavmo-e2e.json")
      << "{\"v\":3,\"req\":[\"vault\"],\"salt\":\"c2FsdA\",\"iter\":600000,\"verify\":\"dmVyaWZ5\",\"fmk\":\"wrapped\","
         "\"fmk_pw\":\"d3JhcHBlZA\",\"vault\":{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":"
      << pack_log2 << "}}";
  std::ofstream(dir / "v/idx/0000000000000001.tvi", std::ios::binary) << std::string(65536, 'i');
}

std::string hexID(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%024x", i, 0);
  return buf;
}

// A pack of 2^24 bytes whose header names id.
void writePack(const fs::path& p, const std::string& id) {
  std::string h = "tavmovlt";
  h += std::string("\x01P\x18", 3) + std::string(5, '\0');
  for (size_t i = 0; i < id.size(); i += 2) h.push_back(static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16)));
  std::string body((size_t{1} << 24) - h.size(), '\0');
  std::mt19937 rng(7);
  for (auto& c : body) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary) << h << body;
}

double timed(const std::function<bool()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  if (!f()) return 1e9;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool answered(const std::string& args, const std::string& want) {
  std::string code = benchnet::Run("curl -s -o /dev/null -w '%{http_code}' " + args);
  if (code != want) std::fprintf(stderr, "curl %s answered %s\n", args.c_str(), code.c_str());
  return code == want;
}

// The value of "name":"..." in a JSON text.
std::string member(const std::string& json, const std::string& name) {
  auto at = json.find("\"" + name + "\":\"");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

}  // namespace

int main() {
  if (!benchnet::Have("curl")) {
    std::printf("curl not available: vault API bench skipped\n");
    return 0;
  }
  bench::TempDir tmp("vault-api");
  fs::path data = tmp.path / "data", files = tmp.path / "files";
  fs::create_directories(data);
  writeKeyFile(files / "many", 16);
  for (int i = 0; i < kPacks; ++i) {
    std::string id = hexID(i);
    fs::path p = files / "many/v/p" / id.substr(0, 2) / (id + ".tvp");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << 'p';
  }
  writeKeyFile(files / "big", 24);
  fs::create_directories(files / "plain");

  bench::Tavmo t;
  std::vector<std::string> env = bench::LocalStorageEnv(files);
  env.insert(env.end(), {"TAVMO_E2E_VAULT=1", "TAVMO_ADMIN_EMAIL=bench@vault.test",
                         std::string("TAVMO_ADMIN_PASSWORD=") + kVaultBenchPassword});
  if (!t.Start(data, tmp.path / "tavmo.log", env)) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(t.http);
  std::string login = benchnet::Run("curl -s -H 'Content-Type: application/json' --data '{\"email\":\"bench@vault.test\","
                                    "\"password\":\"" + std::string(kVaultBenchPassword) + "\"}' " + base +
                                    "/api/auth/login");
  std::string cookie = "-H 'Cookie: tavmo_session=" + member(login, "token") + "' ";

  double list = 1e9;
  for (int i = 0; i < 5; ++i) {
    list = std::min(list, timed([&] {
                      return answered(cookie + "'" + base + "/api/files/e2e/vault/list?path=Files://many&kind=pack&limit=10000'",
                                      "200");
                    }));
  }
  std::printf("vault list of %d packs: %.1f ms\n", kPacks, list * 1000);

  std::string lock = benchnet::Run("curl -s " + cookie + "-H 'Content-Type: application/json' --data "
                                   "'{\"path\":\"Files://big\",\"client\":\"cli\"}' " + base +
                                   "/api/files/e2e/vault/lock");
  const std::string token = member(lock, "token");
  double pack = 1e9, dav = 1e9;
  const fs::path same = tmp.path / "same.bin";
  for (int round = 0; round < 3; ++round) {
    std::string id = hexID(100 + round);
    fs::path p = tmp.path / (id + ".tvp");
    writePack(p, id);
    if (round == 0) fs::copy_file(p, same);
    pack = std::min(pack, timed([&] {
                      return answered(cookie + "-X PUT -H 'X-Tavmo-Vault-Lock: " + token +
                                          "' -H 'Content-Type: application/octet-stream' --data-binary @" + p.string() +
                                          " '" + base + "/api/files/e2e/vault/pack?path=Files://big&id=" + id + "'",
                                      "201");
                    }));
    dav = std::min(dav, timed([&] {
                     return answered("-u 'bench@vault.test:" + std::string(kVaultBenchPassword) + "' -T " +
                                         same.string() + " " + base + "/dav/Files/plain/r" + std::to_string(round) + ".bin",
                                     "201");
                   }));
    fs::remove(p);
  }
  t.Stop();
  bench::Report("16 MiB pack upload (dav as the reference)", pack, dav);
  bench::ResultLine("Vault list of 10,000 packs (time / 300 ms)", list / 0.3, "<= 1.0", 1.0, true);
  bench::ResultLine("16 MiB vault pack upload (speed / curl -T through /dav)", dav / pack, ">= 0.8", 0.8, false);
  return 0;
}
