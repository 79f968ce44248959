// wabt's interpreter behind wabt_glue.h (built as C++17). The module is
// decoded and validated once; each instance gets a store of its own with
// the memory limits rewritten to the ceiling before instantiation, and
// each call runs the guest in slices, asking between them whether to stop.
#include "lib/wasm/wabt_glue.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wabt/binary-reader.h"
#include "wabt/error.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace tavmo::wasm::glue {

namespace wi = wabt::interp;

// wabt's Thread runs a call to its end in one go through its public
// functions; to stop between slices the call is pushed and popped here
// with the Thread's own members, reached through an explicit instantiation
// (which the language exempts from access checks).
namespace {
using PushCallFn = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
using PushValuesFn = void (wi::Thread::*)(const wi::ValueTypes&, const wi::Values&);
using PopValuesFn = void (wi::Thread::*)(const wi::ValueTypes&, wi::Values*);
}  // namespace

wi::RunResult interpPushCall(wi::Thread& t, const wi::DefinedFunc& f, wi::Trap::Ptr* trap);
void interpPushValues(wi::Thread& t, const wi::ValueTypes& types, const wi::Values& values);
void interpPopValues(wi::Thread& t, const wi::ValueTypes& types, wi::Values* values);

template <PushCallFn PushCall, PushValuesFn PushValues, PopValuesFn PopValues>
struct InterpThreadAccess {
  friend wi::RunResult interpPushCall(wi::Thread& t, const wi::DefinedFunc& f, wi::Trap::Ptr* trap) {
    return (t.*PushCall)(f, trap);
  }
  friend void interpPushValues(wi::Thread& t, const wi::ValueTypes& types, const wi::Values& values) {
    (t.*PushValues)(types, values);
  }
  friend void interpPopValues(wi::Thread& t, const wi::ValueTypes& types, wi::Values* values) {
    (t.*PopValues)(types, values);
  }
};
template struct InterpThreadAccess<static_cast<PushCallFn>(&wi::Thread::PushCall), &wi::Thread::PushValues,
                                   &wi::Thread::PopValues>;

namespace {

// Instructions run between two looks at the context.
constexpr int kSliceInstructions = 20000;

bool isInteger(wabt::Type t) { return t == wabt::Type::I32 || t == wabt::Type::I64; }

// The exported functions among a module's exports, with their types.
std::vector<ExportType> functionExports(const std::vector<wi::ExportType>& exports) {
  std::vector<ExportType> out;
  auto letter = [](wabt::Type t) {
    if (t == wabt::Type::I32) return 'i';
    if (t == wabt::Type::I64) return 'I';
    if (t == wabt::Type::F32) return 'f';
    if (t == wabt::Type::F64) return 'F';
    return 'x';
  };
  for (const auto& e : exports) {
    if (e.type->kind != wi::ExternKind::Func) continue;
    auto* ft = wabt::cast<wi::FuncType>(e.type.get());
    ExportType x;
    x.name = e.name;
    for (wabt::Type t : ft->params) x.params += letter(t);
    for (wabt::Type t : ft->results) x.results += letter(t);
    out.push_back(std::move(x));
  }
  return out;
}

CallOutcome failed(CallStatus s, std::string msg) {
  CallOutcome o;
  o.status = s;
  o.message = std::move(msg);
  return o;
}

class Instance final : public WabtInstance {
 public:
  Instance(std::unique_ptr<wi::Store> store, wi::Module::Ptr module, wi::Instance::Ptr instance)
      : store_(std::move(store)), module_(std::move(module)), instance_(std::move(instance)) {
    const auto& exports = module_->export_types();
    for (size_t i = 0; i < exports.size(); ++i) {
      if (exports[i].type->kind == wi::ExternKind::Memory && memory_.empty()) {
        memory_ = store_->UnsafeGet<wi::Memory>(instance_->exports()[i]);
      }
    }
  }

  bool HasFunction(std::string_view name) const override { return findFunc(name).has_value(); }

