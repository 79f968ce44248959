// The office-engine child: the entry of the hidden command (Main), which
// reads the child configuration from the environment, and the serve loop
// (Serve), which opens the child's engine, writes the Hello line and then
// answers request lines one at a time until its input ends.
//
// Only protocol lines reach the output: one Hello, then one Answer per
// non-blank request line, in order. A request line longer than
// kMaxRequestLine is answered as undecodable and skipped, never held whole.
// writeLine holds one process-wide lock per line, so lines never
// interleave.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "content/officeengine/plan.h"
#include "content/officeengine/protocol.h"

namespace tavmo::officeengine {

// The Hello error of a child started without a usable configuration.
inline constexpr std::string_view kNoConfiguration =
    "office engine: no configuration (TAVMO_OFFICE_ENGINE_CONFIG): this command is started by tavmo, not by hand";

// The longest request line read; a longer one is answered with what
// "request" and skipped.
inline constexpr size_t kMaxRequestLine = 1 << 20;

// What a child holds for its life: opened once, warmed in a preparation
// child, handed each request in turn, closed at the end. One thread.
class engine {
 public:
  virtual ~engine() = default;
  virtual base::Status warm(const base::Context& ctx) = 0;
  // Never fails: a failure is an answer with ok false. The serve loop
  // fills in the answer's id.
  virtual Answer handle(const base::Context& ctx, const Request& req) = 0;
  virtual void close(const base::Context& ctx) = 0;
};

using engineOpener =
    std::function<base::Result<std::unique_ptr<engine>>(const base::Context& ctx, const ChildConfig& cfg)>;

// The engine of this build.
base::Result<std::unique_ptr<engine>> openEngine(const base::Context& ctx, const ChildConfig& cfg);

// Runs the child: the configuration from TAVMO_OFFICE_ENGINE_CONFIG, then
// Serve with a context that never ends. Gives the exit status: 0, or 1
// when the configuration is missing or not decodable (after its Hello
// line) or Serve failed.
int Main(base::Reader& in, base::Writer& out, const engineOpener& open = openEngine);

// Opens the engine and writes the Hello line; a serving child then answers
// each request line before it reads the next, until the input ends; a
// preparation child warms the engine and reads nothing. The engine is
// closed on every way out. Fails when the engine does not open or warm,
// or when the output cannot be written.
base::Status Serve(const base::Context& ctx, base::Reader& in, base::Writer& out, const ChildConfig& cfg,
                   const engineOpener& open = openEngine);

// Writes line and a line feed in one write under the process-wide lock,
// and syncs the output when it is a file.
base::Status writeLine(base::Writer& out, std::string_view line);

// Pieces every engine's handle shares.

// The plan a request asks for: planFor of from and to for "convert"; the
// page image of the source's kind for "thumbnail"; an Error with what "op"
// for any other op.
base::Result<plan> requestPlan(const Request& req);

// text cut to at most n bytes, never inside a UTF-8 sequence.
std::string clip(std::string_view text, size_t n);

// The answer for a job's outcome: ok with its figures, or the Error the
// failure is or wraps (any other failure as code -1, what "io"), its cause
// cut to 2000 bytes.
struct jobResult {
  int64_t bytes = 0;
  int pages = 0;
  std::map<std::string, int64_t> ms;
};
Answer answerFor(const base::Result<jobResult>& outcome);

}  // namespace tavmo::officeengine
