// The isolated extraction: the parent's side (a child copy of this
// executable, its environment, limits and outcome in words) and the
// child's (its memory ceiling, watchdog and exit codes).
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "content/extract/extract.h"
#include "content/extract/limits.h"
#include "kit/sysmem/sysmem.h"
#include "lib/proc/proc.h"

namespace tavmo::extract {

namespace {

constexpr int kExitNoExtractor = 3;
constexpr int kExitMemory = 4;
constexpr int kExitFailed = 5;

std::atomic<int64_t> timeLimitMillis{120000};

// "2m0s", "1.5s", "250ms": a duration as the error texts print it.
std::string durationText(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  int64_t m = ms / 60000, rest = ms % 60000;
  std::string secs = rest % 1000 == 0 ? fmt::format("{}s", rest / 1000) : fmt::format("{:g}s", double(rest) / 1000);
  return m > 0 ? fmt::format("{}m{}", m, secs) : secs;
}

std::string self() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return program_invocation_name != nullptr ? program_invocation_name : "";
}

base::Error stopped(std::string_view why) {
  return base::Error(fmt::format("{}: {}", ErrStopped.message(), why)).WithSentinel(ErrStopped);
}

std::string memoryWords(uint64_t ceiling) { return fmt::format("over its memory ceiling of {} MB", ceiling >> 20); }

template <class T>
T parseDecimal(const char* v) {
  T out = 0;
  if (v == nullptr || *v == '\0') return 0;
  std::string_view s(v);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return out;
}

uint64_t virtualBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0;
  if (!(in >> size)) return 0;
  return size * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void setTimeLimit(std::chrono::milliseconds d) { timeLimitMillis.store(d.count()); }
std::chrono::milliseconds timeLimit() { return std::chrono::milliseconds(timeLimitMillis.load()); }

std::vector<std::string> childEnv(std::string_view mime, std::string_view ext, int64_t limit, uint64_t ceiling) {
  // Only what the child needs: it parses hostile files, so none of the
  // server's secrets travel with it.
  std::vector<std::string> env;
  for (const char* name : {"PATH", "LANG", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr) env.push_back(std::string(name) + "=" + v);
  }
  env.emplace_back("TAVMO_EXTRACT_CHILD=1");
  env.push_back(fmt::format("TAVMO_EXTRACT_MIME={}", mime));
  env.push_back(fmt::format("TAVMO_EXTRACT_EXT={}", ext));
  env.push_back(fmt::format("TAVMO_EXTRACT_LIMIT={}", limit));
  env.push_back(fmt::format("TAVMO_EXTRACT_MEMORY={}", ceiling));
  return env;
}

base::Result<std::string> Extract(const base::Context& ctx, std::string_view mime, std::string_view ext,
                                  base::Reader& src, int64_t limit, uint64_t ceiling) {
  if (limit <= 0) limit = kDefaultLimit;
  auto [run, cancel] = base::WithTimeout(ctx, timeLimit());
  proc::Command cmd;
  cmd.Argv = {self()};
  cmd.Env = childEnv(mime, ext, limit, ceiling);
  cmd.StdinFrom = &src;
  cmd.OutputCap = static_cast<size_t>(limit);
  cmd.OnStderr = [](std::string_view) { return true; };
  cmd.PipeGrace = std::chrono::seconds(5);
  // The child's own watchdog reports the ceiling; this is the backstop
  // should it be stuck.
  if (ceiling > 0) cmd.MaxResidentBytes = static_cast<int64_t>(ceiling + ceiling / 4);
  proc::Outcome o = proc::Run(run, cmd);
  bool timedOut = run.Done();
  cancel();
  if (!o.Started) return base::Fail(o.Err ? *o.Err : base::Error("extract: the child did not start"));
  if (o.Err) {
    if (ctx.Done()) {
      auto st = ctx.Err();
      return base::Fail(st ? base::Error(base::kErrCanceled) : st.error());
    }
    if (timedOut) return base::Fail(stopped("no text after " + durationText(timeLimit())));
    if (base::Is(*o.Err, proc::kErrMemory)) return base::Fail(stopped(memoryWords(ceiling)));
    return base::Fail(*o.Err);
  }
  if (o.Signal != 0) return base::Fail(stopped(fmt::format("ended by the system ({})", ::strsignal(o.Signal))));
  if (o.ExitCode == kExitMemory) return base::Fail(stopped(memoryWords(ceiling)));
  if (o.ExitCode != 0) return base::Fail(stopped(fmt::format("exit {}", o.ExitCode)));
  if (o.StdinErr) return base::Fail(*o.StdinErr);
  return std::move(o.Stdout);
}

bool ChildRequested() {
  const char* v = std::getenv("TAVMO_EXTRACT_CHILD");
  return v != nullptr && std::string_view(v) == "1";
}

int RunChild() {
  uint64_t ceiling = parseDecimal<uint64_t>(std::getenv("TAVMO_EXTRACT_MEMORY"));
  std::jthread watchdog;
  if (ceiling > 0) {
    // Few arenas, and no address space for one allocation beyond the
    // ceiling: a single huge request fails at once instead of slipping
    // between two samples.
    ::mallopt(M_ARENA_MAX, 2);
    uint64_t room = virtualBytes() + ceiling + (uint64_t(64) << 20);
    rlimit as{room, room};
    ::setrlimit(RLIMIT_AS, &as);
    watchdog = std::jthread([ceiling](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (sysmem::InUse() > ceiling) ::_exit(kExitMemory);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  Extractor* e = For(std::getenv("TAVMO_EXTRACT_MIME") ? std::getenv("TAVMO_EXTRACT_MIME") : "",
                     std::getenv("TAVMO_EXTRACT_EXT") ? std::getenv("TAVMO_EXTRACT_EXT") : "");
  if (e == nullptr) return kExitNoExtractor;
  int64_t limit = parseDecimal<int64_t>(std::getenv("TAVMO_EXTRACT_LIMIT"));
  std::unique_ptr<base::File> in = base::File::FromFD(0, "standard input");
  std::unique_ptr<base::File> out = base::File::FromFD(1, "standard output");
  base::Result<std::string> text = base::Fail("extract: not run");
  try {
    text = e->Extract(base::Background(), *in, limit);
  } catch (const std::bad_alloc&) {
    ::_exit(kExitMemory);
  } catch (...) {
    return kExitFailed;
  }
  if (!text) return kExitFailed;
  if (!out->Write(*text)) return kExitFailed;
  return 0;
}

}  // namespace tavmo::extract
