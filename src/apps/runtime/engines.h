// The host engine programs apps may run (engine_available, engine_run):
// the set found at start, the checks on a run's arguments, the run folder
// its inputs are copied into, the child started with a fixed environment
// in a process group of its own under time, memory and file-size limits,
// and its results taken into the call's file table. Runs of "office" are
// converted through the server's office back ends instead.
//
// The set is read-only after construction except for the office
// converter, which server assembly sets once its back ends exist; runs of
// one or many calls go on at once, each in its own run folder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/runtime/hostfn.h"
#include "apps/runtime/office.h"
#include "apps/runtime/scope.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "content/enginebin/enginebin.h"
#include "kit/appclock/appclock.h"
#include "kit/officecmd/officecmd.h"

namespace tavmo::runtime {

// The most arguments, and the most bytes kept of each output stream.
inline constexpr size_t kMaxEngineArgs = 256;
inline constexpr size_t kEngineTail = 4096;
// The most results one run hands back.
inline constexpr size_t kMaxEngineOutputs = 64;
// The memory an engine child may hold resident.
inline constexpr int64_t kEngineMaxResident = int64_t{1} << 30;

// An argument quoted in a refusal: its first 40 bytes, and "…" when cut.
std::string QuotedArg(std::string_view arg);
// Refuses an argument that could name a file outside the run folder or
// reach the network, a shell or a file list ("invalid" and the reason).
base::Status CheckEngineArg(std::string_view arg);
// The run's time budget: timeout_s seconds (120 when 0 or less, at most
// 900), never past the call's deadline; zero or less when no time is left.
base::Duration EngineBudget(int64_t timeout_s, std::optional<base::Time> deadline, base::Time now);

// Keeps the last max bytes written to it.
class TailBuffer {
 public:
  explicit TailBuffer(size_t max = kEngineTail) : max_(max) {}
  void Write(std::string_view bytes);
  // The bytes held, trimmed.
  std::string Text() const;

 private:
  size_t max_;
  std::string buf_;
};

// What one run answers.
struct EngineResult {
  int Exit = 0;
  std::string StdoutTail, StderrTail;
  std::vector<std::pair<std::string, std::string>> Outputs;  // ref, name
  int64_t DurationMS = 0;
};

class EngineSet final : public Engines {
 public:
  // The set of the host's programs (enginebin::Probe).
  static std::shared_ptr<EngineSet> Probe();
  explicit EngineSet(enginebin::Set bins);

  // The office back ends; none: "office" is unavailable.
  void SetOffice(std::shared_ptr<OfficeConverter> office);
  std::shared_ptr<OfficeConverter> Office() const;

  bool Available(const base::Context& ctx, std::string_view name) const override;
  // Every engine name to whether it is available.
  std::map<std::string, bool> AvailableAll(const base::Context& ctx) const;
  base::Result<appclock::Value> Run(const base::Context& ctx, Scope& scope, std::string_view request) override;

  // The office refusal when "office" cannot convert now.
  std::string OfficeUnavailableMessage(const base::Context& ctx, std::string_view engine) const;

 private:
  struct request;
  base::Status runBinary(const base::Context& ctx, const std::string& engine, const std::string& exe,
                         std::vector<std::string> args, const std::string& dir, const std::string& policy,
                         int64_t maxFile, EngineResult& res);
  base::Status runOffice(const base::Context& ctx, Scope& scope, const std::string& engine, const std::string& dir,
                         const officecmd::Command& cmd, const std::vector<std::string>& inputs, EngineResult& res);
  base::Status collect(Scope& scope, const request& req, const std::string& dir, const std::vector<std::string>& inputs,
                       EngineResult& res);

  enginebin::Set bins_;
  mutable std::mutex mu_;
  std::shared_ptr<OfficeConverter> office_;
};

// The office command line of an app's run ("invalid" and the parser's
// sentence); every input a plain file name.
base::Result<officecmd::Command> ParseOfficeArgs(const std::vector<std::string>& args);
// The failure line of one input that did not convert.
std::string OfficeFailureLine(std::string_view name, std::string_view from, std::string_view to,
                              const base::Error& err);

}  // namespace tavmo::runtime
