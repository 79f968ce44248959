// Path hashing and natural name ordering over 1M entries, each beside its
// reference: raw MD5 over the same bytes, and std::sort with plain string
// comparison over the same folded names. Prints time per item and ratio.
//
// bench-deps: tavmo_pathkey tavmo_listorder tavmo_namefold

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "catalogue/listorder/listorder.h"
#include "kit/namefold/namefold.h"
#include "kit/pathkey/pathkey.h"
#include "best_time.h"

namespace {

constexpr size_t kCount = 1'000'000;
constexpr int kRounds = 5;

std::vector<std::string> makePaths(std::mt19937_64& rng) {
  static const char* dirs[] = {"photos", "Documents", "2024", "projects", "tmp", "Ünïcode", "a b", "x"};
  std::vector<std::string> out;
  out.reserve(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    std::string p;
    const int depth = 1 + static_cast<int>(rng() % 5);
    for (int d = 0; d < depth; ++d) p += std::string("/") + dirs[rng() % 8];
    p += "/IMG_" + std::to_string(rng() % 100000) + ".jpg";
    switch (rng() % 10) {  // one in five needs cleaning
      case 0: p += "/"; break;
      case 1: p.insert(0, "/a/.."); break;
      case 2: p.erase(0, 1); break;  // relative
      default: break;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> makeNames(std::mt19937_64& rng) {
  static const char* stems[] = {"Report", "report", "IMG_", "File", "Café", "İstanbul", "notes", "Übersicht", "v1.",
                                "draft-"};
  std::vector<std::string> out;
  out.reserve(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    std::string n = stems[rng() % 10];
    n += std::to_string(rng() % 100000);
    if (rng() % 3 == 0) n += " (copy " + std::to_string(rng() % 20) + ")";
    n += (rng() % 2) ? ".pdf" : ".TXT";
    out.push_back(std::move(n));
  }
  return out;
}

void report(const char* what, double ours, double ref, size_t items) {
  std::printf("%-34s ours %8.1f ns/item   reference %8.1f ns/item   ratio %.2f\n", what, ours * 1e9 / items,
              ref * 1e9 / items, ours / ref);
}

}  // namespace

int main() {
  std::mt19937_64 rng(42);

  // Path hash: our Hash against MD5 alone over the exact bytes it hashes.
  const auto paths = makePaths(rng);
  std::vector<std::string> inputs;
  inputs.reserve(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    std::string key = paths[i];
    if (key.front() != '/') key.insert(0, "/");
    if (key.starts_with("/a/..")) key.erase(0, 5);
    if (key.size() > 1 && key.back() == '/') key.pop_back();
    const auto id = static_cast<uint32_t>(i);
    key.push_back('\0');
    for (int b = 0; b < 4; ++b) key.push_back(static_cast<char>((id >> (8 * b)) & 0xff));
    inputs.push_back(std::move(key));
  }
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Sanity: both sides hash the same bytes.
  for (size_t i = 0; i < 1000; ++i) {
    unsigned char d[16];
    EVP_Digest(inputs[i].data(), inputs[i].size(), d, nullptr, md5, nullptr);
    char hex[33];
    for (int k = 0; k < 16; ++k) std::snprintf(hex + 2 * k, 3, "%02x", d[k]);
    if (tavmo::pathkey::Hash(static_cast<int64_t>(i), paths[i]) != hex) {
      std::fprintf(stderr, "mismatch at %zu: %s\n", i, paths[i].c_str());
      return 1;
    }
  }
  const double hashOurs = tavmo::bench::BestSeconds(kRounds, [&] {
    for (size_t i = 0; i < kCount; ++i) benchmark::DoNotOptimize(tavmo::pathkey::Hash(static_cast<int64_t>(i), paths[i]));
  });
  const double hashRef = tavmo::bench::BestSeconds(kRounds, [&] {
    unsigned char d[16];
    unsigned int n = 0;
    for (const auto& in : inputs) {
      EVP_DigestInit_ex(ctx, md5, nullptr);
      EVP_DigestUpdate(ctx, in.data(), in.size());
      EVP_DigestFinal_ex(ctx, d, &n);
      benchmark::DoNotOptimize(d);
    }
  });
  report("path hash (1M paths)", hashOurs, hashRef, kCount);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md5);

  // Natural ordering: fold each name once, then sort with the natural
  // comparison; the reference sorts the same folded names with operator<.
  const auto names = makeNames(rng);
  std::vector<std::string> folded;
  const double foldTime = tavmo::bench::BestSeconds(kRounds, [&] {
    folded.clear();
    folded.reserve(kCount);
    for (const auto& n : names) folded.push_back(tavmo::namefold::String(n));
  });
  std::printf("%-34s %8.1f ns/name\n", "fold (namefold::String, 1M names)", foldTime * 1e9 / kCount);

  std::vector<std::string_view> work(folded.begin(), folded.end());
  const double sortOurs = tavmo::bench::BestSeconds(kRounds, [&] {
    std::copy(folded.begin(), folded.end(), work.begin());
    std::sort(work.begin(), work.end(), [](std::string_view a, std::string_view b) {
      return tavmo::listorder::CompareFoldedNames(a, b) < 0;
    });
    benchmark::DoNotOptimize(work.data());
  });
  const double sortRef = tavmo::bench::BestSeconds(kRounds, [&] {
    std::copy(folded.begin(), folded.end(), work.begin());
    std::sort(work.begin(), work.end());
    benchmark::DoNotOptimize(work.data());
  });
  report("natural sort (1M folded names)", sortOurs, sortRef, kCount);
  return 0;
}
