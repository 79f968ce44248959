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
#include "wabt/cast.h"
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

char typeLetter(wabt::Type t) {
  if (t == wabt::Type::I32) return 'i';
  if (t == wabt::Type::I64) return 'I';
  if (t == wabt::Type::F32) return 'f';
  if (t == wabt::Type::F64) return 'F';
  return 'x';
}

std::string typeLetters(const wabt::TypeVector& types) {
  std::string out;
  for (wabt::Type t : types) out += typeLetter(t);
  return out;
}

ExportType exportOf(const std::string& name, const wi::FuncType& ft) {
  return ExportType{name, typeLetters(ft.params), typeLetters(ft.results)};
}

// Integer arguments as the function's parameters; false when one is not
// an integer or the count differs.
bool integerParams(const wi::FuncType& type, const uint64_t* args, size_t nargs, wi::Values* params) {
  if (type.params.size() != nargs) return false;
  for (size_t i = 0; i < nargs; ++i) {
    if (type.params[i] == wabt::Type::I32) {
      params->push_back(wi::Value::Make(static_cast<uint32_t>(args[i])));
    } else if (type.params[i] == wabt::Type::I64) {
      params->push_back(wi::Value::Make(static_cast<uint64_t>(args[i])));
    } else {
      return false;
    }
  }
  return true;
}

// The first result of a finished call, widened.
CallOutcome resultOf(const wi::FuncType& type, const wi::Values& results) {
  CallOutcome o;
  if (!results.empty()) {
    o.has_result = true;
    o.result = type.results[0] == wabt::Type::I32 ? uint64_t{results[0].Get<uint32_t>()} : results[0].Get<uint64_t>();
  }
  return o;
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

  std::vector<ExportType> Exports() const override {
    std::vector<ExportType> out;
    for (const auto& e : module_->export_types()) {
      if (e.type->kind != wi::ExternKind::Func) continue;
      out.push_back(exportOf(e.name, *wabt::cast<wi::FuncType>(e.type.get())));
    }
    return out;
  }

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
    if (!integerParams(type, args, nargs, &params))
      return failed(CallStatus::Signature, fn + " takes a parameter that is not an integer");
    if (!type.results.empty() && !isInteger(type.results[0]))
      return failed(CallStatus::Signature, fn + " answers a value that is not an integer");
    return run(*func, params, stop);
  }

  CallOutcome CallTable(uint32_t index, const std::string& params, const std::string& results, const uint64_t* args,
                        size_t nargs, const std::function<bool()>& stop) override {
    if (instance_->tables().empty()) return failed(CallStatus::Signature, "the module has no function table");
    auto table = store_->UnsafeGet<wi::Table>(instance_->tables()[0]);
    if (index >= table->elements().size()) return failed(CallStatus::Trap, "undefined table index");
    wi::Ref ref = table->elements()[index];
    if (ref == wi::Ref::Null) return failed(CallStatus::Trap, "uninitialized table element");
    auto func = store_->UnsafeGet<wi::Func>(ref);
    const wi::FuncType& type = func->type();
    if (typeLetters(type.params) != params || typeLetters(type.results) != results)
      return failed(CallStatus::Trap, "indirect call signature mismatch");
    wi::Values values;
    if (!integerParams(type, args, nargs, &values) || type.results.size() > 1 ||
        (!type.results.empty() && !isInteger(type.results[0])))
      return failed(CallStatus::Signature, "only functions of integers can be called through the table");
    if (auto* defined = wabt::dyn_cast<wi::DefinedFunc>(func.get())) return run(*defined, values, stop);
    // A host function in the table: called straight.
    wi::Values out;
    wi::Trap::Ptr trap;
    if (wabt::Failed(func->Call(*store_, values, out, &trap)))
      return failed(CallStatus::Trap, trap.empty() ? "unknown" : trap->message());
    return resultOf(type, out);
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
  // Runs a call in slices on a thread of its own (a host function calling
  // back in gets another one on the same store).
  CallOutcome run(const wi::DefinedFunc& func, const wi::Values& params, const std::function<bool()>& stop) {
    const wi::FuncType& type = func.type();
    wi::Thread thread(*store_);
    wi::Trap::Ptr trap;
    interpPushValues(thread, type.params, params);
    wi::RunResult run = interpPushCall(thread, func, &trap);
    while (run == wi::RunResult::Ok) {
      run = thread.Run(kSliceInstructions, &trap);
      if (run == wi::RunResult::Ok && stop()) return failed(CallStatus::Stopped, "interrupted");
    }
    if (run == wi::RunResult::Trap) return failed(CallStatus::Trap, trap.empty() ? "unknown" : trap->message());
    if (run == wi::RunResult::Exception) return failed(CallStatus::Trap, "uncaught exception");
    wi::Values results;
    interpPopValues(thread, type.results, &results);
    return resultOf(type, results);
  }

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
  explicit Module(wi::ModuleDesc desc) : desc_(std::move(desc)) {}

  std::vector<ExportType> Exports() const override {
    std::vector<ExportType> out;
    for (const wi::ExportDesc& e : desc_.exports) {
      if (e.type.type->kind != wi::ExternKind::Func) continue;
      out.push_back(exportOf(e.type.name, *wabt::cast<wi::FuncType>(e.type.type.get())));
    }
    return out;
  }

  std::vector<ImportType> Imports() const override {
    std::vector<ImportType> out;
    for (const wi::ImportDesc& imp : desc_.imports) {
      auto* ft = wabt::cast<wi::FuncType>(imp.type.type.get());
      out.push_back(ImportType{imp.type.module, imp.type.name, typeLetters(ft->params), typeLetters(ft->results)});
    }
    return out;
  }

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
