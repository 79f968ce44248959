// The template engine as a sandboxed guest (a WASI reactor built for
// wasm32 with clang, without exceptions): the host writes a render request
// (JSON) where tv_in says, tv_render renders it with the same engine the
// server runs in process, and tv_out_len/tv_out_ptr give the output. The
// filters that need the server (t, t_html, bytes) ask the host through its
// one import, tavmo.host_call.
//
// The engine cannot unwind here, so a template error ends the call with a
// trap; before it, the guest fills the failure record that sits just in
// front of the request (see kFailMagic) with the error's text, which the
// host reads from the trapped instance's memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/tmpl/tmpl.h"

extern "C" {
__attribute__((import_module("tavmo"), import_name("host_call"))) uint32_t tavmo_host_call(uint32_t req,
                                                                                          uint32_t req_len,
                                                                                          uint32_t ans,
                                                                                          uint32_t ans_cap);
}

namespace {

using nlohmann::json;
using tavmo::tmpl::Value;

// "tvfl": the record holds a template error.
constexpr uint32_t kFailMagic = 0x6c667674;
struct FailRecord {
  uint32_t magic;
  uint32_t status;
  uint32_t ptr;
  uint32_t len;
};

char* request = nullptr;
FailRecord* record = nullptr;
std::string* output = nullptr;

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

class GuestHost final : public tavmo::tmpl::Host {
 public:
  std::optional<std::string> Call(const std::string& op, const std::vector<Value>& args, std::string* err) override {
    json req = json::object();
    req["fn"] = op;
    req["args"] = json::array();
    for (const auto& a : args) req["args"].push_back(a.ToJSON());
    std::string r = req.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string ans(4096, '\0');
    uint32_t n = tavmo_host_call(addr(r.data()), static_cast<uint32_t>(r.size()), addr(ans.data()),
                                 static_cast<uint32_t>(ans.size()));
    if (n > ans.size()) {
      // Too long for the first buffer: asked again with room for all of it.
      ans.assign(n, '\0');
      n = tavmo_host_call(addr(r.data()), static_cast<uint32_t>(r.size()), addr(ans.data()),
                          static_cast<uint32_t>(ans.size()));
      if (n > ans.size()) {
        *err = "the server's answer changed its length";
        return std::nullopt;
      }
    }
    ans.resize(n);
    json a = json::parse(ans, nullptr, false);
    if (a.is_discarded() || !a.is_object()) {
      *err = "the server's answer is not JSON";
      return std::nullopt;
    }
    if (auto ok = a.find("ok"); ok != a.end() && ok->is_string()) return ok->get<std::string>();
    if (auto e = a.find("err"); e != a.end() && e->is_string()) {
      *err = e->get<std::string>();
    } else {
      *err = "the server gave no answer";
    }
    return std::nullopt;
  }
};

[[noreturn]] void onFailure(const tavmo::tmpl::Error& e) {
  *output = e.message;
  record->ptr = addr(output->data());
  record->len = static_cast<uint32_t>(output->size());
  record->status = 1;
  record->magic = kFailMagic;
  __builtin_trap();
}

// A member of the request: its text, or "" when it is absent or no text.
std::string stringAt(const tavmo::tmpl::Object& req, const char* key) {
  auto it = req.find(key);
  return it != req.end() && it->second.IsStr() ? it->second.AsStr() : std::string();
}

uint32_t fail(std::string msg) {
  *output = std::move(msg);
  return 1;
}

}  // namespace

extern "C" {

__attribute__((export_name("tv_in"))) uint32_t tv_in(uint32_t n) {
  auto* p = static_cast<char*>(std::malloc(sizeof(FailRecord) + size_t{n} + 1));
  if (p == nullptr) return 0;
  record = reinterpret_cast<FailRecord*>(p);
  std::memset(record, 0, sizeof(FailRecord));
  request = p + sizeof(FailRecord);
  return addr(request);
}

__attribute__((export_name("tv_render"))) uint32_t tv_render(uint32_t n) {
  output = new std::string();
  if (request == nullptr) return fail("the render request was not written");
  // The request stays where it is: the failure record in front of it is
  // where the host looks after a trap. It is read straight into values,
  // without a document in between.
  std::optional<Value> parsed = Value::ParseJSON(std::string_view(request, n));
  if (!parsed || parsed->kind() != Value::Kind::Object) return fail("the render request is not JSON");
  tavmo::tmpl::Object& req = parsed->MutableObject();
  tavmo::tmpl::SetFailureHandler(onFailure);

  GuestHost host;
  std::map<std::string, std::string, std::less<>> partials;
  if (auto p = req.find("partials"); p != req.end() && p->second.kind() == Value::Kind::Object) {
    for (const auto& [k, v] : p->second.AsObject()) {
      if (v.IsStr()) partials[k] = v.AsStr();
    }
  }
  tavmo::tmpl::Options o;
  o.mode = stringAt(req, "mode") == "text" ? tavmo::tmpl::Mode::Text : tavmo::tmpl::Mode::HTML;
  o.host = &host;
  o.partials = &partials;
  if (auto st = req.find("strict"); st != req.end() && st->second.kind() == Value::Kind::Bool)
    o.strict = st->second.AsBool();
  // The sandbox bounds a render by its deadline and memory ceiling: loops
  // and built texts run until one of them ends it, and output past max_out
  // is dropped until the render fails at its end.
  if (auto m = req.find("max_out"); m != req.end() && m->second.kind() == Value::Kind::Int && m->second.AsInt() >= 0)
    o.limits.output_bytes = static_cast<size_t>(m->second.AsInt());
  o.limits.cut_output = true;
  o.limits.iterations = std::numeric_limits<int64_t>::max();
  o.limits.string_bytes = std::numeric_limits<size_t>::max();

  Value data;
  if (auto d = req.find("data"); d != req.end()) data = std::move(d->second);
  if (data.kind() != Value::Kind::Object) data = Value(tavmo::tmpl::Object{});
  std::vector<std::string> safe;
  if (auto sp = req.find("safe"); sp != req.end() && sp->second.kind() == Value::Kind::Array) {
    for (const auto& x : sp->second.AsArray()) {
      if (x.IsStr()) safe.push_back(x.AsStr());
    }
  }
  tavmo::tmpl::MarkSafe(data, safe);

  const std::string name = stringAt(req, "name"), src = stringAt(req, "src");
  const std::string layout = stringAt(req, "layout"), layout_name = stringAt(req, "layout_name");
  std::string body;
  if (auto err = tavmo::tmpl::RenderTo(&body, o, name, src, data)) return fail(err->message);
  if (layout.empty()) {
    *output = std::move(body);
    return 0;
  }
  data.MutableObject()["content"] = tavmo::tmpl::Safe(std::move(body));
  if (auto err = tavmo::tmpl::RenderTo(output, o, layout_name, layout, data)) return fail(err->message);
  return 0;
}

__attribute__((export_name("tv_out_len"))) uint32_t tv_out_len() {
  return output == nullptr ? 0 : static_cast<uint32_t>(output->size());
}

__attribute__((export_name("tv_out_ptr"))) uint32_t tv_out_ptr() { return output == nullptr ? 0 : addr(output->data()); }

}  // extern "C"
