// The back end of modules translated to C at build time. Each call runs
// inside the runtime's guard (a trap returns there through the thread's
// own jump target); the context's end sets this thread's interruption
// flag, which the guest looks at on every function entry and loop back
// edge.
#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/wasm/builtin.h"
#include "lib/wasm/loaded.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasm {

namespace {

// Whether each module's init_module has run (once per process).
std::mutex builtinInitLock;
std::unordered_map<const wasm_builtin_module*, bool>& builtinInitDone() {
  static auto* done = new std::unordered_map<const wasm_builtin_module*, bool>();
  return *done;
}

// Raises a thread's interruption flag for as long as the call it guards
// runs; after Disarm the flag is never touched again, even by a callback
// already under way on the cancelling thread. Calls nest (a host function
// calling another instance on the same thread): the inner call's end
// leaves the flag raised when the outer call's context has ended
// meanwhile, so the outer guest still stops.
struct InterruptArm {
  std::mutex mu;
  int* flag = nullptr;
  std::atomic<bool> fired{false};
  std::shared_ptr<InterruptArm> outer;
  void Fire() {
    std::lock_guard lock(mu);
    fired = true;
    if (flag) __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
  }
  void Disarm() {
    std::lock_guard lock(mu);
    if (flag) {
      __atomic_store_n(flag, 0, __ATOMIC_SEQ_CST);
      if (outer && outer->fired) __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
    }
    flag = nullptr;
  }
};

// The innermost call under way on this thread.
thread_local std::shared_ptr<InterruptArm> currentArm;

struct BuiltinCallFrame {
  const wasm_builtin_export* exp;
  void* instance;
  const uint64_t* args;
  uint64_t result;
  int has_result;
};

void builtinCallThunk(void* p) {
  auto* f = static_cast<BuiltinCallFrame*>(p);
  f->has_result = f->exp->call(f->instance, f->args, &f->result);
}

struct BuiltinTableFrame {
  const wasm_builtin_module* mod;
  void* instance;
  uint32_t index;
  const char* type;
  const uint64_t* args;
  uint64_t result;
  int has_result;
};

void builtinTableThunk(void* p) {
  auto* f = static_cast<BuiltinTableFrame*>(p);
  f->has_result = f->mod->call_table(f->instance, f->index, f->type, f->args, &f->result);
}

struct BuiltinInstantiateFrame {
  const wasm_builtin_module* mod;
  void* instance;
  void* env;
};

void builtinInstantiateThunk(void* p) {
  auto* f = static_cast<BuiltinInstantiateFrame*>(p);
  f->mod->instantiate(f->instance, f->env);
}

}  // namespace

ExportedFunction ExportFromDescriptor(const wasm_builtin_export& e) {
  return ExportedFunction{e.name, TypeFromLetters(e.type ? e.type : ":")};
}

// What an instance's imported functions reach: the functions bound to its
// imports, the instance they are called from, and the host failure that
// trapped the guest last.
struct BuiltinHostEnv {
  struct Bound {
    const char* module;
    const char* name;
    HostFunction fn;
  };
  std::vector<Bound> bound;
  Instance* caller = nullptr;
  std::optional<base::Error> failure;
};

namespace {

// The exports of a descriptor by name.
using ExportIndex = std::unordered_map<std::string_view, const wasm_builtin_export*>;

class BuiltinInstance final : public Instance {
 public:
  BuiltinInstance(const wasm_builtin_module& mod, std::shared_ptr<const void> owner,
                  std::shared_ptr<const ExportIndex> index, void* storage, std::unique_ptr<BuiltinHostEnv> env)
      : mod_(mod), owner_(std::move(owner)), index_(std::move(index)), storage_(storage), env_(std::move(env)) {
    env_->caller = this;
  }
  ~BuiltinInstance() override {
    mod_.free_instance(storage_);
    std::free(storage_);
  }

  bool HasFunction(std::string_view name) const override { return find(name) != nullptr; }

  std::vector<ExportedFunction> Exports() const override {
    std::vector<ExportedFunction> out;
    for (size_t i = 0; i < mod_.nexports; ++i) out.push_back(ExportFromDescriptor(mod_.exports[i]));
    return out;
  }

  base::Result<std::optional<uint64_t>> Call(const base::Context& ctx, std::string_view name,
                                             std::span<const uint64_t> args) override {
    if (broken_) return base::Fail(base::Errorf("wasm: the instance was interrupted and cannot be called again"));
    const wasm_builtin_export* exp = find(name);
    if (exp == nullptr) return base::Fail(SignatureError(fmt::format("no exported function {}", name)));
    if (exp->nparams < 0)
      return base::Fail(SignatureError(fmt::format("{} takes or answers values that are not integers", name)));
    if (static_cast<size_t>(exp->nparams) != args.size())
      return base::Fail(
          SignatureError(fmt::format("{} takes {} arguments, not {}", name, exp->nparams, args.size())));
    BuiltinCallFrame frame{exp, storage_, args.data(), 0, 0};
    TRY(guarded(ctx, builtinCallThunk, &frame));
    if (!frame.has_result) return std::optional<uint64_t>{};
    return std::optional<uint64_t>{frame.result};
  }

