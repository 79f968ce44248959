#include "content/officeengine/protocol.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "lib/json/fields.h"
#include "lib/json/json.h"
#include "lib/json/text.h"

namespace tavmo::officeengine {

// Decoding tables. Encoding is written out below key by key, so that what a
// line holds reads in one place; the tables only read.
inline constexpr auto kChildConfigFields = json::Fields(
    json::F("engine", &ChildConfig::Engine), json::F("engine_sha256", &ChildConfig::EngineSHA256),
    json::F("package", &ChildConfig::Package), json::F("package_sha256", &ChildConfig::PackageSHA256),
    json::F("editor_dir", &ChildConfig::EditorDir), json::F("cache", &ChildConfig::Cache),
    json::F("work", &ChildConfig::Work), json::F("max_mb", &ChildConfig::MaxMB),
    json::F("prepare", &ChildConfig::Prepare));
inline constexpr auto kHelloFields =
    json::Fields(json::F("ready", &Hello::Ready), json::F("prepared", &Hello::Prepared),
                 json::F("error", &Hello::Error), json::F("compile_ms", &Hello::CompileMs));
inline constexpr auto kRequestFields = json::Fields(
    json::F("id", &Request::ID), json::F("op", &Request::Op), json::F("in", &Request::In),
    json::F("from", &Request::From), json::F("to", &Request::To), json::F("out", &Request::Out),
    json::F("max_bytes", &Request::MaxBytes), json::F("delimiter", &Request::Delimiter),
    json::F("code_page", &Request::CodePage), json::F("size", &Request::Size));
inline constexpr auto kAnswerFields = json::Fields(
    json::F("id", &Answer::ID), json::F("ok", &Answer::OK), json::F("bytes", &Answer::Bytes),
    json::F("pages", &Answer::Pages), json::F("code", &Answer::Code), json::F("what", &Answer::What),
    json::F("error", &Answer::Error), json::F("over", &Answer::Over), json::F("ms", &Answer::Ms));

namespace {

// s with every byte that does not start a valid UTF-8 sequence replaced by
// U+FFFD, so a cause text holding a raw file name still makes a line.
std::string lineText(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s, i);
    if (r.rune == base::kReplacementRune && r.width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

// Appends the key and value; empty texts are left out when omit is set.
void putText(std::string& out, std::string_view key, std::string_view v, bool omit) {
  if (omit && v.empty()) return;
  json::AppendKey(out, key);
  json::AppendString(out, lineText(v));
}

template <class N>
void putNumber(std::string& out, std::string_view key, N v, bool omit) {
  if (omit && v == 0) return;
  json::AppendKey(out, key);
  json::AppendValue(out, v);
}

void putBool(std::string& out, std::string_view key, bool v, bool omit) {
  if (omit && !v) return;
  json::AppendKey(out, key);
  json::AppendValue(out, v);
}

template <class T, class Table>
base::Result<T> decodeWith(std::string_view text, const Table& table, std::string_view what) {
  json::OrderedJson j = TRY(json::ParseOrdered(text));
  if (!j.is_object()) return base::Fail(base::Errorf("json: {} must be an object, not {}", what, j.type_name()));
  T v;
  try {
    json::FromJSON(j, v, table);
  } catch (const json::DecodeError& e) {
    return base::Fail(base::Errorf("json: {}", e.what()));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("json: {}", json::StripPrefix(e.what())));
  }
  if constexpr (std::is_same_v<T, Request>) {
    auto it = j.find("params");
    if (it != j.end() && !it->is_null()) v.Params = json::Dump(*it);
  }
  return v;
}

}  // namespace

std::string Error::Text() const {
  std::string s = "office engine: " + What + " (" + std::to_string(Code) + ")";
  if (Err) s += ": " + Err->message();
  return s;
}

base::Error Error::ToError() const {
  std::string head = "office engine: " + What + " (" + std::to_string(Code) + ")";
  if (Err) return base::Wrap(*Err, head).WithPayload(*this);
  return base::Error(head).WithPayload(*this);
}

std::optional<Error> AsError(const base::Error& err) {
  if (const Error* e = base::As<Error>(err)) return *e;
  return std::nullopt;
}

base::Error Failure(int code, std::string what, std::optional<base::Error> cause) {
  return Error{code, std::move(what), false, std::move(cause)}.ToError();
}

int ClampMaxMB(int mb) {
  if (mb <= 0) return 2048;
  return std::clamp(mb, 512, 4096);
}

std::string Encode(const ChildConfig& c) {
  std::string out = "{";
  putText(out, "engine", c.Engine, false);
  putText(out, "engine_sha256", c.EngineSHA256, false);
  putText(out, "package", c.Package, false);
  putText(out, "package_sha256", c.PackageSHA256, false);
  putText(out, "editor_dir", c.EditorDir, false);
  putText(out, "cache", c.Cache, false);
  putText(out, "work", c.Work, false);
  putNumber(out, "max_mb", c.MaxMB, false);
  putBool(out, "prepare", c.Prepare, true);
  out += '}';
  return out;
}

std::string Encode(const Hello& h) {
  std::string out = "{";
  putBool(out, "ready", h.Ready, true);
  putBool(out, "prepared", h.Prepared, true);
  putText(out, "error", h.Error, true);
  putNumber(out, "compile_ms", h.CompileMs, true);
  out += '}';
  return out;
}

std::string Encode(const Request& r) {
  std::string out = "{";
  putNumber(out, "id", r.ID, false);
  putText(out, "op", r.Op, false);
  putText(out, "in", r.In, false);
  putText(out, "from", r.From, false);
  putText(out, "to", r.To, true);
  putText(out, "out", r.Out, false);
  putNumber(out, "max_bytes", r.MaxBytes, true);
  putNumber(out, "delimiter", r.Delimiter, true);
  putNumber(out, "code_page", r.CodePage, true);
  putNumber(out, "size", r.Size, true);
  if (!r.Params.empty()) {
    // Params is written as the JSON it holds; text that is not JSON would
    // break the line, so it goes through the parser once.
    auto p = json::ParseOrdered(r.Params);
    json::AppendKey(out, "params");
    out += p ? json::Dump(*p) : std::string("null");
  }
  out += '}';
  return out;
}

std::string Encode(const Answer& a) {
  std::string out = "{";
  putNumber(out, "id", a.ID, false);
  putBool(out, "ok", a.OK, false);
  putNumber(out, "bytes", a.Bytes, true);
  putNumber(out, "pages", a.Pages, true);
  putNumber(out, "code", a.Code, true);
  putText(out, "what", a.What, true);
  putText(out, "error", a.Error, true);
  putBool(out, "over", a.Over, true);
  if (!a.Ms.empty()) {
    json::AppendKey(out, "ms");
    out += '{';
    for (const auto& [k, v] : a.Ms) putNumber(out, lineText(k), v, false);
    out += '}';
  }
  out += '}';
  return out;
}

base::Result<ChildConfig> DecodeChildConfig(std::string_view text) {
  return decodeWith<ChildConfig>(text, kChildConfigFields, "the configuration");
}
base::Result<Hello> DecodeHello(std::string_view text) { return decodeWith<Hello>(text, kHelloFields, "a hello"); }
base::Result<Request> DecodeRequest(std::string_view text) {
  return decodeWith<Request>(text, kRequestFields, "a request");
}
base::Result<Answer> DecodeAnswer(std::string_view text) {
  return decodeWith<Answer>(text, kAnswerFields, "an answer");
}

int64_t RequestIDOf(std::string_view text) {
  auto j = json::ParseOrdered(text);
  if (!j || !j->is_object()) return 0;
  auto it = j->find("id");
  if (it == j->end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return std::in_range<int64_t>(u) ? static_cast<int64_t>(u) : 0;
  }
  return 0;
}

}  // namespace tavmo::officeengine
