// bench-deps: tavmo_onlyoffice tavmo_lib_http
// A thumbnail of a 5 MB docx drawn through the test document server
// (tests/docserver_fake.py), beside curl doing the same exchanges with the
// same fake (a signed conversion request, the same request again after the
// first poll wait, and the download of the result), in one run. The
// document server fetches the input from a small fetch endpoint served
// here in both cases. Goal: at most 1.3x curl's time.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "bench_net.h"
#include "best_time.h"
#include "content/onlyoffice/convert.h"
#include "content/onlyoffice/jwt.h"
#include "content/onlyoffice/service.h"
#include "lib/http/response_writer.h"
#include "lib/http/server.h"

using namespace tavmo;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSecret = "bench-office-convert-secret";

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string script() {
  return (benchnet::SourceDir() / "scripts" / "docserver-fake-private.sh").string();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/office-convert-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  fs::path dir = tmpl;
  std::string start = std::string("JWT=on JWT_SECRET=") + kSecret + " " + script() + " start " + dir.string() +
                      " >/dev/null 2>&1";
  if (std::system(start.c_str()) != 0 || !fs::exists(dir / "port")) {
    std::fprintf(stderr, "the test document server did not start (%s): %s\n", start.c_str(), slurp(dir / "skip").c_str());
    fs::remove_all(dir);
    return 1;
  }
  std::string ds = "http://127.0.0.1:" + slurp(dir / "port");
  while (!ds.empty() && (ds.back() == '\n' || ds.back() == ' ')) ds.pop_back();

  // 5 MB of a docx-looking body (the fake draws the same PNG whatever it
  // gets, but it downloads all of it).
  std::string docx = "PK\x03\x04";
  std::mt19937 rng(5);
  while (docx.size() < (5u << 20)) docx.push_back(static_cast<char>(rng()));

  auto svc = onlyoffice::Service::New(nullptr, {}, ds, kSecret, "", {});
  http::ServerOptions opts;
  opts.handler = [&](http::ResponseWriter& w, http::Request& r) {
    auto q = r.Query();
    int64_t exp = std::atoll(q.Get("exp").c_str());
    int64_t node = std::atoll(q.Get("n").c_str());
    if (!svc->VerifyPurposeFetchCtx(r.Context(), node, exp, q.Get("p"), q.Get("sig"))) {
      w.WriteHeader(403);
      return;
    }
    svc->NotePurposeFetch(node, q.Get("p"), 200, "");
    w.Header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(200);
    (void)w.Write(docx);
  };
  auto server = http::Server::Listen(std::move(opts));
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->Start();
  std::string here = "http://127.0.0.1:" + std::to_string((*server)->Port());
  svc->LiveCallbackURL = [here](const base::Context&) { return here; };

  int round = 0;
  bool failed = false;
  size_t ours_bytes = 0, ref_bytes = 0;
  auto ours = [&] {
    onlyoffice::ThumbRequest r{7, 1, "report.docx", "sig", ++round, 0};
    auto png = svc->DrawThumbnail(base::Background(), r);
    if (!png) {
      std::fprintf(stderr, "ours: %s\n", png.error().message().c_str());
      failed = true;
      return;
    }
    ours_bytes = png->size();
  };
  auto ref = [&] {
    onlyoffice::ConvertRequest req;
    req.FetchURL = *svc->PurposeFetchURL(base::Background(), 7, "thumb");
    req.FileType = "docx";
    req.OutputType = "png";
    req.Title = "report.docx";
    req.Key = onlyoffice::ConvertKey({"curl", std::to_string(++round)});
    req.Thumb = onlyoffice::Thumbnail{1, true, 320, 320};
    nlohmann::json body = onlyoffice::payload(req, true);
    std::string bearer = *onlyoffice::signHS256(nlohmann::json{{"payload", body}}, kSecret);
    body["token"] = *onlyoffice::signHS256(body, kSecret);
    std::ofstream(dir / "body.json") << body.dump();
    std::string post = "curl -s -X POST -H 'Content-Type: application/json' -H 'Accept: application/json' "
                       "-H 'Authorization: Bearer " + bearer + "' --data-binary @" + (dir / "body.json").string() +
                       " " + ds + "/ConvertService.ashx";
    std::string cmd = "set -e; " + post + " >/dev/null; sleep 0.2; url=$(" + post +
                      " | sed -n 's/.*\"fileUrl\": *\"\\([^\"]*\\)\".*/\\1/p'); curl -sf -o " +
                      (dir / "out.png").string() + " \"$url\"";
    if (std::system(("bash -c " + std::string("'") + base::ReplaceAll(cmd, "'", "'\\''") + "'").c_str()) != 0) {
      std::fprintf(stderr, "curl side failed\n");
      failed = true;
      return;
    }
    ref_bytes = fs::file_size(dir / "out.png");
  };
  auto [a, b] = bench::BestAlternating(7, ours, ref);
  (*server)->Close();
  std::system((script() + " stop " + dir.string() + " >/dev/null 2>&1").c_str());
  fs::remove_all(dir);
  if (failed) return 1;
  std::printf("thumbnail of a 5 MB docx through the test document server: ours %.1f ms (%zu bytes), curl %.1f ms "
              "(%zu bytes), ratio %.2fx (goal <= 1.3x)\n",
              a * 1e3, ours_bytes, b * 1e3, ref_bytes, a / b);
  return 0;
}