  base::Result<std::optional<uint64_t>> CallTable(const base::Context& ctx, uint32_t index, const FunctionType& type,
                                                  std::span<const uint64_t> args) override {
    if (broken_) return base::Fail(base::Errorf("wasm: the instance was interrupted and cannot be called again"));
    if (mod_.call_table == nullptr) return base::Fail(SignatureError("the module has no function table"));
    if (!IntegerOnly(type))
      return base::Fail(SignatureError("only functions of integers can be called through the table"));
    if (type.Params.size() != args.size())
      return base::Fail(SignatureError(
          fmt::format("the table function takes {} arguments, not {}", type.Params.size(), args.size())));
    std::string letters = TypeLetters(type);
    BuiltinTableFrame frame{&mod_, storage_, index, letters.c_str(), args.data(), 0, 0};
    TRY(guarded(ctx, builtinTableThunk, &frame));
    if (!frame.has_result) return std::optional<uint64_t>{};
    return std::optional<uint64_t>{frame.result};
  }

  std::span<uint8_t> Memory() override {
    if (mod_.memory == nullptr) return {};
    void* mem = mod_.memory(storage_);
    if (mem == nullptr) return {};
    uint64_t size = 0;
    uint8_t* data = wasm_rt_memory_bytes(mem, &size);
    return {data, static_cast<size_t>(size)};
  }

 private:
  const wasm_builtin_export* find(std::string_view name) const {
    auto it = index_->find(name);
    return it == index_->end() ? nullptr : it->second;
  }

  // Runs fn(frame) inside the runtime's guard with the context's end
  // wired to this thread's interruption flag, and turns a trap into its
  // failure.
  base::Status guarded(const base::Context& ctx, void (*fn)(void*), void* frame) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    auto arm = std::make_shared<InterruptArm>();
    arm->flag = wasm_rt_interrupt_flag();
    arm->outer = currentArm;
    if (!arm->outer) __atomic_store_n(arm->flag, 0, __ATOMIC_SEQ_CST);
    currentArm = arm;
    base::CancelRegistration reg = ctx.OnCancel([arm] { arm->Fire(); });
    ++depth_;
    env_->failure.reset();
    int trap = wasm_rt_guarded_call(fn, frame);
    --depth_;
    reg.Unregister();
    arm->Disarm();
    currentArm = arm->outer;
    if (trap == 0) return base::Ok();

    if (trap == wasm_rt_interrupted_code()) {
      broken_ = true;
      base::Status err = ctx.Err();
      if (err) return base::Fail(TrapError("interrupted"));
      return base::Fail(err.error());
    }
    // A nested call's trap is the host function's to handle; the guest
    // frames it ended are gone, the instance's state stays.
    if (depth_ == 0) broken_ = true;
    if (trap == wasm_rt_host_failure_code() && env_->failure) {
      base::Error cause = std::move(*env_->failure);
      env_->failure.reset();
      // A nested call's trap raised again by a host function is
      // already a trap.
      if (base::Is(cause, kErrTrap)) return base::Fail(std::move(cause));
      return base::Fail(base::Wrap(cause, kErrTrap.message()).WithSentinel(kErrTrap));
    }
    return base::Fail(TrapError(wasm_rt_trap_text(trap)));
  }

  const wasm_builtin_module& mod_;
  // What holds mod_'s code, released after the instance is freed.
  std::shared_ptr<const void> owner_;
  std::shared_ptr<const ExportIndex> index_;
  void* storage_;
  std::unique_ptr<BuiltinHostEnv> env_;
  // Calls of this instance under way on this thread (nested ones count).
  int depth_ = 0;
  bool broken_ = false;
};

class BuiltinModule final : public Module {
 public:
  BuiltinModule(const wasm_builtin_module& mod, std::shared_ptr<const void> owner)
      : mod_(mod), owner_(std::move(owner)) {
    auto index = std::make_shared<ExportIndex>();
    for (size_t i = 0; i < mod_.nexports; ++i) index->emplace(mod_.exports[i].name, &mod_.exports[i]);
    index_ = std::move(index);
  }

  std::vector<ExportedFunction> Exports() const override {
    std::vector<ExportedFunction> out;
    for (size_t i = 0; i < mod_.nexports; ++i) out.push_back(ExportFromDescriptor(mod_.exports[i]));
    return out;
  }

