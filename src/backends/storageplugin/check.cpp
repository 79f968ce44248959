#include "backends/storageplugin/check.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backends/storageplugin/client.h"
#include "backends/storageplugin/driver.h"
#include "backends/storageplugin/manager.h"
#include "backends/storageplugin/process.h"
#include "backends/storageplugin/wire.h"

namespace tavmo::storageplugin {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultLimit = 30s;
constexpr base::Duration kInstanceRelease = 15s;

// What the process hands over: its client once up, or the error a run
// ended with; the first of each is kept.
struct outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Client> client;
  std::optional<base::Error> err;
};

CheckResult failed(std::string code, std::string message) {
  CheckResult r;
  r.Code = std::move(code);
  r.Message = std::move(message);
  return r;
}

std::string durationText(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CheckResult& r) {
  j = nlohmann::ordered_json::object();
  j["ok"] = r.OK;
  if (!r.Code.empty()) j["code"] = r.Code;
  if (!r.Message.empty()) j["message"] = r.Message;
  if (r.Describe) {
    nlohmann::ordered_json d;
    d["protocol"] = r.Describe->Protocol;
    d["name"] = r.Describe->Name;
    d["version"] = r.Describe->Version;
    d["label"] = r.Describe->Label;
    d["fields"] = nlohmann::ordered_json::array();
    for (const auto& f : r.Describe->Fields) d["fields"].push_back(f);
    d["capabilities"] = nlohmann::ordered_json(wire::Caps(r.Describe->Capabilities));
    j["describe"] = std::move(d);
  }
  if (r.Conformance) j["conformance"] = *r.Conformance;
}

CheckResult CheckBinary(const base::Context& ctx, const std::string& path, const std::string& work,
                        std::string_view name, std::optional<base::Logger> logger,
                        std::function<void(proc::Command&)> tune, base::Duration limit) {
  if (limit <= base::Duration::zero()) limit = kDefaultLimit;
  auto token = mintToken();
  if (!token) return failed("start_failed", token.error().message());
  auto got = std::make_shared<outcome>();
  Process p;
  p.Name = name.empty() ? std::string("plugin") : std::string(name);
  p.Binary = path;
  p.Token = std::move(*token);
  p.SockDir = (std::filesystem::path(work) / "run").string();
  p.Log = logger ? *logger : base::DefaultLogger();
  p.Tune = std::move(tune);
  // No restart comes within a check.
  p.RestartBackoff = std::chrono::hours(1);
  p.OnUp = [got](const base::Context&, const std::shared_ptr<Client>& c) -> base::Status {
    {
      std::lock_guard lock(got->mu);
      if (!got->client) got->client = c;
    }
    got->cv.notify_all();
    return base::Ok();
  };
  p.OnDown = [got](const base::Error& err) {
    {
      std::lock_guard lock(got->mu);
      if (!got->err) got->err = err;
    }
    got->cv.notify_all();
  };
  auto [pctx, pcancel] = base::WithCancel(ctx);
  struct ender {
    Process& p;
    base::CancelFunc cancel;
    ~ender() {
      p.Stop();
      cancel();
    }
  } end{p, pcancel};
  base::CancelRegistration wake = ctx.OnCancel([got] {
    std::lock_guard lock(got->mu);
    got->cv.notify_all();
  });
  p.Start(pctx);

  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(got->mu);
    bool in_time = got->cv.wait_for(lock, limit, [&] { return got->client || got->err || ctx.Done(); });
    if (got->client) {
      client = got->client;
    } else if (ctx.Done()) {
      // A run stopped because the caller's time ran out is a timeout, not
      // the stop the end of the context caused.
      lock.unlock();
      auto err = ctx.Err();
      return failed("timeout", err ? std::string("context ended") : err.error().message());
    } else if (got->err) {
      const base::Error err = *got->err;
      lock.unlock();
      if (base::Is(err, ErrNoHandshake)) return failed("handshake", err.message());
      if (base::Is(err, ErrPluginRefused)) return failed("refused", err.message());
      return failed("start_failed", err.message());
    } else if (!in_time) {
      return failed("timeout", "the plugin did not come up within " + durationText(limit));
    }
  }
  wake.Unregister();

  CheckResult r;
  {
    auto [dctx, dcancel] = base::WithTimeout(ctx, limit);
    auto d = client->Describe(dctx);
    dcancel();
    if (!d) return failed("describe_invalid", d.error().message());
    r.Describe = std::move(*d);
  }
  std::string instance;
  {
    auto [sctx, scancel] = base::WithTimeout(ctx, limit);
    auto id = client->SelfTest(sctx);
    scancel();
    if (!id) {
      r.Code = "no_selftest";
      r.Message = "the plugin offers no /v1/selftest, so none of its claims could be probed (" + id.error().message() +
                  ")";
      return r;
    }
    instance = *id;
  }
  {
    auto drv = newBoundDriver(std::make_shared<fixedHandle>(client, r.Describe->Name), r.Describe->Capabilities,
                              client, instance);
    r.Conformance = RunConformance(ctx, *drv, r.Describe->Capabilities, "", "selftest");
  }
  {
    auto [rctx, rcancel] = base::WithTimeout(base::Background(), kInstanceRelease);
    (void)client->DeleteInstance(rctx, instance);
    rcancel();
  }
  auto failure = r.Conformance->FailureError();
  if (failure && r.Conformance->Verified) {
    r.OK = true;
    return r;
  }
  r.Code = "conformance_failed";
  r.Message = failure ? std::string("plugin fails its own claims - ") + r.Conformance->Summary()
                      : failure.error().message();
  return r;
}

}  // namespace tavmo::storageplugin
