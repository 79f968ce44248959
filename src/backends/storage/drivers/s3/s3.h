// The S3 storage driver: a storage's files as objects in one bucket of an
// S3 or S3-compatible store, under a key prefix.
//
// S3 has no folders: a folder is shown wherever keys share a path prefix,
// and an empty folder is a hidden zero-byte marker object ".empty" inside
// it. Requests go through the package's S3 client under the storage's
// stall and retry policy. A Driver is configured once by Init (which makes
// no request) and is then safe for concurrent use.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backends/storage/registry.h"
#include "backends/storage/storage.h"

namespace tavmo::storage::s3 {

class client;

// The descriptor "s3" publishes.
storage::Descriptor S3Descriptor();
// Registers the factory and the descriptor (once).
void Register();
// The folder upload spools are made in (the data folder's temporary
// folder); the system's temporary folder until set.
void SetSpoolFolder(std::filesystem::path dir);

class Driver final : public storage::Driver,
                     public storage::RangeReader,
                     public storage::Writer,
                     public storage::Mover,
                     public storage::Copier,
                     public storage::Deleter,
                     public storage::Mkdirer,
                     public storage::TreeWalker,
                     public storage::FirstPageLister,
                     public storage::Presigner,
                     public storage::DispositionPresigner,
                     public storage::PartUploader {
 public:
  Driver();
  ~Driver() override;

  storage::Capabilities Capabilities() const override;
  base::Status Init(const base::Context& ctx, const Config& config) override;
  std::string Name() const override { return "s3"; }
  base::Result<std::vector<Object>> List(const base::Context& ctx, std::string_view folder) override;
  base::Status WalkTree(const base::Context& ctx, std::string_view folder, const Visit& visit) override;
  base::Result<std::vector<Object>> ListFirstPage(const base::Context& ctx, std::string_view folder) override;
  base::Result<Object> Stat(const base::Context& ctx, std::string_view path) override;
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view path) override;
  base::Result<storage::Reader> ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                          int64_t length) override;
  base::Status Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t size) override;
  base::Status Delete(const base::Context& ctx, std::string_view path) override;
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override;
  base::Result<std::string> PresignDownload(const base::Context& ctx, std::string_view path,
                                            base::Duration lifetime) override;
  base::Result<std::string> PresignDownloadAs(const base::Context& ctx, std::string_view path,
                                              base::Duration lifetime, std::string_view disposition) override;
  base::Result<PresignedUpload> PresignUpload(const base::Context& ctx, std::string_view path, int64_t size) override;
  base::Result<MultipartInit> InitMultipart(const base::Context& ctx, std::string_view path, int64_t totalSize,
                                            int partCount) override;
  base::Result<std::string> UploadPart(const base::Context& ctx, std::string_view path, std::string_view uploadID,
                                       int partNumber, base::Reader& r, int64_t size) override;
  base::Status CompleteMultipart(const base::Context& ctx, std::string_view path, std::string_view uploadID,
                                 const std::vector<PartCompletion>& parts) override;
  base::Status AbortMultipart(const base::Context& ctx, std::string_view path, std::string_view uploadID) override;

  // The object key of a storage path: cleaned (never above the root) and
  // joined under the prefix; the root is the prefix itself.
  std::string objectKey(std::string_view path) const;
  // The key a folder's listing uses: the key plus "/" (none at an
  // unprefixed root).
  std::string listingPrefix(std::string_view folder) const;
  const std::string& region() const { return region_; }
  bool pathStyle() const { return pathStyle_; }

 private:
  struct page;
  base::Result<page> listPage(const base::Context& ctx, std::string_view prefix, bool delimited,
                              const std::string& token, int maxKeys);
  // A folder's entries, from its first page only when first.
  base::Result<std::vector<Object>> listFolder(const base::Context& ctx, std::string_view folder, bool first);
  // Every key under prefix (no delimiter).
  base::Result<std::vector<std::string>> keysUnder(const base::Context& ctx, const std::string& prefix);
  base::Status putObject(const base::Context& ctx, const std::string& key, base::Reader* body, int64_t length);
  base::Status uploadInParts(const base::Context& ctx, const std::string& key, base::Reader& r, int64_t size);
  base::Result<std::string> uploadPart(const base::Context& ctx, const std::string& key, std::string_view uploadID,
                                       int partNumber, base::Reader& r, int64_t size);
  base::Status completeMultipart(const base::Context& ctx, const std::string& key, std::string_view uploadID,
                                 const std::vector<PartCompletion>& parts);
  base::Result<std::string> createMultipart(const base::Context& ctx, const std::string& key);
  base::Status copyObject(const base::Context& ctx, const std::string& from, const std::string& to);
  base::Status deleteObject(const base::Context& ctx, const std::string& key);
  base::Status copyFolder(const base::Context& ctx, std::string_view from, std::string_view to, bool move);
  base::Status transfer(const base::Context& ctx, std::string_view from, std::string_view to, bool move);

  std::unique_ptr<s3::client> client_;
  std::string bucket_;
  std::string prefix_;
  std::string region_;
  std::string endpoint_;
  bool pathStyle_ = false;
  bool disablePresign_ = true;
};

}  // namespace tavmo::storage::s3
