// The interpreter back end (wabt_glue.cpp holds the wabt side).
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/wasm/wabt_glue.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasm {

namespace {

class InterpInstance final : public Instance {
 public:
  InterpInstance() = default;
  void Attach(std::unique_ptr<glue::WabtInstance> inst) { inst_ = std::move(inst); }

  bool HasFunction(std::string_view name) const override { return inst_->HasFunction(name); }

  std::vector<ExportedFunction> Exports() const override {
    std::vector<ExportedFunction> out;
    for (const glue::ExportType& e : inst_->Exports()) out.push_back({e.name, TypeFromLetters(e.params + ":" + e.results)});
    return out;
  }

  base::Result<std::optional<uint64_t>> Call(const base::Context& ctx, std::string_view name,
                                             std::span<const uint64_t> args) override {
    if (broken_) return base::Fail(base::Errorf("wasm: the instance was interrupted and cannot be called again"));
    if (!inst_->HasFunction(name))
      return base::Fail(SignatureError(fmt::format("no exported function {}", name)));
    return outcome(ctx, [&](const std::function<bool()>& stop) {
      return inst_->Call(name, args.data(), args.size(), stop);
    });
  }

  base::Result<std::optional<uint64_t>> CallTable(const base::Context& ctx, uint32_t index, const FunctionType& type,
                                                  std::span<const uint64_t> args) override {
    if (broken_) return base::Fail(base::Errorf("wasm: the instance was interrupted and cannot be called again"));
    std::string letters = TypeLetters(type);
    size_t colon = letters.find(':');
    std::string params = letters.substr(0, colon), results = letters.substr(colon + 1);
    return outcome(ctx, [&](const std::function<bool()>& stop) {
      return inst_->CallTable(index, params, results, args.data(), args.size(), stop);
    });
  }

  // The failure of the host function that trapped the guest last.
  void HostFailed(base::Error err) { hostFailure_ = std::move(err); }

  std::span<uint8_t> Memory() override {
    if (!inst_) return {};  // the start function calling the host
    size_t size = 0;
    uint8_t* data = inst_->MemoryData(&size);
    return {data, size};
  }

 private:
  // Runs one call (nested ones count) and turns its outcome into a result;
  // only the outermost call's trap leaves the instance unusable.
  base::Result<std::optional<uint64_t>> outcome(
      const base::Context& ctx, const std::function<glue::CallOutcome(const std::function<bool()>&)>& call) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    ++depth_;
    hostFailure_.reset();
    glue::CallOutcome o = call([&ctx] { return ctx.Done(); });
    --depth_;
    switch (o.status) {
      case glue::CallStatus::Ok:
        if (!o.has_result) return std::optional<uint64_t>{};
        return std::optional<uint64_t>{o.result};
      case glue::CallStatus::Signature:
        return base::Fail(SignatureError(o.message));
      case glue::CallStatus::Trap: {
        if (depth_ == 0) broken_ = true;
        if (hostFailure_ && hostFailure_->message() == o.message) {
          base::Error cause = std::move(*hostFailure_);
          hostFailure_.reset();
          // A nested call's trap raised again by a host function is
      // already a trap.
      if (base::Is(cause, kErrTrap)) return base::Fail(std::move(cause));
      return base::Fail(base::Wrap(cause, kErrTrap.message()).WithSentinel(kErrTrap));
        }
        return base::Fail(TrapError(o.message));
      }
      case glue::CallStatus::Stopped:
        broken_ = true;
        return base::Fail(ctx.Err().error());
    }
    return base::Fail(base::Errorf("wasm: unknown call outcome"));
  }

  std::unique_ptr<glue::WabtInstance> inst_;
  std::optional<base::Error> hostFailure_;
  int depth_ = 0;
  bool broken_ = false;
};

class InterpModule final : public Module {
 public:
  explicit InterpModule(std::shared_ptr<const glue::WabtModule> m) : m_(std::move(m)) {}

  std::vector<ExportedFunction> Exports() const override {
    std::vector<ExportedFunction> out;
    for (const glue::ExportType& e : m_->Exports()) out.push_back({e.name, TypeFromLetters(e.params + ":" + e.results)});
    return out;
  }

  std::vector<ImportedFunction> Imports() const override {
    std::vector<ImportedFunction> out;
    for (const glue::ImportType& i : m_->Imports())
      out.push_back({i.module, i.name, TypeFromLetters(i.params + ":" + i.results), true});
    return out;
  }

  base::Result<std::unique_ptr<Instance>> Instantiate(const InstanceOptions& opt) const override {
    std::string err;
    bool trapped = false, signature = false;
    auto self = std::make_unique<InterpInstance>();
    InterpInstance* caller = self.get();
    glue::HostResolver resolve;
    if (opt.Imports) {
      resolve = [&opt, caller](const std::string& module, const std::string& name) -> glue::HostFn {
        HostFunction fn = opt.Imports(module, name);
        if (!fn) return {};
        return [fn, caller](const uint64_t* args, size_t nargs, uint64_t* result, std::string* why) {
          auto r = fn(*caller, std::span<const uint64_t>(args, nargs));
          if (!r) {
            *why = r.error().message();
            caller->HostFailed(r.error());
            return false;
          }
          *result = *r;
          return true;
        };
      };
    }
    auto inst = m_->Instantiate(opt.MaxPages, resolve, &err, &trapped, &signature);
    if (!inst) {
      if (trapped) return base::Fail(TrapError(err));
      if (signature) return base::Fail(SignatureError(err));
      return base::Fail(base::Error("wasm: " + err));
    }
    self->Attach(std::move(inst));
    return std::unique_ptr<Instance>(std::move(self));
  }

 private:
  std::shared_ptr<const glue::WabtModule> m_;
};

}  // namespace

base::Result<std::shared_ptr<const Module>> Interpret(std::string_view bytes) {
  std::string err;
  bool signature = false;
  auto m = glue::Decode(bytes, &err, &signature);
  if (!m) {
    if (signature) return base::Fail(SignatureError(err));
    return base::Fail(base::Error("wasm: " + err));
  }
  return std::shared_ptr<const Module>(new InterpModule(std::move(m)));
}

}  // namespace tavmo::wasm