  std::vector<ExportType> Exports() const override { return functionExports(module_->export_types()); }

  CallOutcome Call(std::string_view name, const uint64_t* args, size_t nargs,
                   const std::function<bool()>& stop) override {
    auto index = findFunc(name);
    std::string fn(name);
    if (!index) return failed(CallStatus::Signature, "no exported function " + fn);
    auto func = store_->UnsafeGet<wi::DefinedFunc>(instance_->exports()[*index]);
    const wi::FuncType& type = func->type();
    if (type.params.size() != nargs)
      return failed(CallStatus::Signature, fn + " takes " + std::to_string(type.params.size()) + " arguments, not " +
                                               std::to_string(nargs));
    wi::Values params;
    for (size_t i = 0; i < nargs; ++i) {
      if (type.params[i] == wabt::Type::I32) {
        params.push_back(wi::Value::Make(static_cast<uint32_t>(args[i])));
      } else if (type.params[i] == wabt::Type::I64) {
        params.push_back(wi::Value::Make(static_cast<uint64_t>(args[i])));
      } else {
        return failed(CallStatus::Signature, fn + " takes a parameter that is not an integer");
      }
    }
    if (!type.results.empty() && !isInteger(type.results[0]))
      return failed(CallStatus::Signature, fn + " answers a value that is not an integer");

    wi::Thread thread(*store_);
    wi::Trap::Ptr trap;
    interpPushValues(thread, type.params, params);
    wi::RunResult run = interpPushCall(thread, *func, &trap);
    while (run == wi::RunResult::Ok) {
      run = thread.Run(kSliceInstructions, &trap);
      if (run == wi::RunResult::Ok && stop()) return failed(CallStatus::Stopped, "interrupted");
    }
    if (run == wi::RunResult::Trap) return failed(CallStatus::Trap, trap.empty() ? "unknown" : trap->message());
    if (run == wi::RunResult::Exception) return failed(CallStatus::Trap, "uncaught exception");
    wi::Values results;
    interpPopValues(thread, type.results, &results);
    CallOutcome o;
    if (!results.empty()) {
      o.has_result = true;
      o.result = type.results[0] == wabt::Type::I32 ? uint64_t{results[0].Get<uint32_t>()} : results[0].Get<uint64_t>();
    }
    return o;
  }

  uint8_t* MemoryData(size_t* size) override {
    if (memory_.empty()) {
      *size = 0;
      return nullptr;
    }
    *size = static_cast<size_t>(memory_->ByteSize());
    return memory_->UnsafeData();
  }

 private:
  std::optional<size_t> findFunc(std::string_view name) const {
    const auto& exports = module_->export_types();
    for (size_t i = 0; i < exports.size(); ++i) {
      if (exports[i].name == name && exports[i].type->kind == wi::ExternKind::Func) return i;
    }
    return std::nullopt;
  }

  // Declared first, destroyed last: the references below are roots in it.
  std::unique_ptr<wi::Store> store_;
  wi::Module::Ptr module_;
  wi::Instance::Ptr instance_;
  wi::Memory::Ptr memory_;
};

class Module final : public WabtModule {
 public:
  explicit Module(wi::ModuleDesc desc) : desc_(std::move(desc)) {
    std::vector<wi::ExportType> types;
    for (const wi::ExportDesc& e : desc_.exports) types.push_back(e.type);
    exports_ = functionExports(types);
  }

  std::vector<ExportType> Exports() const override { return exports_; }

