// Content search over 10,000 indexed text files of a local storage: the
// p50 of 200 one-word searches, ours through HTTP (GET /api/files/search
// with scope=content on `tavmo serve`: the content query, its fragments,
// every hit hydrated to its row) beside the same FTS5 query (the word on
// the content column, ORDER BY rank LIMIT 50, with its fragment) on a plain
// table of the same rows in this process, and beside `grep -rl WORD` over
// the same files. Goal: ours within 3 times the plain table; the grep ratio
// is printed.
// The text reaches our index as the content-index job hands it over
// (IndexNodeContent from 16 writers at once). Rounds alternate
// (TAVMO_BENCH_ROUNDS, default 3); the load average is printed.
//
// bench-deps: tavmo_search tavmo_model tavmo_pathkey PkgConfig::TAVMO_SQLITE3

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "best_time.h"
#include "content/search/disk_index.h"
#include "search_fixture.h"

using namespace tavmo;
using namespace tavmo::bench::searchfix;

namespace {

constexpr int kFiles = 10000;
constexpr int kWordsPerFile = 200;
constexpr int kVocabulary = 3000;
constexpr const char* kPassword = "search-pages-bench-password-1";

// A made-up word for each index: two to four syllables.
std::string vocabularyWord(int i) {
  static const char* const kSyl[] = {"ka", "lo", "mi", "ter", "sun", "vel", "dor", "pa", "ri", "qua",
                                     "zen", "bo", "lu", "fin", "gra", "ho", "ne", "tis", "wa", "xo"};
  std::string w;
  int n = 2 + i % 3;
  for (int k = 0, v = i + 7; k < n; k++, v /= 20) w += kSyl[(v + k * 3) % 20];
  return w + std::to_string(i % 97);
}

}  // namespace

