// Calls into a compiled app (runtime.h): a fresh instance per call under a
// deadline, the guest's log, the failures as call errors, the export
// check and describe.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apps/runtime/call_impl.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/scope.h"
#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "content/appmanifest/permissions.h"
#include "content/appmanifest/ranges.h"
#include "kit/appclock/appclock.h"
#include "kit/pluginwire/codec.h"
#include "kit/pluginwire/manifest.h"
#include "kit/pluginwire/messages.h"
#include "lib/wasm/wasi/wasi.h"
#include "lib/wasmkernel/kernel.h"
#include "lib/wasmkernel/log.h"

namespace tavmo::runtime {

namespace {

constexpr size_t kGuestTextBytes = 1000;
constexpr base::Duration kDescribeLimit = std::chrono::seconds(60);

// The limit rounded to whole seconds, as a duration ("15s", "1m0s").
// A limit for people: whole seconds, or milliseconds under half a second
// (which would round to "0s").
std::string wholeSeconds(base::Duration d) {
  if (d > base::Duration::zero() && d < std::chrono::milliseconds(500))
    return base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return base::FormatDuration(s);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string sizeText(int64_t bytes) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

std::string_view levelWord(wasmkernel::LogLevel level) {
  switch (level) {
    case wasmkernel::LogLevel::kTrace:
      return "trace";
    case wasmkernel::LogLevel::kDebug:
      return "debug";
    case wasmkernel::LogLevel::kWarn:
      return "warn";
    case wasmkernel::LogLevel::kError:
      return "error";
    default:
      return "info";
  }
}

}  // namespace

CallError NewCallError(std::string_view code, std::string_view name, std::string message,
                       std::optional<base::Error> cause) {
  return CallError{std::string(code), std::string(name), std::move(message), std::move(cause)};
}

wasmkernel::LogFunc GuestLog(GuestLogger logger) {
  return [logger = std::move(logger)](wasmkernel::LogLevel level, std::string_view text) {
    if (!logger) return;
    bool quiet = level == wasmkernel::LogLevel::kTrace || level == wasmkernel::LogLevel::kDebug;
    if (quiet && (text.starts_with("Initializing runtime") || text.starts_with("Calling "))) return;
    logger(levelWord(level), text);
  };
}

wasmkernel::InstanceConfig AppInstanceConfig(const appclock::AppClock& clock, int64_t maxOutput) {
  appclock::InstanceConfig c = clock.Config();
  wasi::Config w;
  w.Env = c.Env;
  if (c.Wall) {
    w.WallClock = [wall = c.Wall] {
      appclock::WallTime t = wall();
      return t.Seconds * 1000000000 + t.Nanos;
    };
  }
  w.WallResolutionNs = c.WallResolutionNanos;
  w.MonotonicClock = c.MonotonicNanos;
  w.MonotonicResolutionNs = c.MonotonicResolutionNanos;
  w.Random = c.Random;
  wasmkernel::InstanceConfig out;
  out.Wasi = std::move(w);
  out.MaxOutputBytes = maxOutput;
  return out;
}

bool DeadlinePassed(const base::Context& ctx) {
  base::Status st = ctx.Err();
  return !st && base::Is(st.error(), base::kErrDeadlineExceeded);
}

std::string ExitMessage(std::string_view guest_error, uint32_t exit_code) {
  std::string message = GuestText(guest_error);
  if (message.empty()) message = fmt::format("exit code {}", exit_code);
  return message;
}

bool CallFailed(const wasmkernel::Plugin::Outcome& o) {
  if (!o.Err) return false;
  if (base::As<wasmkernel::OutputTooLarge>(*o.Err)) return true;
  return !o.Returned;
}

CallError OutcomeError(const wasmkernel::Plugin::Outcome& o, wasmkernel::Plugin& plugin, const base::Context& ctx,
                       const base::Context& after, std::string_view name, base::Duration limit) {
  if (const auto* big = base::As<wasmkernel::OutputTooLarge>(*o.Err))
    return NewCallError(kPluginError, name, "the plugin answered more than " + sizeText(big->Max), *o.Err);
  return Classify(ctx, name, *o.Err, plugin.GetError(after), limit);
}

std::string CallError::Text() const {
  if (Message.empty()) return fmt::format("{} ({})", Export, Code);
  return fmt::format("{} ({}): {}", Export, Code, Message);
}

base::Error CallError::Err() const { return base::Error(Text()).WithPayload(*this); }

const CallError* AsCallError(const base::Error& err) { return base::As<CallError>(err); }

bool CauseIs(const base::Error& err, const base::Sentinel& target) {
  if (base::Is(err, target)) return true;
  const CallError* c = AsCallError(err);
  return c != nullptr && c->Cause && base::Is(*c->Cause, target);
}

std::string GuestText(std::string_view text) { return CutText(text, kGuestTextBytes); }

CallError Classify(const base::Context& ctx, std::string_view name, const base::Error& failure,
                   std::string_view guest_error, base::Duration limit) {
  std::string guest(base::TrimSpace(guest_error));
  const std::string& text = failure.message();
  if (DeadlinePassed(ctx) || contains(text, "context deadline exceeded") || contains(text, "timeout"))
    return NewCallError(kTimeout, name, "the plugin did not finish within " + wholeSeconds(limit), failure);
  if (contains(text, "out of memory") || contains(text, "memory.grow") || contains(text, "out of bounds memory"))
    return NewCallError(kPluginOOM, name, "the plugin ran out of its memory allowance", failure);
  if (!guest.empty()) return NewCallError(kPluginError, name, GuestText(guest), failure);
  return NewCallError(kPluginTrap, name, "the plugin crashed", failure);
}

Compiled::~Compiled() { CloseHot(); }

base::Result<std::string> Compiled::Call(const base::Context& parent, std::string_view name, std::string_view input,
                                         base::Duration limit) {
  if (!cp_) return base::Fail(NewCallError(kPluginTrap, name, "the plugin could not be started").Err());
  if (limit <= base::Duration::zero()) limit = CallTimeout(manifest_);
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  struct cancelAtEnd {
    base::CancelFunc& f;
    ~cancelAtEnd() { f(); }
  } cancelled{cancel};
  // Closing and reading what the guest left must finish after a time-out.
  base::Context after = base::WithoutCancel(parent);

  auto inst = cp_->Instance(ctx, AppInstanceConfig(rt_->Clock(), rt_->options().Limits.MaxOutputBytes));
  if (!inst) {
    if (DeadlinePassed(ctx))
      return base::Fail(
          NewCallError(kTimeout, name, "the plugin did not start within " + wholeSeconds(limit), inst.error()).Err());
    return base::Fail(NewCallError(kPluginTrap, name, "the plugin could not be started", inst.error()).Err());
  }
  std::unique_ptr<wasmkernel::Plugin> plugin = std::move(*inst);
  plugin->SetLogger(GuestLog(logger_));
  struct closeAtEnd {
    wasmkernel::Plugin& p;
    const base::Context& ctx;
    ~closeAtEnd() { (void)p.Close(ctx); }
  } closer{*plugin, after};

  if (!plugin->FunctionExists(name))
    return base::Fail(NewCallError(kPluginError, name, "the plugin has no " + std::string(name) + " export").Err());

  wasmkernel::Plugin::Outcome o = plugin->Call(ctx, name, input);
  if (CallFailed(o)) return base::Fail(OutcomeError(o, *plugin, ctx, after, name, limit).Err());
  // A guest that returned 0 after setting an error text failed with it.
  if (o.ExitCode == 0 && !o.Err) return std::move(o.Output);
  return base::Fail(NewCallError(kPluginError, name, ExitMessage(plugin->GetError(after), o.ExitCode)).Err());
}

base::Result<bool> Compiled::HasExport(const base::Context&, std::string_view name) const {
  if (!cp_) return base::Fail(NewCallError(kPluginTrap, name, "the plugin could not be started").Err());
  for (const wasm::ExportedFunction& e : cp_->Exports()) {
    if (e.Name == name) return true;
  }
  return false;
}

base::Result<pluginwire::Manifest> Compiled::Describe(const base::Context& ctx, std::string_view locale) {
  constexpr std::string_view kExport = "describe";
  pluginwire::DescribeInput in;
  in.HostVersion = appmanifest::HostVersionText();
  in.Locale = std::string(locale);
  auto out = TRY(Call(ctx, kExport, pluginwire::Encode(in), kDescribeLimit));
  auto m = pluginwire::Decode<pluginwire::Manifest>(out, pluginwire::Mode::kLenient);
  if (!m)
    return base::Fail(NewCallError(kPluginError, kExport, "describe did not answer with a manifest", m.error()).Err());
  if (m->Name != manifest_.Name || m->Version != manifest_.Version ||
      m->ManifestVersion != manifest_.ManifestVersion) {
    return base::Fail(NewCallError(kRefused, kExport,
                                fmt::format("describe says {} {} (v{}), the installed manifest says {} {} (v{})",
                                            m->Name, m->Version, m->ManifestVersion, manifest_.Name,
                                            manifest_.Version, manifest_.ManifestVersion))
                          .Err());
  }
  for (const std::string& entry : m->Permissions) {
    auto p = appmanifest::ParsePermission(entry);
    if (!p)
      return base::Fail(NewCallError(kRefused, kExport, "describe names an unknown permission: " + entry, p.error()).Err());
    if (std::find(manifest_.Perms.begin(), manifest_.Perms.end(), *p) == manifest_.Perms.end())
      return base::Fail(NewCallError(kRefused, kExport,
                                  "describe asks for " + *p + ", which the installed manifest does not declare")
                            .Err());
  }
  return std::move(*m);
}

base::Status Compiled::Close(const base::Context& ctx) {
  CloseHot();
  if (!cp_) return {};
  return cp_->Close(ctx);
}

}  // namespace tavmo::runtime
