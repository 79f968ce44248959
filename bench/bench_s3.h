// The S3 handler as the S3 benches run it: over a migrated SQLite catalogue
// in a bench folder, one local storage ("bench", files under files/), an
// administrator and an access key minted the ordinary way, served on a
// loopback port; with signed GETs for requests made in process,
// the awscli command line for the key, and s3rver (the npm test peer) as a
// reference server.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "backends/staging/staging.h"
#include "backends/storage/drivers/local/local.h"
#include "base/strings.h"
#include "bench_catalogue.h"
#include "bench_net.h"
#include "big_file.h"
#include "lib/crypto/bcrypt.h"
#include "lib/http/client.h"
#include "lib/http/server.h"
#include "lib/sigv4/sigv4.h"
#include "protocols/protocolauth/keys.h"
#include "protocols/protocolauth/protocolauth.h"
#include "protocols/s3/handler.h"

namespace tavmo::bench {

// Seconds a shell command took, or 0 when it failed.
inline double Timed(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "failed (%d): %s\n", rc, cmd.c_str());
    return 0;
  }
  return s;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct S3Side {
  std::shared_ptr<db::Store> store;
  std::shared_ptr<storage::local::Driver> driver;
  std::string keyID, secret;
  std::unique_ptr<s3::Handler> handler;
  std::unique_ptr<http::Server> server;
  std::string endpoint;  // http://127.0.0.1:N/s3

  // files is the storage's folder; dir holds the catalogue and staging.
  bool Start(const base::Context& ctx, const std::filesystem::path& dir, const std::filesystem::path& files) {
    auto catalogue = OpenCatalogue(ctx, dir);
    if (!catalogue) return false;
    store = catalogue->store;
    auto admin = store->CreateUser(ctx, "bench@example.test", crypto::BcryptHash("bench password", 4).value(),
                                   "admin", "en", "UTC");
    if (!admin) return false;
    auto access = std::make_shared<const acl::Resolver>(store, perm::NewLoader(store));
    protocolauth::Resolver::Config pc;
    pc.Store = store;
    pc.ACL = access;
    pc.CacheTTL = base::seconds(300);
    pc.Secrets = secretbox::Box::New("bench secret key of thirty-two bytes").value();
    auto resolver = protocolauth::Resolver::New(std::move(pc));
    protocolauth::IssueRequest ask;
    ask.User = &*admin;
    auto key = resolver->Issue(ctx, ask);
    if (!key) return false;
    keyID = key->Key.AccessKeyID;
    secret = std::string(key->Secret.view());
    driver = std::make_shared<storage::local::Driver>();
    if (!driver->Init(ctx, storage::Config{{"path", files.string()}})) return false;
    std::filesystem::create_directories(dir / "staging");
    s3::Config sc;
    sc.Enabled = true;
    sc.Store = store;
    sc.Auth = resolver;
    sc.ACL = access;
    auto drv = driver;
    sc.Resolver = [drv](int64_t) -> base::Result<storage::DriverPtr> { return storage::DriverPtr(drv); };
    sc.Staging = std::make_shared<staging::Area>(dir / "staging");
    sc.Body = std::make_shared<filebody::Resolver>(store, sc.Staging);
    handler = std::make_unique<s3::Handler>(std::move(sc));
    http::ServerOptions o;
    o.handler = handler->AsHandler();
    auto srv = http::Server::Listen(o);
    if (!srv) return false;
    server = std::move(*srv);
    server->Start();
    endpoint = "http://127.0.0.1:" + std::to_string(server->Port()) + "/s3";
    return true;
  }
};

// awscli (Debian's /usr/bin/aws) with a key, path-style, a config file of
// its own (config holds the s3 section's extra lines).
inline std::string AwsCommand(const std::filesystem::path& home, const std::string& config_name,
                              const std::string& s3_lines, const std::string& key, const std::string& secret,
                              const std::string& endpoint, const std::string& args) {
  std::filesystem::path p = home / config_name;
  std::ofstream(p) << "[default]\ns3 =\n  addressing_style = path\n" << s3_lines;
  return "env -i PATH=/usr/bin:/bin HOME=" + home.string() + " AWS_ACCESS_KEY_ID=" + key +
         " AWS_SECRET_ACCESS_KEY='" + secret + "' AWS_DEFAULT_REGION=us-east-1 AWS_CONFIG_FILE=" + p.string() +
         " AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_EC2_METADATA_DISABLED=true /usr/bin/aws --endpoint-url " +
         endpoint + " " + args;
}

// A SigV4-signed GET without a body: base_url is "http://host:port",
// query its parameters (unencoded).
inline http::ClientRequest SignedGet(const std::string& base_url, const std::string& path,
                                     const std::map<std::string, std::string>& query, const std::string& key,
                                     const std::string& secret) {
  sigv4::Request r;
  r.Scheme = base_url.substr(0, base_url.find("://"));
  r.Host = base_url.substr(base_url.find("://") + 3);
  r.Path = path;
  for (const auto& [k, v] : query) r.Query.emplace_back(k, v);
  sigv4::Signed s = sigv4::Sign(r, sigv4::Credentials{key, secret, ""}, sigv4::Scope{"us-east-1", "s3"}, base::Now());
  http::ClientRequest req;
  req.url = s.URL;
  for (const auto& [k, v] : s.Headers) req.headers.Set(k, v);
  return req;
}

// s3rver from tests/s3peer (npm ci there first) on a free loopback port,
// its data in dir; bucket made at start. Key and secret are "S3RVER".
struct S3rver {
  pid_t pid = -1;
  int port = 0;
  std::string endpoint;

  static std::filesystem::path Program() {
    return benchnet::SourceDir() / "tests" / "s3peer" / "node_modules" / ".bin" / "s3rver";
  }
  bool Start(const std::filesystem::path& dir, const std::string& bucket) {
    if (::access(Program().c_str(), X_OK) != 0) return false;
    port = benchnet::FreePort();
    std::filesystem::create_directories(dir);
    pid = fork();
    if (pid == 0) {
      std::string p = std::to_string(port);
      // Its continuation tokens are DES-encrypted, which OpenSSL 3 keeps in
      // the legacy provider: without it every listing past one page fails.
      std::string js = (Program().parent_path().parent_path() / "s3rver" / "bin" / "s3rver.js").string();
      execlp("node", "node", "--openssl-legacy-provider", js.c_str(), "-d", dir.c_str(), "-a", "127.0.0.1", "-p",
             p.c_str(), "-s", "--no-vhost-buckets", "--configure-bucket", bucket.c_str(), nullptr);
      _exit(127);
    }
    endpoint = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 200; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (benchnet::Run("curl -s -o /dev/null -w '%{http_code}' " + endpoint + "/") != "000") return true;
    }
    return false;
  }
  ~S3rver() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace tavmo::bench