  std::unique_ptr<WabtInstance> Instantiate(uint32_t max_pages, const HostResolver& resolve, std::string* err,
                                            bool* trapped, bool* signature) const override {
    *trapped = false;
    *signature = false;
    wi::ModuleDesc desc = desc_;
    for (wi::MemoryDesc& m : desc.memories) {
      wabt::Limits& lim = m.type.limits;
      if (lim.initial > max_pages) {
        *err = "the module's memory starts at " + std::to_string(lim.initial) + " pages, above the ceiling of " +
               std::to_string(max_pages);
        return nullptr;
      }
      if (!lim.has_max || lim.max > max_pages) {
        lim.max = max_pages;
        lim.has_max = true;
      }
    }
    auto store = std::make_unique<wi::Store>();
    wi::RefVec imports;
    for (const wi::ImportDesc& imp : desc.imports) {
      const std::string where = imp.type.module + "." + imp.type.name;
      auto* ft = wabt::cast<wi::FuncType>(imp.type.type.get());
      HostFn fn = resolve ? resolve(imp.type.module, imp.type.name) : HostFn();
      bool ints = ft->results.size() <= 1;
      for (wabt::Type t : ft->params) ints = ints && isInteger(t);
      for (wabt::Type t : ft->results) ints = ints && isInteger(t);
      if (!fn || !ints) {
        *signature = true;
        *err = "the module imports " + where + ", which the host does not provide";
        return nullptr;
      }
      wi::FuncType type = *ft;
      wi::Store* st = store.get();
      auto host = wi::HostFunc::New(
          *store, type,
          [fn, type, st](wi::Thread&, const wi::Values& params, wi::Values& results, wi::Trap::Ptr* trap) {
            std::vector<uint64_t> args(params.size());
            for (size_t i = 0; i < params.size(); ++i)
              args[i] = type.params[i] == wabt::Type::I32 ? uint64_t{params[i].Get<uint32_t>()} : params[i].Get<uint64_t>();
            uint64_t r = 0;
            std::string msg;
            if (!fn(args.data(), args.size(), &r, &msg)) {
              *trap = wi::Trap::New(*st, msg);
              return wabt::Result::Error;
            }
            if (!type.results.empty()) {
              results.resize(1);
              results[0] = type.results[0] == wabt::Type::I32 ? wi::Value::Make(static_cast<uint32_t>(r))
                                                               : wi::Value::Make(r);
            }
            return wabt::Result::Ok;
          });
      imports.push_back(host.ref());
    }
    wi::Module::Ptr module = wi::Module::New(*store, std::move(desc));
    wi::Trap::Ptr trap;
    wi::Instance::Ptr instance = wi::Instance::Instantiate(*store, module.ref(), imports, &trap);
    if (instance.empty()) {
      *trapped = true;
      *err = trap.empty() ? "instantiation failed" : trap->message();
      return nullptr;
    }
    return std::make_unique<Instance>(std::move(store), std::move(module), std::move(instance));
  }

 private:
  wi::ModuleDesc desc_;
  std::vector<ExportType> exports_;
};

}  // namespace

std::shared_ptr<const WabtModule> Decode(std::string_view bytes, std::string* err, bool* signature) {
  *signature = false;
  wabt::Features features;
  wabt::ReadBinaryOptions options(features, nullptr, /*read_debug_names=*/false, /*stop_on_first_error=*/true,
                                  /*fail_on_custom_section_error=*/false);
  wabt::Errors errors;
  wi::ModuleDesc desc;
  if (wabt::Failed(wi::ReadBinaryInterp("module", bytes.data(), bytes.size(), options, &errors, &desc))) {
    std::string msg;
    for (const auto& e : errors) {
      if (!msg.empty()) msg += "; ";
      msg += e.message;
    }
    *err = "invalid module: " + (msg.empty() ? std::string("unreadable") : msg);
    return nullptr;
  }
  for (const wi::ImportDesc& imp : desc.imports) {
    if (imp.type.type->kind != wi::ExternKind::Func) {
      *signature = true;
      *err = "the module imports " + imp.type.module + "." + imp.type.name + ", which the host does not provide";
      return nullptr;
    }
  }
  if (!desc.starts.empty()) {
    *signature = true;
    *err = "the module has a start function, which the host does not run";
    return nullptr;
  }
  return std::make_shared<Module>(std::move(desc));
}

}  // namespace tavmo::wasm::glue
