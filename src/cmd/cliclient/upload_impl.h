// The steps of the uploads, for the package's tests: the choice of way,
// the streamed multipart form, the staged upload with its resume record,
// chunks with retries, and the wait for the stored file. Private to the
// package.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "cmd/cliclient/client.h"

namespace tavmo::cliclient {

// One staged upload in progress, as kept on disk between runs.
struct resumeRecord {
  std::string id;
  std::string url;
  std::string remote;
  std::string local;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t chunk_size = 0;
  int64_t offset = 0;
  std::string hash;
  base::Time updated_at{};
};

// The server's answers of a staged upload.
struct beginResponse {
  std::string id;
  int64_t chunk_size = 0;
  int64_t offset = 0;
  int64_t total_size = 0;
  std::string state;
};
struct statusResponse {
  std::string id;
  int64_t offset = 0;
  int64_t received = 0;
  int64_t total_size = 0;
  int64_t chunk_size = 0;
  std::string state;
  bool complete = false;
  std::string error;
  int64_t op_id = 0;
  int64_t node_id = 0;
};
struct commitResponse {
  int64_t op_id = 0;
  int64_t node_id = 0;
  std::string path;
  std::string transfer_state;
};
struct opStatus {
  int64_t id = 0;
  std::string status;
  std::string error;
};

base::Result<resumeRecord> decodeResume(std::string_view body);
std::string encodeResume(const resumeRecord& r);
base::Result<beginResponse> decodeBegin(std::string_view body);
base::Result<statusResponse> decodeStatus(std::string_view body);
base::Result<commitResponse> decodeCommit(std::string_view body);
base::Result<opStatus> decodeOpStatus(std::string_view body);

// The 32 hex digits naming the record of (base, target, local).
std::string resumeKey(std::string_view base_url, std::string_view target, std::string_view local);
// The record file of key in dir.
std::string resumePath(const std::string& dir, const std::string& key);
// The record of key, or none; a record that cannot be read or no longer
// fits the file (size, modification time) is deleted.
std::optional<resumeRecord> loadResume(const Client& c, const std::string& key, int64_t size, int64_t mtime_ns);
// Writes the record (best effort): temporary file, flushed, mode 0600,
// renamed over the old one.
void saveResume(const Client& c, const std::string& key, resumeRecord r);
void clearResume(const Client& c, const std::string& key);

// A 412 refusal as ErrChanged (its text followed by the refusal's in
// brackets); anything else unchanged.
base::Error preconditionErr(const base::Error& err);

// Whether ctx carries the conversion marker.
bool isConversion(const base::Context& ctx);

base::Result<std::string> uploadFile(const Client& c, const base::Context& ctx, const RemotePath& folder,
                                     std::string_view name, const std::string& local, std::string_view expect);
base::Result<std::string> uploadMultipart(const Client& c, const base::Context& ctx, const RemotePath& folder,
                                          std::string_view name, const std::string& local, std::string_view expect);
// The multipart upload of a stream (sent once: it cannot be read again).
base::Result<std::string> uploadReader(const Client& c, const base::Context& ctx, const RemotePath& folder,
                                       std::string_view name, std::shared_ptr<base::Reader> body,
                                       std::string_view expect);
base::Result<std::string> uploadStaged(const Client& c, const base::Context& ctx, const RemotePath& folder,
                                       std::string_view name, const std::string& local, int64_t size,
                                       int64_t mtime_ns, std::string_view expect);

// How many attempts a chunk gets.
inline constexpr int kChunkAttempts = 5;

}  // namespace tavmo::cliclient
