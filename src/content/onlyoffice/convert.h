// Conversions through the document server: this server posts a request
// naming where the document server downloads the input, polls until the
// conversion ends, and downloads the result from the document server's
// own address (never anywhere else, never behind a redirect). Every
// failure is a ConvertError (carried as the payload of a base::Error) with
// a class callers map to their own outcomes.
//
// A Converter holds no mutable state; several tasks may use one at once.
// Convert blocks its task while polling and returns as soon as its context
// ends; without a deadline of its own it ends after two minutes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace tavmo::http {
class Client;
}

namespace tavmo::onlyoffice {

// A result larger than the caller allows (tested with base::Is).
inline const base::Sentinel kErrResultTooLarge{"the result is larger than allowed"};

// The failure classes.
inline constexpr std::string_view kClassTransient = "transient";
inline constexpr std::string_view kClassCorrupt = "corrupt";
inline constexpr std::string_view kClassPassword = "password";
inline constexpr std::string_view kClassTooLarge = "too_large";
inline constexpr std::string_view kClassEncrypted = "encrypted";

// The longest a conversion runs when its caller set no deadline.
inline constexpr base::Duration kConvertDeadline = base::seconds(120);

struct Thumbnail {
  int Aspect = 0;
  bool First = false;
  int Width = 0, Height = 0;  // left out when 0
};

struct LayoutSize {
  std::string Width, Height;  // with a unit ("120mm")
};

struct LayoutMargin {
  std::string Left, Right, Top, Bottom;
};

struct SpreadsheetLayout {
  bool IgnorePrintArea = false;
  std::string Orientation;  // left out when empty
  int FitToWidth = 0, FitToHeight = 0;
  bool GridLines = false, Headings = false;
  std::optional<LayoutSize> PageSize;
  std::optional<LayoutMargin> Margins;
};
void to_json(nlohmann::json& j, const Thumbnail& t);
void to_json(nlohmann::json& j, const SpreadsheetLayout& l);

struct ConvertRequest {
  std::string FetchURL;  // a purpose, offer or probe link
  std::string FileType, OutputType;  // extensions without the dot
  std::string Title;
  std::string Key;  // the same on every poll of one conversion
  std::optional<Thumbnail> Thumb;
  std::optional<SpreadsheetLayout> Layout;
  int CodePage = 0;
  int Delimiter = 0;  // a delimiter code (delimiterCode)
};

// The request body without its token, keys in ascending order.
nlohmann::json payload(const ConvertRequest& r, bool async);

struct ConvertResult {
  std::string FileURL, FileType;
};

// Every failure of a conversion. Its text is "onlyoffice convert: " and
// What, then ": " and the cause's text when there is one.
struct ConvertError {
  int Code = 0;  // the document server's error code, 0 for none
  std::string Class;
  int HTTPStatus = 0;
  std::string What;
  std::optional<base::Error> Err;
  base::Error AsError() const;
};
// The ConvertError an error carries, or nullptr.
const ConvertError* AsConvertError(const base::Error& err);
// The class of a document-server error code.
std::string_view dsErrorClass(int code);

// The document server's reply to one post.
struct ConvertAnswer {
  int Error = 0;
  std::string FileURL, FileType;
  bool EndConvert = false;
  int Percent = 0;
};
struct Posted {
  ConvertAnswer Answer;
  int Status = 0;
  bool Parsed = false;
  std::optional<base::Error> Transport;
};

class Converter {
 public:
  std::string DocumentServerURL;  // where requests go
  std::string BrowserURL;         // the public address while an internal one is in force
  std::string Secret;             // empty: unsigned requests
  // None: a client of this package's own, with connect and total limits
  // and no redirects.
  std::shared_ptr<const http::Client> HTTP;
  base::Duration PollFirst{0}, PollMax{0};  // 0 or less: 200 ms and 1 s

  base::Result<ConvertResult> Convert(const base::Context& ctx, const ConvertRequest& req) const;
  // The result's bytes, downloaded only from the document server's
  // address; max_bytes 0 or less is 32 MiB.
  base::Result<std::string> FetchResult(const base::Context& ctx, const ConvertResult& res, int64_t max_bytes) const;
  // The same, streamed into out as it arrives (at most max_bytes + 1
  // bytes are written before a result over the limit fails); the size.
  base::Result<int64_t> FetchResultTo(const base::Context& ctx, const ConvertResult& res, int64_t max_bytes,
                                      base::Writer& out) const;
  // One request (signed when there is a secret).
  Posted post(const base::Context& ctx, const nlohmann::json& request) const;

 private:
  const http::Client& client() const;
};

// "tv" and the first 40 hex digits of SHA-256 over each part's length,
// a colon and the part.
std::string ConvertKey(const std::vector<std::string>& parts);

// Same scheme, host and effective port (case ignored).
bool sameOrigin(std::string_view a, std::string_view b);
// Where a result or saved file on the document server is downloaded from,
// or nullopt when it does not lie on the document server.
std::optional<std::string> onDocumentServer(std::string_view result, std::string_view server,
                                            std::string_view browser);

// The thumbnail layout of spreadsheets.
const SpreadsheetLayout& thumbSheetLayout();
// {"spreadsheetLayout": ...} for spreadsheet kinds and numbers, else
// nullopt.
std::optional<std::string> ThumbLayoutParams(std::string_view ext);

struct ThumbRequest {
  int64_t NodeID = 0, StorageID = 0;
  std::string Name;
  std::string ContentSig;
  int Attempt = 0;
  int64_t MaxBytes = 0;
};

}  // namespace tavmo::onlyoffice
