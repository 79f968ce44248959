// Module bytes to C through wabt's C writer (built as C++17, see
// wabt_c.h). The writer copies names into the C text as they stand, some of
// them into comments, so a module could end a comment with a name and put
// code of its own into what the server compiles. No name of the module
// reaches the writer: the name section is not read, every export is
// renamed x<i>, every import module i<k> and field f<j>, and the real
// names live only in the descriptor, written as escaped C strings.
#include "lib/wasm/wabt_c.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "wabt/apply-names.h"
#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/c-writer.h"
#include "wabt/cast.h"
#include "wabt/config.h"
#include "wabt/error.h"
#include "wabt/feature.h"
#include "wabt/generate-names.h"
#include "wabt/ir.h"
#include "wabt/stream.h"
#include "wabt/validator.h"

namespace tavmo::wasm::glue {

namespace {

const char kPrefix[] = "tv";

ValType valType(wabt::Type t) {
  if (t == wabt::Type::I32) return ValType::I32;
  if (t == wabt::Type::I64) return ValType::I64;
  if (t == wabt::Type::F32) return ValType::F32;
  if (t == wabt::Type::F64) return ValType::F64;
  return ValType::Other;
}

std::vector<ValType> valTypes(const wabt::TypeVector& types) {
  std::vector<ValType> out;
  for (wabt::Type t : types) out.push_back(valType(t));
  return out;
}

std::string joinErrors(const wabt::Errors& errors) {
  std::string msg;
  for (const auto& e : errors) {
    if (!msg.empty()) msg += "; ";
    msg += e.message;
  }
  return msg.empty() ? std::string("unreadable") : msg;
}

TranslateOutcome fail(TranslateStatus s, std::string msg) {
  TranslateOutcome o;
  o.status = s;
  o.message = std::move(msg);
  return o;
}

std::string text(const wabt::OutputBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data.data()), b.data.size());
}

}  // namespace

const char* WabtVersion() { return WABT_VERSION_STRING; }

TranslateOutcome TranslateToC(std::string_view bytes, CModule* out) {
  wabt::Features features;
  // The C writer's vector code needs a library the server does not carry.
  features.disable_simd();
  wabt::ReadBinaryOptions options(features, nullptr, /*read_debug_names=*/false, /*stop_on_first_error=*/true,
                                  /*fail_on_custom_section_error=*/false);
  wabt::Errors errors;
  wabt::Module module;
  if (wabt::Failed(wabt::ReadBinaryIr("module", bytes.data(), bytes.size(), options, &errors, &module))) {
    std::string msg = joinErrors(errors);
    // A valid module that uses vector instructions fails to read without
    // the feature; tell it apart from bytes that are no module at all.
    wabt::Features all;
    wabt::ReadBinaryOptions again(all, nullptr, false, true, false);
    wabt::Errors errors2;
    wabt::Module probe;
    if (wabt::Succeeded(wabt::ReadBinaryIr("module", bytes.data(), bytes.size(), again, &errors2, &probe)))
      return fail(TranslateStatus::Unsupported, "the module uses vector instructions (" + msg + ")");
    return fail(TranslateStatus::Invalid, "invalid module: " + msg);
  }
  wabt::ValidateOptions vopt(features);
  if (wabt::Failed(wabt::ValidateModule(&module, &errors, vopt)))
    return fail(TranslateStatus::Invalid, "invalid module: " + joinErrors(errors));

  for (const wabt::Import* imp : module.imports) {
    if (imp->kind() != wabt::ExternalKind::Func)
      return fail(TranslateStatus::Signature, "the module imports " + imp->module_name + "." + imp->field_name +
                                                    ", which the host does not provide");
  }
  if (!module.starts.empty())
    return fail(TranslateStatus::Signature, "the module has a start function, which the host does not run");

  CModule m;
  m.prefix = kPrefix;
  std::map<std::string, std::string> moduleNames;
  size_t j = 0;
  for (wabt::Import* imp : module.imports) {
    auto* fi = static_cast<wabt::FuncImport*>(imp);
    CFunc f;
    f.module = imp->module_name;
    f.name = imp->field_name;
    auto it = moduleNames.find(f.module);
    if (it == moduleNames.end()) it = moduleNames.emplace(f.module, "i" + std::to_string(moduleNames.size())).first;
    imp->module_name = it->second;
    imp->field_name = "f" + std::to_string(j++);
    f.cname = "Z_" + imp->module_name + "Z_" + imp->field_name;
    f.params = valTypes(fi->func.decl.sig.param_types);
    f.results = valTypes(fi->func.decl.sig.result_types);
    m.imports.push_back(std::move(f));
  }
  size_t i = 0;
  for (wabt::Export* exp : module.exports) {
    std::string placeholder = "x" + std::to_string(i++);
    std::string cname = "Z_" + m.prefix + "Z_" + placeholder;
    if (exp->kind == wabt::ExternalKind::Func) {
      const wabt::Func* fn = module.GetFunc(exp->var);
      if (fn == nullptr) return fail(TranslateStatus::Invalid, "invalid module: an export names no function");
      CFunc f;
      f.name = exp->name;
      f.cname = cname;
      f.params = valTypes(fn->decl.sig.param_types);
      f.results = valTypes(fn->decl.sig.result_types);
      m.exports.push_back(std::move(f));
    } else if (exp->kind == wabt::ExternalKind::Memory && m.memory_cname.empty()) {
      m.memory_cname = cname;
    }
    exp->name = placeholder;
  }

  for (const wabt::TypeEntry* t : module.types) {
    CFunc f;
    if (auto* ft = wabt::dyn_cast<wabt::FuncType>(t)) {
      f.params = valTypes(ft->sig.param_types);
      f.results = valTypes(ft->sig.result_types);
    } else {
      f.params = {ValType::Other};
    }
    m.types.push_back(std::move(f));
  }

  if (wabt::Failed(wabt::GenerateNames(&module)))
    return fail(TranslateStatus::Unsupported, "the module's functions could not be named");
  (void)wabt::ApplyNames(&module);

  wabt::MemoryStream c_stream, h_stream;
  wabt::WriteCOptions wopt;
  wopt.module_name = m.prefix;
  if (wabt::Failed(wabt::WriteC(&c_stream, &h_stream, "module.h", &module, wopt)))
    return fail(TranslateStatus::Unsupported, "the module could not be written as C");
  m.c = text(c_stream.output_buffer());
  m.h = text(h_stream.output_buffer());
  if (!module.tables.empty()) {
    // The first table's name as GenerateNames gave it ($T0, or $x<i> from
    // its placeholder export name), which the writer turns into the
    // instance's field w2c_<name>.
    const std::string& name = module.tables[0]->name;
    std::string field = "w2c_" + (!name.empty() && name[0] == '$' ? name.substr(1) : name);
    if (m.h.find("wasm_rt_funcref_table_t " + field + ";") != std::string::npos) m.table_field = field;
  }
  *out = std::move(m);
  return {};
}

}  // namespace tavmo::wasm::glue
