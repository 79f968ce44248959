// What the archive endpoints share: the answers for archive-service
// errors, the member namer of new archives, the archive kit the scoped
// core's Zip and Unzip use, the settings endpoints of administrators, and
// the progress and skipped-member reports of extractions and creations.
//
// The kit and the settings handler are built once at assembly and only
// read after; a namer, a progress counter and a report belong to one
// operation (the progress counter takes its own lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/io.h"
#include "catalogue/db/store_fwd.h"
#include "content/archivecli/archivecli.h"
#include "files/ops/op.h"
#include "lib/http/handler.h"
#include "httpapi/handlers/scopedops/scopedops.h"

namespace tavmo::handlers::archive {

// The body of list, extract and add.
struct addEntry {
  std::string name, source;
};
struct archiveRequest {
  int64_t storage_id = 0;
  std::string path, dest, password;
  std::vector<std::string> members;
  std::vector<addEntry> files;
  bool keyless = false;  // set from the request context
};
// The request's body, or nothing for one that is not this shape.
std::optional<archiveRequest> decodeArchiveRequest(http::Request& r);

// Reads through ctx: once the context has ended, the next read fails with
// its error.
class contextReader final : public base::Reader {
 public:
  contextReader(const base::Context& ctx, base::Reader& r) : ctx_(ctx), r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (ctx_.Done()) return base::Fail(ctx_.Err().error());
    return r_.Read(buf, n);
  }

 private:
  const base::Context& ctx_;
  base::Reader& r_;
};

// Gathers writes into blocks of 4096 bytes; flush writes the rest.
class blockWriter final : public base::Writer {
 public:
  explicit blockWriter(base::Writer& w) : w_(w) {}
  base::Status Write(std::string_view d) override {
    buf_.append(d);
    return buf_.size() < 4096 ? base::Ok() : flush();
  }
  base::Status flush() {
    if (buf_.empty()) return base::Ok();
    auto st = w_.Write(buf_);
    buf_.clear();
    return st;
  }

 private:
  base::Writer& w_;
  std::string buf_;
};

// Answers 202 with the queued operation, or 500 with the submission's error.
void writeQueued(http::ResponseWriter& w, const base::Result<ops::Op>& op);

// (status, code) of an archive-service error.
std::pair<int, std::string> archiveErrorCode(const base::Error& err);
// Logs the error and answers its status with the fixed text and code.
void writeArchiveProviderError(http::ResponseWriter& w, const base::Error& err);

// Safe, unique member names for one new archive.
class memberNamer final : public scopedops::AIMemberNamer {
 public:
  base::Result<named> name(std::string_view path) override;

 private:
  std::set<std::string> used_;
  std::map<std::string, std::string> given_;
};

// The archive kit over the archive service (null: the policy defaults).
class ArchiveKit final : public scopedops::AIArchiveKit {
 public:
  explicit ArchiveKit(std::shared_ptr<archivecli::Service> engine) : engine_(std::move(engine)) {}
  limits Limits(const base::Context& ctx) const override;
  base::Result<std::string> CleanMemberPath(std::string_view name) const override;
  std::unique_ptr<scopedops::AIMemberNamer> NewNamer() const override { return std::make_unique<memberNamer>(); }
  base::Result<std::unique_ptr<scopedops::AIZipArchive>> OpenZip(const base::Context& ctx, const std::string& file) const override;

 private:
  std::shared_ptr<archivecli::Service> engine_;
};

// The settings of the archive service, for the platform operator.
class ArchiveAdmin {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<archivecli::Service> Service;
  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Patch(http::ResponseWriter& w, http::Request& r) const;
  void Test(http::ResponseWriter& w, http::Request& r) const;

 private:
  nlohmann::json snapshot(const http::Request& r) const;
};

// A rising percentage from stage fractions; report runs under the lock.
class archiveProgress {
 public:
  explicit archiveProgress(std::function<void(int)> report) : report_(std::move(report)) {}
  void at(int p);
  void span(int from, int to, int64_t done, int64_t total);

 private:
  std::mutex mu_;
  int last_ = 0;
  std::function<void(int)> report_;
};

// A reader that tells the running byte count after each read.
class progressReader final : public base::Reader {
 public:
  progressReader(base::Reader& r, std::function<void(int64_t)> tell) : r_(r), tell_(std::move(tell)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  base::Reader& r_;
  int64_t n_ = 0;
  std::function<void(int64_t)> tell_;
};

// An extraction that finished but left members out; the operations queue
// ends such a job as partial.
struct archiveSkipsError {
  scopedops::MemberSkips skips;
  std::string Error() const;
  int64_t Skips() const { return static_cast<int64_t>(skips.List.size()) + skips.More; }
};

// Whether a path segment is longer than the host holds (255 bytes, or 255
// UTF-16 units).
bool longerThanHostHolds(std::string_view path, bool utf16);
// The wanted names split for 7-Zip: (names to extract, names too long).
std::pair<std::vector<std::string>, std::vector<std::string>> externalMembers(
    const std::vector<archivecli::Entry>& entries, const std::vector<std::string>& wanted, bool utf16);

}  // namespace tavmo::handlers::archive
