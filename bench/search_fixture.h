// What the search benchmarks share: catalogue rows written straight into
// the server's SQLite catalogue, one kept-alive HTTP connection, the load
// average, and a signed-in session of the first administrator.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench_tavmo.h"
#include "best_time.h"
#include "catalogue/model/files.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::bench::searchfix {

namespace fs = std::filesystem;

inline void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

inline std::string loadAvg() {
  std::string s = benchnet::Run("cut -d' ' -f1-3 /proc/loadavg");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The catalogue rows of the nodes, written straight into the server's
// SQLite catalogue.
inline void writeCatalogue(const fs::path& file, const std::vector<model::Node>& nodes) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open catalogue");
  sqlite3_busy_timeout(db, 5000);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO nodes (id, storage_id, parent_id, name, path, path_hash, storage_key, type, "
                           "size, etag) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?5, ?7, ?8, ?9)",
                           -1, &ins, nullptr),
        db, "prepare");
  int64_t parent = 0;
  for (const auto& n : nodes) {
    sqlite3_reset(ins);
    sqlite3_bind_int64(ins, 1, n.ID);
    sqlite3_bind_int64(ins, 2, n.StorageID);
    if (n.Type == "dir") {
      sqlite3_bind_null(ins, 3);
      parent = n.ID;
    } else {
      sqlite3_bind_int64(ins, 3, parent);
    }
    std::string hash = pathkey::Hash(n.StorageID, n.Path);
    sqlite3_bind_text(ins, 4, n.Name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, n.Path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 6, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 7, n.Type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 8, n.Size);
    sqlite3_bind_text(ins, 9, n.Etag.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(ins), db, "insert node");
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// One kept-alive HTTP/1.1 connection to the server.
struct Client {
  int fd = -1;
  explicit Client(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~Client() { ::close(fd); }
  // The answer's status and body.
  std::pair<int, std::string> send(const std::string& request) {
    for (size_t off = 0; off < request.size();) {
      ssize_t n = ::write(fd, request.data() + off, request.size() - off);
      if (n <= 0) std::exit(1);
      off += static_cast<size_t>(n);
    }
    std::string buf;
    char chunk[65536];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) std::exit(1);
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    std::string body = buf.substr(end + 4);
    int status = std::atoi(head.c_str() + 9);
    auto more = [&] {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) std::exit(1);
      body.append(chunk, static_cast<size_t>(n));
    };
    size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos) cl = head.find("content-length: ");
    if (cl != std::string::npos) {
      size_t want = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
      while (body.size() < want) more();
      return {status, body};
    }
    // Chunked: read to the last chunk, then take the chunks' data.
    while (body.find("\r\n0\r\n\r\n") == std::string::npos && !body.starts_with("0\r\n\r\n")) more();
    std::string data;
    for (size_t at = 0;;) {
      size_t eol = body.find("\r\n", at);
      size_t len = std::strtoul(body.c_str() + at, nullptr, 16);
      if (len == 0) break;
      data.append(body, eol + 2, len);
      at = eol + 2 + len + 2;
    }
    return {status, data};
  }
};

inline std::string urlQuery(const std::string& q) {
  std::string out;
  for (char c : q) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

// A session token of the administrator whose password is password.
inline std::string SignIn(int port, const std::string& password) {
  std::string login = benchnet::Run("curl -s -X POST http://127.0.0.1:" + std::to_string(port) +
                                    "/api/auth/login -H 'Content-Type: application/json' -d '{\"email\":\"admin\","
                                    "\"password\":\"" + password + "\"}'");
  size_t t = login.find("\"token\":\"");
  if (t == std::string::npos) {
    std::fprintf(stderr, "no session: %s\n", login.c_str());
    std::exit(1);
  }
  return login.substr(t + 9, login.find('"', t + 9) - t - 9);
}

// The hits on one search answer page of the server; any answer but 200
// ends the benchmark.
inline size_t searchHits(Client& http, const std::string& token, const std::string& params, const std::string& q) {
  auto [status, body] = http.send("GET /api/files/search?" + params + "&q=" + urlQuery(q) +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: tavmo_session=" + token + "\r\n\r\n");
  if (status != 200) {
    std::fprintf(stderr, "search %s: %d %s\n", q.c_str(), status, body.substr(0, 200).c_str());
    std::exit(1);
  }
  size_t hits = 0;
  for (size_t at = 0; (at = body.find("\"path_hash\"", at)) != std::string::npos; at++) hits++;
  return hits;
}

// The rows of one run of a prepared MATCH statement, each of its first
// columns read.
inline size_t matchRows(sqlite3_stmt* st, const std::string& match, int columns) {
  sqlite3_reset(st);
  sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
  size_t rows = 0;
  for (; sqlite3_step(st) == SQLITE_ROW; rows++) {
    for (int c = 0; c < columns; c++) (void)sqlite3_column_text(st, c);
  }
  return rows;
}

// The median time of run over the queries, in milliseconds.
inline double medianMs(const std::vector<std::string>& queries, const std::function<void(const std::string&)>& run) {
  std::vector<double> took;
  for (const auto& q : queries) {
    auto t0 = std::chrono::steady_clock::now();
    run(q);
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return Median(took);
}

// The best medians (ms) of ours and of a reference over rounds: each side
// first runs over the queries once to warm it, then each round runs both
// over every query, the order alternating (ours first in even rounds),
// after roundStart (the hit counts set back) and before roundEnd (a third
// side measured in the same round) when given.
struct BestMedians {
  double ours = 1e9, ref = 1e9;
};
inline BestMedians AlternatingMedians(int rounds, const std::vector<std::string>& queries,
                                      const std::function<void(const std::string&)>& ours,
                                      const std::function<void(const std::string&)>& ref,
                                      const std::function<void()>& roundStart,
                                      const std::function<void()>& roundEnd = {}) {
  for (const auto& q : queries) ours(q);
  for (const auto& q : queries) ref(q);
  BestMedians best;
  for (int r = 0; r < rounds; r++) {
    roundStart();
    if (r % 2 == 0) {
      best.ours = std::min(best.ours, medianMs(queries, ours));
      best.ref = std::min(best.ref, medianMs(queries, ref));
    } else {
      best.ref = std::min(best.ref, medianMs(queries, ref));
      best.ours = std::min(best.ours, medianMs(queries, ours));
    }
    if (roundEnd) roundEnd();
  }
  return best;
}

// A scratch folder with the server's data folder and a local storage
// folder "files", and the server over them. The first start makes the
// catalogue, the administrator and the storage "Files" over the folder.
struct Site {
  fs::path tmp;
  std::vector<std::string> env;
  Tavmo server;

  bool Start() {
    if (server.Start(tmp / "data", tmp / "tavmo.log", env)) return true;
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp / "tavmo.log").c_str());
    return false;
  }

  bool Make(const std::string& prefix, const std::string& password) {
    tmp = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp / "data");
    fs::create_directories(tmp / "files");
    env = LocalStorageEnv(tmp / "files");
    env.push_back("TAVMO_ADMIN_PASSWORD=" + password);
    if (!Start()) return false;
    server.Stop();
    return true;
  }
};

}  // namespace tavmo::bench::searchfix
