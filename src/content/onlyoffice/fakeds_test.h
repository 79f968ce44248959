// The test document server (tests/docserver_fake.py) as the tests of this
// package start it, and a small fetch and callback endpoint of this
// server that the fake's exchanges reach back to.
//
// JSON is a template parameter here (nlohmann::json unless named), so this
// header only declares the library and the tests using it include it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "content/onlyoffice/jwt.h"
#include "content/onlyoffice/reverse.h"
#include "content/onlyoffice/service.h"
#include "lib/http/client.h"
#include "lib/http/response_writer.h"
#include "lib/http/server.h"

namespace tavmo::onlyoffice::dstest {

namespace fs = std::filesystem;

inline constexpr std::string_view kFakeSecret = "fake-Docserver-Secret-4217";

inline std::string fakeScript() {
  return (fs::path(TAVMO_SOURCE_DIR) / "scripts/docserver-fake-private.sh").string();
}

inline bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One private instance of the fake, stopped when the object goes.
class FakeDocserver {
 public:
  explicit FakeDocserver(std::string env) {
    dir_ = base::MakeTestDir("docserver-fake");
    std::string cmd = env + " " + fakeScript() + " start " + dir_.string() + " 2>&1";
    std::string out = base::CommandOutput(cmd);
    if (fs::exists(dir_ / "skip")) {
      skip_ = readFile(dir_ / "skip");
      return;
    }
    std::string port = readFile(dir_ / "port");
    if (port.empty()) {
      error_ = "no port after start: " + out;
      return;
    }
    port_ = std::stoi(port);
  }
  ~FakeDocserver() {
    Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void Stop() {
    if (!dir_.empty()) (void)base::CommandOutput(fakeScript() + " stop " + dir_.string() + " 2>&1");
  }
  const std::string& skip() const { return skip_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const fs::path& dir() const { return dir_; }
  // The log, one JSON object per request.
  template <class J = nlohmann::json>
  std::vector<J> Log() const {
    std::vector<J> out;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(J::parse(line));
    return out;
  }

 private:
  fs::path dir_;
  std::string skip_, error_;
  int port_ = 0;
};

#define START_FAKE(name, env)                        \
  FakeDocserver name(env);                           \
  if (!name.skip().empty()) GTEST_SKIP() << name.skip(); \
  ASSERT_TRUE(name.error().empty()) << name.error()

struct Answer {
  int status = 0;
  std::string body;
  std::string location;
};

inline Answer send(const std::string& method, const std::string& url, const std::string& body = "",
            const std::string& bearer = "") {
  http::ClientOptions opts;
  opts.redirects = http::RedirectMode::kNone;
  opts.timeout = base::seconds(30);
  http::Client client(opts);
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::make_shared<base::StringReader>(body);
    req.content_length = static_cast<int64_t>(body.size());
  }
  if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
  auto r = client.Do(base::Background(), std::move(req));
  if (!r) {
    ADD_FAILURE() << method << " " << url << ": " << r.error().message();
    return {};
  }
  Answer a;
  a.status = r->status();
  a.location = r->headers().Get("Location");
  auto b = r->ReadBody();
  if (b) a.body = *b;
  EXPECT_EQ(a.body.find(kFakeSecret), std::string::npos) << "the shared secret in an answer of " << url;
  return a;
}

template <class J = nlohmann::json>
J sendJSON(const std::string& url, const J& body, const std::string& bearer = "") {
  Answer a = send("POST", url, body.dump(), bearer);
  EXPECT_EQ(a.status, 200) << url << ": " << a.body;
  J j = J::parse(a.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << a.body;
  return j;
}

// The fetch and callback endpoints of this server, as far as the
// exchanges with the document server need them: links are verified by the
// service, callbacks by their token.
template <class J = nlohmann::json>
class DocEndpointsOf {
 public:
  explicit DocEndpointsOf(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {
    http::ServerOptions opts;
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    auto s = http::Server::Listen(std::move(opts));
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return;
    server_ = std::move(*s);
    server_->Start();
    svc_->LiveCallbackURL = [base = base()](const base::Context&) { return base; };
  }
  ~DocEndpointsOf() {
    if (server_) server_->Close();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  void SetNode(int64_t id, std::string bytes) {
    std::lock_guard lock(mu_);
    nodes_[id] = std::move(bytes);
  }
  // A node whose purpose fetches are refused as end-to-end encrypted.
  void SetEncrypted(int64_t id) {
    std::lock_guard lock(mu_);
    encrypted_.insert(id);
  }
  std::vector<J> Callbacks() const {
    std::lock_guard lock(mu_);
    return callbacks_;
  }
  int Fetches() const { return fetches_.load(); }
  int Probes() const { return probes_.load(); }

 private:
  static void reply(http::ResponseWriter& w, int status, std::string_view body,
                    std::string_view type = "application/json") {
    w.Header().Set("Content-Type", type);
    w.WriteHeader(status);
    (void)w.Write(body);
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.url.path;
    if (path == kFetchPath) return fetch(w, r);
    if (path == "/callback") return callback(w, r);
    reply(w, 404, R"({"error":"not found"})");
  }

  void fetch(http::ResponseWriter& w, http::Request& r) {
    ++fetches_;
    auto q = r.Query();
    int64_t exp = 0;
    try {
      exp = std::stoll(q.Get("exp"));
    } catch (const std::exception&) {
      return reply(w, 400, R"({"error":"bad link"})");
    }
    if (q.Has("o")) {
      auto f = svc_->OpenOffered(r.Context(), q.Get("o"), exp, q.Get("p"), q.Get("sig"));
      if (!f) return reply(w, 403, J{{"error", f.error().message()}}.dump());
      auto bytes = base::ReadAll(*f->File);
      return reply(w, 200, bytes.value_or(""), "application/octet-stream");
    }
    if (q.Has("t") && q.Get("n") == "0") {
      ++probes_;
      auto [status, body] = svc_->ServeFetchProbe(r.Context(), q.Get("t"), exp, q.Get("sig"));
      return reply(w, status, body, "text/plain");
    }
    int64_t node = std::stoll(q.Get("n"));
    if (q.Has("p")) return purposeFetch(w, r, node, exp);
    if (auto st = svc_->VerifyFetchSignatureCtx(r.Context(), node, exp, q.Get("sig")); !st) {
      svc_->NoteFetch(node, 403, "signature_bad", st.error().message(), true);
      return reply(w, 403, J{{"error", st.error().message()}}.dump());
    }
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      auto it = nodes_.find(node);
      if (it == nodes_.end()) {
        svc_->NoteFetch(node, 404, "not_found", "", true);
        return reply(w, 404, R"({"error":"not found"})");
      }
      bytes = it->second;
    }
    svc_->NoteFetch(node, 200, "", "", true);
    reply(w, 200, bytes, "application/octet-stream");
  }

  // A purpose link (a conversion or thumbnail of a node): its outcome goes
  // to the purpose log as the fetch endpoint notes it.
  void purposeFetch(http::ResponseWriter& w, http::Request& r, int64_t node, int64_t exp) {
    std::string purpose = r.Query().Get("p");
    if (auto st = svc_->VerifyPurposeFetchCtx(r.Context(), node, exp, purpose, r.Query().Get("sig")); !st) {
      svc_->NotePurposeFetch(node, purpose, 403, "signature");
      return reply(w, 403, J{{"error", st.error().message()}}.dump());
    }
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      if (encrypted_.contains(node)) {
        svc_->NotePurposeFetch(node, purpose, 403, "encrypted");
        return reply(w, 403, R"({"error":"encrypted"})");
      }
      auto it = nodes_.find(node);
      if (it == nodes_.end()) {
        svc_->NotePurposeFetch(node, purpose, 404, "not_found");
        return reply(w, 404, R"({"error":"not found"})");
      }
      bytes = it->second;
    }
    svc_->NotePurposeFetch(node, purpose, 200, "");
    reply(w, 200, bytes, "application/octet-stream");
  }

  void callback(http::ResponseWriter& w, http::Request& r) {
    auto body = base::ReadAll(r.Body(), 1 << 20);
    J j = J::parse(body.value_or(""), nullptr, false);
    // Of the JSON's own text type, so that the token's check is made where
    // the JSON library is known.
    typename J::string_t token = j.is_object() && j.contains("token") && j["token"].is_string() ? j["token"].template get<std::string>() : "";
    auto claims = verifyHS256(token, svc_->settings(r.Context()).Secret);
    if (!claims) return reply(w, 200, J{{"error", 1}, {"message", claims.error().message()}}.dump());
    {
      std::lock_guard lock(mu_);
      callbacks_.push_back(*claims);
    }
    reply(w, 200, R"({"error":0})");
  }

  std::shared_ptr<Service> svc_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::map<int64_t, std::string> nodes_;
  std::set<int64_t> encrypted_;
  std::vector<J> callbacks_;
  std::atomic<int> fetches_{0};
  std::atomic<int> probes_{0};
};
using DocEndpoints = DocEndpointsOf<>;

// A conversion request as the document server takes it: the token of the
// body in the body and the token of {"payload": body} as Bearer.
template <class J = nlohmann::json>
J convertOnce(const FakeDocserver& ds, J req, std::string_view secret) {
  std::string bearer = *signHS256(J{{"payload", req}}, secret);
  req["token"] = *signHS256(req, secret);
  return sendJSON(ds.base() + "/ConvertService.ashx", req, bearer);
}

inline std::string fakeEnv(std::string extra = "") {
  return "JWT=on JWT_SECRET=" + std::string(kFakeSecret) + (extra.empty() ? "" : " " + extra);
}

// The conversion requests in the fake's log, once it holds at least want
// of them (the fake writes a line after its answer has gone) or a moment
// has passed.
template <class J = nlohmann::json>
std::vector<J> conversionPosts(const FakeDocserver& ds, size_t want = 1) {
  std::vector<J> out;
  for (int round = 0; round < 40; ++round) {
    out.clear();
    for (auto& l : ds.template Log<J>())
      if (l["method"] == "POST" && l["path"] == "/ConvertService.ashx") out.push_back(l);
    if (out.size() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return out;
}

// The fake's log once its last line is a GET (the download's).
template <class J = nlohmann::json>
std::vector<J> logAfterGet(const FakeDocserver& ds) {
  std::vector<J> log;
  for (int round = 0; round < 40; ++round) {
    log = ds.template Log<J>();
    if (!log.empty() && log.back()["method"] == "GET") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return log;
}

}  // namespace tavmo::onlyoffice::dstest
