// The host's client of the storage plug-in protocol: one value per
// plug-in process or remote registration, each call one HTTP exchange
// with the bearer token, answers decoded within fixed limits (1 MiB for
// control answers, 64 MiB for a listing, 64 KiB of an error body), reads
// and writes streamed, redirects refused, plain-HTTP addresses dialled
// only when every address of their host is private.
//
// A Client is safe for concurrent use by any number of threads; it keeps
// up to 16 idle connections for reuse. None of its calls maps a plug-in's
// error codes to storage errors (mapErr does, for the driver).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/storage/storage.h"
#include "backends/storageplugin/chan.h"
#include "backends/storageplugin/protocol.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "lib/crypto/secret.h"

namespace tavmo::http {
class Client;
}

namespace tavmo::storageplugin {

// A redirect answer; the client follows none.
inline const base::Sentinel kErrRedirect{
    "the plugin answered with a redirect, which tavmo does not follow - register the address it points to instead"};
// A plain-HTTP host with a public address, or none.
inline const base::Sentinel kErrNotPrivate{"remote plugins outside the private network must use https://"};

// The events of one watch, in the order the plug-in sent them. Next waits
// for the next one and answers false once the stream has ended; dropping
// the stream ends the watch.
class EventStream {
 public:
  EventStream(std::shared_ptr<Chan<Event>> chan, base::CancelFunc cancel)
      : chan_(std::move(chan)), cancel_(std::move(cancel)) {}
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  bool Next(Event& ev) { return chan_->Next(ev); }

 private:
  std::shared_ptr<Chan<Event>> chan_;
  base::CancelFunc cancel_;
};

// Resolves a host name to its numeric addresses (the system's resolver
// unless a test gives another).
using Resolver = std::function<base::Result<std::vector<std::string>>(std::string_view host, std::string_view port)>;

class Client {
 public:
  // NewClient: network "unix" (dial is the socket's path) or "tcp" (host
  // and port); base the address endpoint paths follow.
  Client(std::string network, std::string dial, std::string base, crypto::Secret token, Resolver resolver = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Drops the idle connections; the client stays usable.
  void Close();

  const std::string& base() const { return base_; }

  // The validated describe answer.
  base::Result<DescribeResponse> Describe(const base::Context& ctx) const;
  // The id of an instance over storage of the plug-in's own choosing.
  base::Result<std::string> SelfTest(const base::Context& ctx) const;
  base::Result<std::string> CreateInstance(const base::Context& ctx, const nlohmann::json& config) const;
  base::Status DeleteInstance(const base::Context& ctx, std::string_view id) const;

  // Entries as the plug-in sent them.
  base::Result<std::vector<Object>> List(const base::Context& ctx, std::string_view id, std::string_view folder) const;
  base::Result<Object> Stat(const base::Context& ctx, std::string_view id, std::string_view path) const;
  // From offset (0 or more), length bytes (-1 for the rest); the open body,
  // which the caller reads and closes.
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view id, std::string_view path,
                                     int64_t offset, int64_t length) const;
  // The body's bytes as the object's content; size -1 when unknown
  // (sent chunked).
  base::Status Write(const base::Context& ctx, std::string_view id, std::string_view path, base::Reader& body,
                     int64_t size) const;
  base::Status Move(const base::Context& ctx, std::string_view id, std::string_view src, std::string_view dst) const;
  base::Status Copy(const base::Context& ctx, std::string_view id, std::string_view src, std::string_view dst) const;
  base::Status Delete(const base::Context& ctx, std::string_view id, std::string_view path) const;
  base::Status Mkdir(const base::Context& ctx, std::string_view id, std::string_view path) const;
  base::Status SetMtime(const base::Context& ctx, std::string_view id, std::string_view path, base::Time t) const;
  base::Result<PresignResponse> PresignUpload(const base::Context& ctx, std::string_view id, std::string_view path,
                                              int64_t size) const;
  base::Result<PresignResponse> PresignDownload(const base::Context& ctx, std::string_view id, std::string_view path,
                                                base::Duration ttl) const;
  base::Result<MultipartInitResponse> InitMultipart(const base::Context& ctx, std::string_view id,
                                                    std::string_view path, int64_t totalSize, int partCount) const;
  // The part's ETag as the plug-in answered it (empty or not).
  base::Result<std::string> UploadPart(const base::Context& ctx, std::string_view id, std::string_view path,
                                       std::string_view uploadID, int partNumber, base::Reader& body,
                                       int64_t size) const;
  base::Status CompleteMultipart(const base::Context& ctx, std::string_view id, std::string_view path,
                                 std::string_view uploadID, const std::vector<MultipartPart>& parts) const;
  base::Status AbortMultipart(const base::Context& ctx, std::string_view id, std::string_view path,
                              std::string_view uploadID) const;
  // The instance's change events, 64 queued at most, read by a task of
  // the stream's own until the plug-in ends it, ctx ends or the stream is
  // dropped.
  base::Result<std::shared_ptr<EventStream>> Watch(const base::Context& ctx, std::string_view id) const;

  struct Call;

 private:
  std::shared_ptr<http::Client> transport() const;

  std::string network_, dial_, base_;
  crypto::Secret token_;
  Resolver resolver_;
  mutable std::mutex mu_;
  std::shared_ptr<http::Client> http_;
};

// NewClient of the protocol: a client shared by whoever needs it.
std::shared_ptr<Client> NewClient(std::string network, std::string dial, std::string base, crypto::Secret token);

// The dial rule of plain-HTTP plug-ins: every resolved address of host
// private, else "<host> does not resolve: ..." or "<host> resolves to
// <address>: ..." wrapping kErrNotPrivate.
base::Status privateOnly(std::string_view host, const std::vector<std::string>& addrs);

}  // namespace tavmo::storageplugin
