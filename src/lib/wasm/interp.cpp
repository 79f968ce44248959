// The interpreter back end (wabt_glue.cpp holds the wabt side).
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

std::vector<ExportedFunction> exportedFunctions(const std::vector<glue::ExportType>& exports) {
  std::vector<ExportedFunction> out;
  auto conv = [](char c) {
    return c == 'i' ? ValueType::I32 : c == 'I' ? ValueType::I64 : c == 'f' ? ValueType::F32
         : c == 'F' ? ValueType::F64 : ValueType::Other;
  };
  for (const glue::ExportType& e : exports) {
    ExportedFunction f;
    f.Name = e.name;
    for (char c : e.params) f.Type.Params.push_back(conv(c));
    for (char c : e.results) f.Type.Results.push_back(conv(c));
    out.push_back(std::move(f));
  }
  return out;
}

class InterpInstance final : public Instance {
 public:
  InterpInstance() = default;
  void Attach(std::unique_ptr<glue::WabtInstance> inst) { inst_ = std::move(inst); }

  bool HasFunction(std::string_view name) const override { return inst_->HasFunction(name); }

  std::vector<ExportedFunction> Exports() const override { return exportedFunctions(inst_->Exports()); }

  base::Result<std::optional<uint64_t>> Call(const base::Context& ctx, std::string_view name,
                                             std::span<const uint64_t> args) override {
    if (broken_) return base::Fail(base::Errorf("wasm: the instance was interrupted and cannot be called again"));
    if (!inst_->HasFunction(name))
      return base::Fail(SignatureError(fmt::format("no exported function {}", name)));
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    glue::CallOutcome o = inst_->Call(name, args.data(), args.size(), [&ctx] { return ctx.Done(); });
    switch (o.status) {
      case glue::CallStatus::Ok:
        if (!o.has_result) return std::optional<uint64_t>{};
        return std::optional<uint64_t>{o.result};
      case glue::CallStatus::Signature:
        return base::Fail(SignatureError(o.message));
      case glue::CallStatus::Trap:
        broken_ = true;
        return base::Fail(TrapError(o.message));
      case glue::CallStatus::Stopped:
        broken_ = true;
        return base::Fail(ctx.Err().error());
    }
    return base::Fail(base::Errorf("wasm: unknown call outcome"));
  }

  std::span<uint8_t> Memory() override {
    if (!inst_) return {};  // the start function calling the host
    size_t size = 0;
    uint8_t* data = inst_->MemoryData(&size);
    return {data, size};
  }

 private:
  std::unique_ptr<glue::WabtInstance> inst_;
  bool broken_ = false;
};

class InterpModule final : public Module {
 public:
  explicit InterpModule(std::shared_ptr<const glue::WabtModule> m) : m_(std::move(m)) {}

  std::vector<ExportedFunction> Exports() const override { return exportedFunctions(m_->Exports()); }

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
