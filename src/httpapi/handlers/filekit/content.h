// What the handlers that serve file content share: the answers to a body
// that cannot be read yet, a served body's validator, and the type of a
// file name's extension.
#pragma once

#include <string>
#include <string_view>

#include "backends/storage/storage.h"
#include "base/error.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::filekit {

// 503 {"code":"STAGING_GONE","error":...} for the staged-copy error, else
// 500 {"error": text}.
void writeStagingGone(http::ResponseWriter& w, const base::Error& err);
// The plain-text twin: 503 with the error's text, else 500 "read error".
void StagingGoneText(http::ResponseWriter& w, const base::Error& err);

// The validator of a served body: the storage's entity tag (quoted), else
// a strong one of its modification time and size, so that a client's
// If-None-Match can match what it holds.
std::string ContentETag(const storage::Object& obj);

// The type of a file name's extension (the whole name without a "."), or "".
std::string MimeByExt(std::string_view name);

}  // namespace tavmo::handlers::filekit