  std::vector<ImportedFunction> Imports() const override {
    std::vector<ImportedFunction> out;
    for (size_t i = 0; i < mod_.nimports; ++i) {
      const wasm_builtin_import& imp = mod_.imports[i];
      ImportedFunction f{imp.module, imp.name, {}, imp.type != nullptr};
      if (imp.type) f.Type = TypeFromLetters(imp.type);
      out.push_back(std::move(f));
    }
    return out;
  }

  base::Result<std::unique_ptr<Instance>> Instantiate(const InstanceOptions& opt) const override {
    if (owner_) {
      std::call_once(init_, [this] { mod_.init_module(); });
    } else {
      std::lock_guard lock(builtinInitLock);
      bool& done = builtinInitDone()[&mod_];
      if (!done) {
        mod_.init_module();
        done = true;
      }
    }
    auto env = std::make_unique<BuiltinHostEnv>();
    for (size_t i = 0; i < mod_.nimports; ++i) {
      const wasm_builtin_import& imp = mod_.imports[i];
      HostFunction fn;
      if (imp.nparams >= 0 && opt.Imports) fn = opt.Imports(imp.module, imp.name);
      if (!fn)
        return base::Fail(SignatureError(
            fmt::format("the module imports {}.{}, which the host does not provide", imp.module, imp.name)));
      env->bound.push_back({imp.module, imp.name, std::move(fn)});
    }
    void* storage = std::calloc(1, mod_.instance_size ? mod_.instance_size : 1);
    if (storage == nullptr) return base::Fail(base::Errorf("wasm: no memory for an instance of {}", mod_.name));
    // The start function may call the host before the instance exists:
    // it sees an instance without memory.
    struct NoMemory final : Instance {
      bool HasFunction(std::string_view) const override { return false; }
      std::vector<ExportedFunction> Exports() const override { return {}; }
      base::Result<std::optional<uint64_t>> Call(const base::Context&, std::string_view,
                                                 std::span<const uint64_t>) override {
        return base::Fail(SignatureError("the instance is not made yet"));
      }
      std::span<uint8_t> Memory() override { return {}; }
    } early;
    env->caller = &early;
    wasm_rt_set_page_ceiling(std::min<uint32_t>(opt.MaxPages, 65536));
    wasm_rt_set_memory_reserve(opt.ReserveMemory ? 1 : 0);
    BuiltinInstantiateFrame frame{&mod_, storage, env.get()};
    int trap = wasm_rt_guarded_call(builtinInstantiateThunk, &frame);
    wasm_rt_set_memory_reserve(0);
    wasm_rt_set_page_ceiling(65536);
    if (trap != 0) {
      // What instantiate allocated before the trap is not tracked apart;
      // free_instance releases every memory and table it set, and a
      // zeroed one frees nothing.
      mod_.free_instance(storage);
      std::free(storage);
      return base::Fail(TrapError(fmt::format("instantiating {}: {}", mod_.name, wasm_rt_trap_text(trap))));
    }
    return std::unique_ptr<Instance>(new BuiltinInstance(mod_, owner_, index_, storage, std::move(env)));
  }

 private:
  const wasm_builtin_module& mod_;
  std::shared_ptr<const void> owner_;
  std::shared_ptr<const ExportIndex> index_;
  mutable std::once_flag init_;
};

}  // namespace

std::shared_ptr<const Module> Builtin(const wasm_builtin_module& m) { return std::make_shared<BuiltinModule>(m, nullptr); }

std::shared_ptr<const Module> BuiltinOwned(const wasm_builtin_module& m, std::shared_ptr<const void> owner) {
  return std::make_shared<BuiltinModule>(m, std::move(owner));
}

}  // namespace tavmo::wasm

// Runs on the guest's thread inside its guarded call and returns normally
// in every case (the generated caller traps on failure), so no C++ frame
// is ever jumped over.
extern "C" int wasm_builtin_host_call(void* env, const char* module, const char* name, const uint64_t* args,
                                      int nargs, uint64_t* result) {
  auto* e = static_cast<tavmo::wasm::BuiltinHostEnv*>(env);
  for (auto& b : e->bound) {
    if (b.module != module && std::strcmp(b.module, module) != 0) continue;
    if (b.name != name && std::strcmp(b.name, name) != 0) continue;
    auto r = b.fn(*e->caller, std::span<const uint64_t>(args, static_cast<size_t>(nargs)));
    if (!r) {
      e->failure = r.error();
      return 1;
    }
    *result = *r;
    return 0;
  }
  e->failure = tavmo::base::Error(std::string("no host function ") + module + "." + name);
  return 1;
}
