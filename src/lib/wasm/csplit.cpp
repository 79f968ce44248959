#include "lib/wasm/csplit.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "lib/wasm/wabt_c.h"

namespace tavmo::wasm::csplit {

namespace {

using std::string_view;

base::Error changedShape(string_view what) {
  return base::Errorf("wasm: the translator's output changed shape ({}); cannot fit it to the runtime", what);
}

std::vector<string_view> splitLines(string_view text) {
  std::vector<string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == string_view::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The identifier that ends just before position end.
string_view identBefore(string_view s, size_t end) {
  size_t b = end;
  while (b > 0 && isIdentChar(s[b - 1])) --b;
  return s.substr(b, end - b);
}

// The function a line declares or begins ("static T w2c_f(...);" or
// "static T w2c_f(...) {"), when it is one of the translated functions.
std::optional<string_view> translatedFunction(string_view line, string_view tail) {
  if (!line.starts_with("static ") || !line.ends_with(tail)) return std::nullopt;
  size_t paren = line.find('(');
  if (paren == string_view::npos) return std::nullopt;
  string_view name = identBefore(line, paren);
  if (!name.starts_with("w2c_")) return std::nullopt;
  return name;
}

// A file-scope variable definition ("static const u8 x[] = {",
// "static u32 func_types[4];"): its type and name.
std::optional<std::pair<string_view, string_view>> staticVariable(string_view line) {
  if (!line.starts_with("static ")) return std::nullopt;
  size_t eq = line.find(" =");
  size_t paren = line.find('(');
  if (paren != string_view::npos && (eq == string_view::npos || paren < eq)) return std::nullopt;
  size_t end = line.find_first_of("[=;");
  if (end == string_view::npos) return std::nullopt;
  while (end > 0 && line[end - 1] == ' ') --end;
  string_view name = identBefore(line, end);
  if (name.empty()) return std::nullopt;
  string_view type = line.substr(7, end - name.size() - 7);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return std::make_pair(type, name);
}

// The body with an interruption poll at its entry and before every branch
// back to a loop head (wasm2c names loop labels w2c_L<n>, blocks w2c_B<n>;
// the name section is never read, so no other label names occur).
void appendPolled(std::string& out, string_view body, size_t* polls) {
  static constexpr string_view kPrologue = "  FUNC_PROLOGUE;\n";
  static constexpr string_view kGoto = "goto w2c_L";
  size_t pos = 0;
  while (pos < body.size()) {
    size_t p = body.find(kPrologue, pos);
    size_t g = body.find(kGoto, pos);
    size_t next = std::min(p, g);
    if (next == string_view::npos) {
      out.append(body.substr(pos));
      break;
    }
    out.append(body.substr(pos, next - pos));
    if (next == p) {
      out.append("  FUNC_PROLOGUE; WASM_RT_POLL();\n");
      ++*polls;
      pos = p + kPrologue.size();
      continue;
    }
    size_t d = g + kGoto.size();
    size_t e = d;
    while (e < body.size() && body[e] >= '0' && body[e] <= '9') ++e;
    if (e == d || e >= body.size() || body[e] != ';') {
      out.append(kGoto);
      pos = d;
      continue;
    }
    out.append("{ WASM_RT_POLL(); ");
    out.append(body.substr(g, e + 1 - g));
    out.append(" }");
    pos = e + 1;
  }
}

// A C string literal of any bytes: every byte that is not a letter or a
// digit as a three-digit octal escape.
std::string cString(string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  return out + "\"";
}

struct Prototype {
  std::string ret;
  std::vector<std::string> params;
};

// The declaration of cname in the writer's header ("u32 Z_i0Z_f0(struct
// Z_i0_instance_t*, u32);").
std::optional<Prototype> findPrototype(const std::vector<string_view>& header, const std::string& cname) {
  std::string needle = " " + cname + "(";
  for (string_view line : header) {
    size_t at = line.find(needle);
    if (at == string_view::npos || !line.ends_with(");")) continue;
    Prototype p;
    p.ret = std::string(line.substr(0, at));
    string_view inside = line.substr(at + needle.size(), line.size() - 2 - at - needle.size());
    size_t pos = 0;
    while (pos <= inside.size() && !inside.empty()) {
      size_t comma = inside.find(", ", pos);
      if (comma == string_view::npos) comma = inside.size();
      std::string param(inside.substr(pos, comma - pos));
      // An export's definition names its instance parameter.
      if (param.ends_with(" instance")) param.resize(param.size() - 9);
      p.params.push_back(param);
      if (comma >= inside.size()) break;
      pos = comma + 2;
    }
    return p;
  }
  return std::nullopt;
}

bool isInteger(glue::ValType t) { return t == glue::ValType::I32 || t == glue::ValType::I64; }

bool integerOnly(const glue::CFunc& f) {
  if (f.results.size() > 1) return false;
  return std::all_of(f.params.begin(), f.params.end(), isInteger) &&
         std::all_of(f.results.begin(), f.results.end(), isInteger);
}

// The descriptor's type text of a function ("iI:i", builtin.h).
std::string typeLetters(const glue::CFunc& f) {
  auto letter = [](glue::ValType t) {
    switch (t) {
      case glue::ValType::I32: return 'i';
      case glue::ValType::I64: return 'I';
      case glue::ValType::F32: return 'f';
      case glue::ValType::F64: return 'F';
      case glue::ValType::Other: break;
    }
    return 'x';
  };
  std::string out;
  for (glue::ValType t : f.params) out += letter(t);
  out += ':';
  for (glue::ValType t : f.results) out += letter(t);
  return out;
}

base::Result<std::string> adapter(const glue::CModule& m, const std::string& key) {
  std::vector<string_view> header = splitLines(m.h);
  const std::string inst = "Z_" + m.prefix + "_instance_t";
  std::string out = "/* The descriptor of the translated module (lib/wasm/builtin.h). */\n#include \"builtin.h\"\n";
  out += "#define TV_EXPORT __attribute__((visibility(\"default\")))\n";

  // Imported functions hand their calls to the host.
  for (size_t i = 0; i < m.imports.size(); ++i) {
    const glue::CFunc& f = m.imports[i];
    auto p = findPrototype(header, f.cname);
    if (!p || p->params.empty()) return base::Fail(changedShape("import " + f.cname));
    out += fmt::format("static const char tv_imod_{}[] = {};\nstatic const char tv_iname_{}[] = {};\n", i,
                       cString(f.module), i, cString(f.name));
    std::string decl = p->params[0] + " env";
    for (size_t a = 1; a < p->params.size(); ++a) decl += fmt::format(", {} a{}", p->params[a], a);
    out += fmt::format("{} {}({}) {{\n", p->ret, f.cname, decl);
    if (!integerOnly(f)) {
      out += "  (void)env;\n  wasm_rt_trap(WASM_RT_TRAP_HOST);\n}\n";
      continue;
    }
    std::string vals = "0";
    for (size_t a = 1; a < p->params.size(); ++a) vals += fmt::format(", (uint64_t)a{}", a);
    out += fmt::format("  uint64_t args[] = {{{}}};\n  uint64_t result = 0;\n", vals);
    out += fmt::format("  if (wasm_builtin_host_call((void*)env, tv_imod_{}, tv_iname_{}, args + 1, {}, &result))\n", i,
                       i, p->params.size() - 1);
    out += "    wasm_rt_trap(WASM_RT_TRAP_HOST);\n";
    out += p->ret == "void" ? "  (void)result;\n" : fmt::format("  return ({})result;\n", p->ret);
    out += "}\n";
  }

  // One call thunk per export the host can call.
  for (size_t i = 0; i < m.exports.size(); ++i) {
    const glue::CFunc& f = m.exports[i];
    auto p = findPrototype(header, f.cname);
    if (!p || p->params.empty()) return base::Fail(changedShape("export " + f.cname));
    if (!integerOnly(f)) continue;
    std::string args = "(" + inst + "*)instance";
    for (size_t a = 1; a < p->params.size(); ++a) args += fmt::format(", ({})args[{}]", p->params[a], a - 1);
    out += fmt::format("static int tv_call_{}(void* instance, const uint64_t* args, uint64_t* result) {{\n", i);
    out += "  (void)args;\n";
    if (p->ret == "void") {
      out += fmt::format("  {}({});\n  (void)result;\n  return 0;\n}}\n", f.cname, args);
    } else {
      out += fmt::format("  *result = (uint64_t){}({});\n  return 1;\n}}\n", f.cname, args);
    }
  }
  out += "static const wasm_builtin_export tv_exports[] = {\n";
  for (size_t i = 0; i < m.exports.size(); ++i) {
    const glue::CFunc& f = m.exports[i];
    if (integerOnly(f)) {
      out += fmt::format("  {{{}, {}, tv_call_{}, \"{}\"}},\n", cString(f.name), f.params.size(), i, typeLetters(f));
    } else {
      out += fmt::format("  {{{}, -1, 0, \"{}\"}},\n", cString(f.name), typeLetters(f));
    }
  }
  if (m.exports.empty()) out += "  {\"\", -1, 0, \":\"},\n";
  out += "};\nstatic const wasm_builtin_import tv_imports[] = {\n";
  for (size_t i = 0; i < m.imports.size(); ++i) {
    const glue::CFunc& f = m.imports[i];
    out += fmt::format("  {{tv_imod_{}, tv_iname_{}, {}, \"{}\"}},\n", i, i,
                       integerOnly(f) ? static_cast<int>(f.params.size()) : -1, typeLetters(f));
  }
  if (m.imports.empty()) out += "  {\"\", \"\", -1, 0},\n";
  out += "};\n";

  // Table calls from the host, one branch per integer type of the module;
  // the runtime registers equal types under one id.
  bool tableCalls = !m.table_field.empty() && !m.types.empty();
  if (tableCalls) {
    auto ctype = [](glue::ValType t) { return t == glue::ValType::I64 ? "u64" : "u32"; };
    out += fmt::format(
        "static int tv_call_table(void* instance, uint32_t index, const char* type, const uint64_t* args, "
        "uint64_t* result) {{\n"
        "  wasm_rt_funcref_table_t* t = &(({}*)instance)->{};\n"
        "  if (index >= t->size || t->data[index].func == NULL) wasm_rt_trap(WASM_RT_TRAP_CALL_INDIRECT);\n"
        "  const wasm_rt_funcref_t* f = &t->data[index];\n"
        "  (void)args;\n  (void)result;\n",
        inst, m.table_field);
    std::set<std::string> seen;
    for (size_t k = 0; k < m.types.size(); ++k) {
      const glue::CFunc& ty = m.types[k];
      if (!integerOnly(ty)) continue;
      std::string letters = typeLetters(ty);
      if (!seen.insert(letters).second) continue;
      std::string ptr = std::string(ty.results.empty() ? "void" : ctype(ty.results[0])) + " (*)(void*";
      std::string call = "f->module_instance";
      for (size_t a = 0; a < ty.params.size(); ++a) {
        ptr += std::string(", ") + ctype(ty.params[a]);
        call += fmt::format(", ({})args[{}]", ctype(ty.params[a]), a);
      }
      ptr += ")";
      out += fmt::format("  if (strcmp(type, \"{}\") == 0 && f->func_type == func_types[{}]) {{\n", letters, k);
      if (ty.results.empty()) {
        out += fmt::format("    (({})f->func)({});\n    return 0;\n  }}\n", ptr, call);
      } else {
        out += fmt::format("    *result = (uint64_t)(({})f->func)({});\n    return 1;\n  }}\n", ptr, call);
      }
    }
    out += "  wasm_rt_trap(WASM_RT_TRAP_CALL_INDIRECT);\n}\n";
  }

  // instantiate takes one environment per imported module; every import
  // reaches the host through the same one.
  auto inst_p = findPrototype(header, "Z_" + m.prefix + "_instantiate");
  if (!inst_p || inst_p->params.empty()) return base::Fail(changedShape("instantiate"));
  std::string env_args;
  for (size_t a = 1; a < inst_p->params.size(); ++a) env_args += fmt::format(", ({})env", inst_p->params[a]);
  out += fmt::format("static void tv_instantiate(void* instance, void* env) {{\n  (void)env;\n  Z_{}_instantiate(({}*)instance{});\n}}\n",
                     m.prefix, inst, env_args);
  out += fmt::format("static void tv_free(void* instance) {{ Z_{}_free(({}*)instance); }}\n", m.prefix, inst);
  if (!m.memory_cname.empty()) {
    if (!findPrototype(header, m.memory_cname)) return base::Fail(changedShape("memory export"));
    out += fmt::format("static void* tv_memory(void* instance) {{ return {}(({}*)instance); }}\n", m.memory_cname, inst);
  }
  out += fmt::format("TV_EXPORT const char {}[] = {};\n", kKeySymbol, cString(key));
  out += fmt::format("TV_EXPORT const wasm_builtin_module {} = {{\n", kModuleSymbol);
  out += fmt::format("  \"translated\", sizeof({}), Z_{}_init_module, tv_instantiate, tv_free,\n", inst, m.prefix);
  out += fmt::format("  {}, tv_exports, {}, tv_imports, {}, {},\n}};\n", m.memory_cname.empty() ? "0" : "tv_memory",
                     m.exports.size(), m.imports.size(), tableCalls ? "tv_call_table" : "0");
  return out;
}

}  // namespace

base::Result<Units> Split(const glue::CModule& m, size_t units, const std::string& key) {
  std::vector<string_view> lines = splitLines(m.c);
  size_t pe = 0;
  while (pe < lines.size() && lines[pe] != "static bool s_module_initialized = false;") ++pe;
  if (pe == lines.size()) return base::Fail(changedShape("no module flag"));
  for (size_t i = 0; i < pe; ++i) {
    if (staticVariable(lines[i])) return base::Fail(changedShape("a variable in the preamble"));
  }

  // The forward declarations name every translated function.
  std::set<string_view> declared;
  size_t first_body = lines.size();
  for (size_t i = pe; i < lines.size(); ++i) {
    if (auto name = translatedFunction(lines[i], ");")) {
      declared.insert(*name);
      continue;
    }
    if (auto name = translatedFunction(lines[i], ") {"); name && declared.count(*name)) {
      first_body = i;
      break;
    }
  }

  std::string shared;
  for (size_t i = 0; i < pe; ++i) {
    shared.append(lines[i]);
    shared += '\n';
  }
  shared += "\n/* Shared by the units of one module. */\n";
  std::string main = "#include \"shared.h\"\n";
  for (size_t i = pe; i < first_body; ++i) {
    string_view line = lines[i];
    if (translatedFunction(line, ");")) {
      shared.append(line.substr(7));
      shared += '\n';
      continue;
    }
    if (auto var = staticVariable(line); var && var->second != "s_module_initialized") {
      bool array = line.find('[') != string_view::npos && line.find('[') < line.find_first_of("=;");
      shared += fmt::format("extern {} {}{};\n", var->first, var->second, array ? "[]" : "");
      main.append(line.substr(7));
      main += '\n';
      continue;
    }
    main.append(line);
    main += '\n';
  }

  // The bodies, each from its first line to the closing brace at column 0.
  std::vector<string_view> bodies;
  size_t i = first_body;
  while (i < lines.size()) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    auto name = translatedFunction(lines[i], ") {");
    if (!name || !declared.count(*name)) break;
    size_t end = i + 1;
    while (end < lines.size() && lines[end] != "}") ++end;
    if (end == lines.size()) return base::Fail(changedShape("a function without its end"));
    const char* b = lines[i].data() + 7;  // without "static "
    const char* e = lines[end].data() + 1;
    bodies.emplace_back(b, static_cast<size_t>(e - b));
    i = end + 1;
  }
  if (bodies.size() != declared.size()) return base::Fail(changedShape("declarations and bodies differ"));
  for (; i < lines.size(); ++i) {
    main.append(lines[i]);
    main += '\n';
  }

