// The page layout workers of the office engine: the layout host (a WASI
// command from the app's engine package) runs the editor scripts of the
// app's interface bundle, one live instance per office kind, fed one job
// line at a time over a pipe that is its standard input and answering one
// line per job over its standard output.
//
// A worker sees the package file tree read-only at /e, the child's work
// folder at /j (job folders are inside) and, when there is one, the
// bytecode folder of this pair of packages at /c (LAYOUT_CACHE=/c). Its
// run is a thread of its own; it is ended after a failure that leaves it
// unfit, after 20 jobs, or when its memory has reached 1.5 GiB. Ending one
// closes its input and gives it 2 seconds to end by itself; a worker that
// does not is interrupted (a guest waiting for input or running code stops
// at once) before its instance is closed.
//
// A layout engine is used by the engine's one thread; workers of
// different kinds may live side by side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "content/officeengine/x2t.h"
#include "content/officeengine/ziptree.h"
#include "lib/wasm/wasi/wasi.h"
#include "lib/wasm/wasm.h"

namespace tavmo::officeengine {

// The package file tree as the WASI layer mounts it.
std::shared_ptr<wasi::Tree> treeMount(std::shared_ptr<const zipTree> tree);

// A worker's answer to one job.
struct layoutAnswer {
  bool ok = false;
  std::string stage;
  std::string error;
  int pages = 0;
};

// A short lower-case name: a-z, 0-9 and "-" kept, at most 16 of them;
// "failed" when none is left.
std::string cleanName(std::string_view text);

class worker {
 public:
  ~worker();
  const std::string& kind() const { return kind_; }
  int jobs() const { return jobs_; }
  // The instance's memory now, in bytes (read between jobs).
  uint64_t memoryBytes() const;

  // One job: the answer and whether the worker is still fit, or an Error
  // and the fit flag.
  base::Result<layoutAnswer> run(std::string_view in, std::string_view out, std::string_view fonts,
                                 std::string_view mode, std::string_view params, bool* fit);

  // Closes the input, waits for the run to end (at most 2 s, then
  // interrupts it), and closes the instance.
  void close();

 private:
  friend class layoutEngine;
  worker() = default;
  base::Status readLine(std::string* line);

  std::string kind_;
  std::unique_ptr<wasi::Host> host_;
  std::unique_ptr<wasm::Instance> inst_;
  int in_ = -1;    // the write end of the instance's input
  int outF_ = -1;  // the read end of its output
  std::string buf_;
  int jobs_ = 0;
  // The run's own context: cancelled only to interrupt a worker that
  // does not end.
  base::Context runCtx_;
  base::CancelFunc stop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  std::optional<base::Error> exitErr_;  // read only after exited_
  bool closed_ = false;
};

class layoutEngine {
 public:
  // Compiles the layout host (through the configuration's cache); fails
  // with "office engine: the layout does not compile: <cause>".
  static base::Result<std::unique_ptr<layoutEngine>> newLayout(const base::Context& ctx, const runtimeConfig& rc,
                                                               std::string_view bytes,
                                                               std::shared_ptr<wasi::Tree> files, std::string work,
                                                               std::string bytecode);
  ~layoutEngine();

  // The kind's live worker, started when there is none.
  base::Result<worker*> workerFor(const base::Context& ctx, const std::string& kind);
  // Ends the worker when it should not serve again (unfit, 20 jobs, 1.5
  // GiB of memory) and forgets it.
  void retire(worker* w, bool fit);
  // A new ready worker, not kept.
  base::Result<std::unique_ptr<worker>> start(const base::Context& ctx, const std::string& kind);
  void close();

  // How many workers were started so far.
  int started() const { return started_; }

 private:
  layoutEngine() = default;
  std::shared_ptr<const wasm::Module> mod_;
  runtimeConfig rc_;
  std::shared_ptr<wasi::Tree> files_;
  std::string work_, bytecode_;
  std::map<std::string, std::unique_ptr<worker>> workers_;
  int started_ = 0;
};

}  // namespace tavmo::officeengine
