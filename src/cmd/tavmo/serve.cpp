#include "cmd/tavmo/serve.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "kit/errreport/errreport.h"
#include "kit/version/version.h"
#include "server/server.h"

namespace tavmo::cmd {

base::Result<config::Config> loadConfig(const std::string& config_path) {
  config::Sources src = config::ProcessSources();
  return config::Load(config::FindFile(config_path, src), src);
}

base::Logger loggerFor(const config::Config& cfg, base::LogSink sink) {
  std::string l = base::ToLower(cfg.Log.Level);
  base::Level level = l == "debug" ? base::Level::kDebug
                      : l == "warn" ? base::Level::kWarn
                      : l == "error" ? base::Level::kError
                                     : base::Level::kInfo;
  if (base::ToLower(cfg.Log.Format) == "json") return base::Logger(base::NewJSONHandler(std::move(sink), level));
  return base::Logger(base::NewTextHandler(std::move(sink), level));
}

void setupLogger(const config::Config& cfg) {
  base::Logger logger = loggerFor(cfg, base::StderrSink());
  // Serious records also go to the error-reporting service when one is set.
  if (errreport::Init(cfg.Sentry.DSN, cfg.Sentry.Environment, version::String(), logger)) {
    logger = base::Logger(errreport::Wrap(logger.handler()));
  }
  base::SetDefaultLogger(logger);
}

void BlockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Context SignalContext(std::function<void(int sig)> look) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread([cancel = cancel, look = std::move(look)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int seen = 0;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (look) look(sig);
      if (++seen == 1) {
        cancel();
      } else {
        static const char msg[] = "tavmo: second signal, exiting now\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(1);
      }
    }
  }).detach();
  return ctx;
}

base::Status runServe(const std::string& config_path) {
  auto cfg = TRY(loadConfig(config_path));
  setupLogger(cfg);
  base::Context root = SignalContext();
  auto srv = server::New(root, std::move(cfg));
  if (!srv) {
    (void)errreport::Flush();
    return base::Fail(srv.error());
  }
  base::Status st = (*srv)->Start(root);
  (void)errreport::Flush();
  return st;
}

}  // namespace tavmo::cmd
