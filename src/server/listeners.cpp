#include "server/listeners.h"

namespace tavmo::server {

namespace {

void LogWith(base::Level level, std::string_view msg, const std::vector<base::LogAttr>& attrs) {
  base::DefaultLogger().LogAttrs(level, msg, attrs);
}

}  // namespace

std::vector<base::LogAttr> listenerStopAttrs(const base::Context& root, const base::Status& result) {
  std::vector<base::LogAttr> attrs;
  attrs.push_back({"reason", root.Done() ? "shutdown" : "unexpected"});
  if (!result) attrs.push_back({"err", result.error()});
  return attrs;
}

void serveListener(const base::Context& root, std::string_view name, const std::function<base::Status()>& serve) {
  base::Status result = serve();
  base::Level level = (!result && !root.Done()) ? base::Level::kError : base::Level::kInfo;
  LogWith(level, std::string(name) + ": listener stopped", listenerStopAttrs(root, result));
}

base::Status initWithBackoff(const base::Context& ctx, std::string_view driver,
                             const std::function<base::Status(const base::Context&)>& init,
                             const std::vector<base::Duration>& delays) {
  base::Status last = base::Ok();
  for (size_t i = 0; i < delays.size(); i++) {
    int64_t attempt = static_cast<int64_t>(i) + 1;
    if (delays[i] > base::Duration::zero()) {
      if (auto st = base::Sleep(ctx, delays[i]); !st) return st;
    }
    last = init(ctx);
    if (last) {
      if (attempt > 1) {
        base::DefaultLogger().Info("driver init succeeded after retries", {{"driver", driver}, {"attempts", attempt}});
      }
      return base::Ok();
    }
    std::vector<base::LogAttr> attrs = {
        {"driver", driver}, {"attempt", attempt}, {"of", static_cast<int64_t>(delays.size())}, {"err", last.error()}};
    if (i + 1 < delays.size()) {
      LogWith(base::Level::kWarn, "driver init attempt failed, will retry", attrs);
    } else {
      LogWith(base::Level::kError, "driver init failed after all attempts", attrs);
    }
  }
  return last;
}

}  // namespace tavmo::server
