// The line protocol between the server and an office-engine child: the
// child configuration (one environment variable), the child's first line
// (Hello), the request and answer lines, and Error, the failure value both
// sides build.
//
// Every line is one JSON object and a line feed. Keys marked "left out when
// empty" are not written for zero values, and a reader takes a missing key
// as the zero value. The encoders write compact JSON by hand; strings that
// are not UTF-8 have their bad bytes written as U+FFFD. All functions are
// pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::officeengine {

// The environment variable that carries the child configuration.
inline constexpr std::string_view kConfigEnv = "TAVMO_OFFICE_ENGINE_CONFIG";

// What the runner hands a child at start.
struct ChildConfig {
  std::string Engine;         // path of the engine package (engine.zip)
  std::string EngineSHA256;   // hex SHA-256 the engine package must have
  std::string Package;        // path of the interface bundle (ui.zip)
  std::string PackageSHA256;  // hex SHA-256 the interface bundle must have
  std::string EditorDir;      // the editor's folder inside the bundle
  std::string Cache;          // cache folder shared by every child
  std::string Work;           // this child's own work folder
  int MaxMB = 0;              // memory budget in MiB
  bool Prepare = false;       // open and warm the engine, report, end
};

// The child's first line, written once.
struct Hello {
  bool Ready = false;
  bool Prepared = false;
  std::string Error;
  int64_t CompileMs = 0;
};

// One job for a serving child.
struct Request {
  int64_t ID = 0;
  std::string Op;  // "convert" or "thumbnail"
  std::string In;
  std::string From;
  std::string To;
  std::string Out;
  int64_t MaxBytes = 0;
  int Delimiter = 0;
  int CodePage = 0;
  int Size = 0;
  // Layout parameters as compact JSON text, passed on unchanged; empty
  // when absent.
  std::string Params;
};

// The child's reply to one request.
struct Answer {
  int64_t ID = 0;
  bool OK = false;
  int64_t Bytes = 0;
  int Pages = 0;
  int Code = 0;
  std::string What;
  std::string Error;
  bool Over = false;
  std::map<std::string, int64_t> Ms;
};

// A failure of the office engine. Its text is "office engine: <What>
// (<Code>)", followed by ": <cause>" when there is one; as a base::Error it
// wraps the cause, so sentinels of the cause are still seen.
struct Error {
  int Code = -1;  // negative
  std::string What;
  bool Over = false;
  std::optional<base::Error> Err;

  std::string Text() const;
  // The failure as an error value carrying this record (AsError).
  base::Error ToError() const;
};

// The Error that err is or wraps.
std::optional<Error> AsError(const base::Error& err);

// Shorthand for Error{code, what, false, cause}.ToError().
base::Error Failure(int code, std::string what, std::optional<base::Error> cause = std::nullopt);

// The memory budget in MiB: 0 or less gives 2048, else held to 512..4096.
int ClampMaxMB(int mb);

// One record as JSON text without the line feed.
std::string Encode(const ChildConfig& c);
std::string Encode(const Hello& h);
std::string Encode(const Request& r);
std::string Encode(const Answer& a);

// One record from JSON text. Unknown keys are ignored; a known key of the
// wrong type, text that is not one JSON object, or trailing bytes fail.
base::Result<ChildConfig> DecodeChildConfig(std::string_view text);
base::Result<Hello> DecodeHello(std::string_view text);
base::Result<Request> DecodeRequest(std::string_view text);
base::Result<Answer> DecodeAnswer(std::string_view text);

// The "id" of a line that is a JSON object with a whole-number id, else 0:
// the id an answer repeats when the rest of the request does not decode.
int64_t RequestIDOf(std::string_view text);

}  // namespace tavmo::officeengine
