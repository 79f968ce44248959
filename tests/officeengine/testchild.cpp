// A stand-in office-engine child for the runner's tests: it speaks the
// child's line protocol by hand (not through the real serve loop) and
// misbehaves on request.
//
// Per child, from its environment:
//   TESTCHILD_DIR=<dir>        writes <dir>/serve-<pid> or <dir>/prep-<pid> at start
//   TESTCHILD_HELLO=error:<t>  the Hello says error <t>, exit 1
//                  none        no Hello: a line on standard error, exit 3
//                  garbage     a first line that is no JSON
//                  wait:<path> the Hello only once <path> exists
//                  unprepared  a preparation child says ready, not prepared
//   TESTCHILD_IGNORE_EOF=1     at the end of its input, sleeps instead of ending
// Per request, by its "in":
//   ok (or anything else)  writes "pid=<pid> job=<n> <op> <from>-><to> size=<size>" to "out"
//   wait:<path>  the same once <path> exists (writes <dir>/busy-<pid> first)
//   crash        a line on standard error, then exit 3
//   wrongid      answers another id
//   garbage      answers a line that is no JSON
//   twice        answers twice
//   fail         answers ok false, code 0, no what, error "bad input"
//   failwrite    writes "out", then answers ok false, code -3, what "empty"
//   big:<MiB>    touches that much memory, then waits
//   longline     answers a line of 2 MiB
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "content/officeengine/protocol.h"

namespace oe = tavmo::officeengine;
using namespace std::chrono_literals;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

void waitFor(const std::string& path) {
  while (!std::filesystem::exists(path)) std::this_thread::sleep_for(10ms);
}

[[noreturn]] void sleepForever() {
  while (true) std::this_thread::sleep_for(1h);
}

}  // namespace

int main() {
  auto cfg = oe::DecodeChildConfig(env("TAVMO_OFFICE_ENGINE_CONFIG"));
  if (!cfg) {
    say(R"({"error":"testchild: no configuration"})");
    return 1;
  }
  std::string pid = std::to_string(::getpid());
  if (std::string dir = env("TESTCHILD_DIR"); !dir.empty()) {
    std::ofstream(dir + "/" + (cfg->Prepare ? "prep-" : "serve-") + pid) << cfg->Work << "\n";
  }
  std::cerr << "testchild " << pid << " started" << std::endl;

  std::string hello = env("TESTCHILD_HELLO");
  if (hello.rfind("error:", 0) == 0) {
    oe::Hello h;
    h.Error = hello.substr(6);
    say(oe::Encode(h));
    return 1;
  }
  if (hello == "none") {
    std::cerr << "testchild: the engine would not open" << std::endl;
    return 3;
  }
  if (hello == "garbage") say("hello?");
  if (hello.rfind("wait:", 0) == 0) waitFor(hello.substr(5));
  oe::Hello h;
  if (cfg->Prepare && hello != "unprepared") {
    h.Prepared = true;
  } else {
    h.Ready = true;
  }
  h.CompileMs = 1;
  say(oe::Encode(h));
  if (cfg->Prepare) return 0;

  int jobs = 0;
  std::string line;
  std::vector<char*> held;
  while (std::getline(std::cin, line)) {
    auto req = oe::DecodeRequest(line);
    if (!req) {
      say(R"({"id":0,"ok":false,"code":-1,"what":"request"})");
      continue;
    }
    ++jobs;
    oe::Answer a;
    a.ID = req->ID;
    const std::string& in = req->In;
    if (in == "crash") {
      std::cerr << "testchild: giving up on the request" << std::endl;
      return 3;
    }
    if (in == "garbage") {
      say("garbage line");
      continue;
    }
    if (in == "longline") {
      say(std::string(2 << 20, 'x'));
      continue;
    }
    if (in.rfind("big:", 0) == 0) {
      size_t mib = std::strtoul(in.c_str() + 4, nullptr, 10);
      for (size_t i = 0; i < mib; ++i) {
        char* p = static_cast<char*>(std::malloc(1 << 20));
        std::memset(p, 1, 1 << 20);
        held.push_back(p);
      }
      sleepForever();
    }
    if (in.rfind("wait:", 0) == 0) {
      if (std::string dir = env("TESTCHILD_DIR"); !dir.empty()) std::ofstream(dir + "/busy-" + pid) << req->ID << "\n";
      waitFor(in.substr(5));
    }
    if (in == "fail") {
      a.Error = "bad input";
      say(oe::Encode(a));
      continue;
    }
    std::string body = "pid=" + pid + " job=" + std::to_string(jobs) + " " + req->Op + " " + req->From + "->" + req->To +
                       " size=" + std::to_string(req->Size);
    std::ofstream(req->Out, std::ios::binary) << body;
    if (in == "failwrite") {
      a.Code = -3;
      a.What = "empty";
      say(oe::Encode(a));
      continue;
    }
    a.OK = true;
    a.Bytes = static_cast<int64_t>(body.size());
    if (in == "wrongid") a.ID += 1000;
    say(oe::Encode(a));
    if (in == "twice") say(oe::Encode(a));
  }
  if (env("TESTCHILD_IGNORE_EOF") == "1") sleepForever();
  return 0;
}
