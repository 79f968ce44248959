#include <iostream>
#include <string>
#include <vector>

#include "base/cpus.h"
#include "base/crash.h"
#include "base/sigpipe.h"
#include "cmd/tavmo/root.h"
#include "cmd/tavmo/serve.h"
#include "content/extract/extract.h"
#include "kit/sysmem/sysmem.h"

int main(int argc, char** argv) {
  // Before anything else: a copy started to extract one file's text does
  // only that, whatever its arguments.
  if (tavmo::extract::ChildRequested()) return tavmo::extract::RunChild();
  // First of all, before any thread: a client or peer that stops reading
  // fails one write, it never ends the process.
  tavmo::base::IgnorePipeSignal();
  // Before any thread takes an arena: malloc keeps as many as the CPUs
  // this process may use call for.
  (void)tavmo::sysmem::CapArenas(tavmo::base::UsableCpus());
  tavmo::base::InstallCrashHandlers();
  // Before any thread starts, so every thread inherits the mask and only
  // the serve command's signal thread takes SIGINT and SIGTERM.
  tavmo::cmd::BlockShutdownSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavmo::cmd::Execute(args, std::cout, std::cerr);
}