  auto adapt = adapter(m, key);
  if (!adapt) return base::Fail(adapt.error());
  main += *adapt;

  Units out;
  out.files.emplace_back("module.h", m.h);
  out.files.emplace_back("shared.h", std::move(shared));
  out.files.emplace_back("main.c", std::move(main));
  out.sources.push_back("main.c");

  size_t n = std::max<size_t>(1, std::min(units, bodies.size()));
  size_t total = 0;
  for (string_view b : bodies) total += b.size();
  size_t polls = 0;
  size_t next = 0;
  for (size_t u = 0; u < n && next < bodies.size(); ++u) {
    // Contiguous runs of about total/n bytes each; the last takes the rest.
    size_t budget = (total + n - 1) / n;
    std::string text = "#include \"shared.h\"\n";
    size_t taken = 0;
    while (next < bodies.size() && (taken < budget || u + 1 == n)) {
      appendPolled(text, bodies[next], &polls);
      text += "\n\n";
      taken += bodies[next].size();
      ++next;
    }
    std::string name = fmt::format("unit{}.c", u);
    out.files.emplace_back(name, std::move(text));
    out.sources.push_back(name);
  }
  if (!bodies.empty() && polls == 0) return base::Fail(changedShape("no function prologue"));
  return out;
}

}  // namespace tavmo::wasm::csplit
