// The answers every S3 operation gives: XML documents and XML errors with
// the request id, the mapping of storage failures to S3 codes, and the
// time and key encodings the documents use. Pure functions over one
// request's writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/xml/xml.h"

namespace tavmo::s3 {

// The namespace of the S3 answer documents.
inline constexpr std::string_view kXMLNS = "http://s3.amazonaws.com/doc/2006-03-01/";

// A writer for an answer document (WriteXML adds the declaration line).
xml::Writer S3Doc();

// The request's X-Amz-Request-Id, else its X-Request-Id, else "".
std::string RequestID(const http::Request& r);
// 2024-05-01T12:00:00.000Z.
std::string AmzTime(base::Time t);

// An Error document (Code, Message, Resource, RequestId) with status.
void WriteError(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                std::string_view message);
// The XML declaration line and doc (one element, already written).
void WriteXML(http::ResponseWriter& w, const http::Request& r, int status, std::string_view doc);
// WriteError with a body; without one (HEAD) only the status and the id.
void ObjectError(http::ResponseWriter& w, const http::Request& r, bool with_body, int status, std::string_view code,
                 std::string_view message);
// A status with only the request id (no body).
void WriteEmpty(http::ResponseWriter& w, const http::Request& r, int status);

struct StorageAnswer {
  int Status = 500;
  std::string_view Code;
  std::string_view Message;
};
// The answer to a storage driver's error.
StorageAnswer StorageAnswerFor(const base::Error& err);
// Answers a storage failure (logged at warning level when it is the
// server's own), with or without a body.
void StorageFailed(http::ResponseWriter& w, const http::Request& r, bool with_body, const base::Error& err);

// The XML error body for a request the HTTP server refused before any
// handler saw it (a NUL byte in its target, an over-long target or header
// block), when that request was meant for the S3 endpoint: its path under
// base_path begins with "/s3", or its host is the S3 domain. None for any
// other request.
std::optional<std::string> RefusedRequestBody(std::string_view domain, std::string_view base_path, int status,
                                              std::string_view target, std::string_view host);

// 503 ServiceUnavailable in a sentence: the object at key in storage could
// not be kept as a version, so it was not replaced; the cause is logged.
void WriteNotKept(http::ResponseWriter& w, const http::Request& r, int64_t storage, std::string_view key,
                   const base::Error& cause);

// Answers a failed write of key: 409 when the storage's tree is in the
// way (a folder at the key, or a file where the key needs a folder),
// else as StorageFailed.
void WriteFailed(http::ResponseWriter& w, const http::Request& r, const base::Context& ctx, storage::Driver& drv,
                 std::string_view key, const base::Error& err);

// A key as listings give it with EncodingType=url: every byte but the
// unreserved ones and "/" percent-encoded (a space as "%20").
std::string URLEncodeKey(std::string_view key);
// Each "/"-separated segment escaped as a URL path segment.
std::string EscapeKeyPath(std::string_view key);

}  // namespace tavmo::s3
