// Serving content with ranges and conditional requests.
//
// ServeContent answers GET and HEAD from a ReaderAt of known size:
// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since
// (304/412), Range with If-Range (206 single part, multipart/byteranges for
// several, 416 when none is satisfiable). The ETag and Last-Modified the
// caller sets on the answer before the call are the validators.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/time.h"
#include "lib/http/handler.h"

namespace tavmo::http {

// name sets Content-Type by extension (then sniffing) when the answer has
// none; modtime, when not zero, sets Last-Modified.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, base::Time modtime,
                  base::ReaderAt& content, int64_t size);

// Answers the preconditions of a GET or HEAD as ServeContent does, for a
// body served another way: true when they answered (304 Not Modified or
// 412) and nothing more is to be written. The ETag the caller set on the
// answer is the validator; modtime, when not zero, sets Last-Modified.
bool AnswerReadPreconditions(ResponseWriter& w, const Request& r, base::Time modtime);

// A strong validator for a file of a modification time (to the
// nanosecond) and size, for a body whose storage gives no entity tag of
// its own: quoted, it changes whenever a write changes either.
std::string FileETag(base::Time modtime, int64_t size);

// The resource a request that changes it finds, for its preconditions.
struct Current {
  bool exists = false;
  std::string_view etag;  // quoted, "" for none
  base::Time modtime;     // zero for none
};
// Whether the preconditions of a request that changes a resource (PUT,
// DELETE, MOVE and the like) hold, as RFC 9110 section 13.2.2 orders
// them: If-Match (a strong comparison; "*" needs the resource to exist),
// else If-Unmodified-Since; then If-None-Match (a weak comparison; "*"
// needs it to be absent). If-Modified-Since does not apply to such a
// request. False: answer 412 and change nothing.
bool WritePreconditionsHold(const Request& r, const Current& cur);
// Whether the request carries any of the fields WritePreconditionsHold reads.
bool HasWritePreconditions(const Request& r);

// A parsed byte range.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};
// Parses a Range header value for content of size; an error for a bad
// header, an empty list when no range overlaps the content.
base::Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);

// The content coding to answer with for an Accept-Encoding value, among
// offered (in the server's order of preference): the one the client gives
// the highest quality above zero, the earlier offered on a tie; "" for
// the identity body (no header, no acceptable coding, or all refused).
// A "*" member stands for every coding the header does not name.
std::string PickEncoding(std::string_view accept_encoding, std::initializer_list<std::string_view> offered);

// The content type registered for a file extension (".html" ->
// "text/html; charset=utf-8"), or "".
std::string TypeByExtension(std::string_view ext);

}  // namespace tavmo::http