int main() {
  const int rounds = bench::EnvInt("TAVMO_BENCH_ROUNDS", 3);
  std::printf("load before: %s\n", loadAvg().c_str());
  Site site;
  if (!site.Make("search-pages-bench", kPassword)) return 1;
  const fs::path& tmp = site.tmp;
  bench::Tavmo& server = site.server;

  // The files, their rows and their text.
  std::mt19937_64 rng(5);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < kVocabulary; i++) vocabulary.push_back(vocabularyWord(i));
  // Zipf-like: low indexes are common.
  auto pick = [&] { return vocabulary[static_cast<size_t>(std::pow(rng() % 1000000 / 1e6, 3.0) * kVocabulary)]; };
  std::vector<model::Node> nodes;
  std::vector<std::string> texts;
  model::Node dir;
  dir.ID = 1000;
  dir.StorageID = 1;
  dir.Name = "texts";
  dir.Path = "/texts";
  dir.Type = "dir";
  nodes.push_back(dir);
  fs::create_directories(tmp / "files" / "texts");
  for (int i = 0; i < kFiles; i++) {
    model::Node n;
    n.ID = 1001 + i;
    n.StorageID = 1;
    n.Name = "note-" + std::to_string(i) + ".txt";
    n.Path = "/texts/" + n.Name;
    n.Type = "file";
    n.Mime = "text/plain";
    n.Etag = "t" + std::to_string(i);
    std::string text;
    for (int w = 0; w < kWordsPerFile; w++) text += (w ? " " : "") + pick();
    n.Size = static_cast<int64_t>(text.size());
    std::ofstream(tmp / "files" / "texts" / n.Name) << text;
    nodes.push_back(std::move(n));
    texts.push_back(std::move(text));
  }
  writeCatalogue(tmp / "data" / "instance.sqlite", nodes);

  auto began = std::chrono::steady_clock::now();
  {
    auto ix = search::Open((tmp / "data" / "search-index").string());
    if (!ix) {
      std::fprintf(stderr, "open index: %s\n", ix.error().message().c_str());
      return 1;
    }
    if (auto st = (*ix)->IndexNodes(base::Background(), nodes); !st) return 1;
    std::atomic<int> next{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 16; w++) {
      writers.emplace_back([&] {
        for (int i; (i = next++) < kFiles;) {
          if (auto st = (*ix)->IndexNodeContent(base::Background(), nodes[static_cast<size_t>(i) + 1], texts[i]); !st) {
            std::fprintf(stderr, "content: %s\n", st.error().message().c_str());
            std::exit(1);
          }
        }
      });
    }
    for (auto& t : writers) t.join();
    (void)(*ix)->Close();
  }
  std::printf("text of %d files written through the content queue in %.2f s\n", kFiles,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());

  const fs::path plainFile = tmp / "plain.db";
  sqlite3* plain = nullptr;
  check(sqlite3_open(plainFile.c_str(), &plain), plain, "open plain");
  check(sqlite3_exec(plain, "PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE docs USING fts5(name, path, content); BEGIN",
                     nullptr, nullptr, nullptr),
        plain, "plain schema");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(plain, "INSERT INTO docs(rowid, name, path, content) VALUES (?1, ?2, ?3, ?4)", -1, &ins,
                           nullptr),
        plain, "prepare plain");
  for (int i = 0; i < kFiles; i++) {
    const auto& n = nodes[static_cast<size_t>(i) + 1];
    sqlite3_reset(ins);
    sqlite3_bind_int64(ins, 1, n.ID);
    sqlite3_bind_text(ins, 2, n.Name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, n.Path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, texts[i].c_str(), -1, SQLITE_STATIC);
    check(sqlite3_step(ins), plain, "insert plain");
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(plain, "COMMIT", nullptr, nullptr, nullptr), plain, "commit plain");
  sqlite3_stmt* match = nullptr;
  check(sqlite3_prepare_v2(plain,
                           "SELECT rowid, path, snippet(docs, 2, char(1), char(2), '…', 32) FROM docs "
                           "WHERE docs MATCH ?1 ORDER BY rank LIMIT 50",
                           -1, &match, nullptr),
        plain, "prepare match");

  std::vector<std::string> queries;
  for (int i = 0; i < 200; i++) queries.push_back(i % 2 ? pick() : vocabulary[rng() % kVocabulary]);

  if (!site.Start()) return 1;
  std::string token = SignIn(server.http, kPassword);
  Client http(server.http);
  size_t oursHits = 0, plainHits = 0, grepHits = 0;
  auto ours = [&](const std::string& q) { oursHits += searchHits(http, token, "scope=content&limit=50", q); };
  auto reference = [&](const std::string& q) {
    std::string m = "content : \"" + q + "\"";
    plainHits += matchRows(match, m, 3);
  };
  auto grep = [&](const std::string& q) {
    std::string out = benchnet::Run("grep -rl '" + q + "' '" + (tmp / "files" / "texts").string() + "' | wc -l");
    grepHits += std::strtoul(out.c_str(), nullptr, 10);
  };
  double bestGrep = 1e9;
  auto [bestOurs, bestPlain] = AlternatingMedians(
      rounds, queries, ours, reference, [&] { oursHits = plainHits = grepHits = 0; },
      [&] { bestGrep = std::min(bestGrep, medianMs(queries, grep)); });
  std::printf("content search p50 over %zu one-word queries of %d files: ours (HTTP) %.3f ms, plain FTS5 %.3f ms, "
              "ratio %.2fx (goal <= 3x); grep -rl %.3f ms, ours/grep %.2fx; hits per round ours %zu, plain %zu, "
              "grep %zu files\n",
              queries.size(), kFiles, bestOurs, bestPlain, bestOurs / bestPlain, bestGrep, bestOurs / bestGrep,
              oursHits, plainHits, grepHits);
  sqlite3_finalize(match);
  sqlite3_close(plain);
  server.Stop();
  std::printf("load after: %s\n", loadAvg().c_str());
  fs::remove_all(tmp);
  return 0;
}
