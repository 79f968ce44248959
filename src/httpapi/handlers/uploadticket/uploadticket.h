// One-shot upload links: POST /api/ai/upload/ticket mints a ticket for one
// destination file; PUT or POST /u/{ticket} uploads exactly one file there
// with the rights of the minter, checked again at the upload. The ticket is
// the only credential of /u/{ticket}; its refusals say whether to retry the
// same URL or to mint a new ticket.
//
// The handler records are built once and only read afterwards, except the
// ticket store and the per-address limiter, which hold their own locks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/scopedops/scopedops.h"

namespace tavmo::handlers::uploadticket {

// At most Max attempts per client key within the sliding Window (IPv6
// addresses count per /64).
class addressLimiter {
 public:
  addressLimiter(int max, base::Duration window) : max_(max), window_(window) {}
  // Counts an attempt; false when the key is over its allowance.
  bool Allow(std::string_view address, base::Time now);

 private:
  int max_;
  base::Duration window_;
  std::mutex mu_;
  std::map<std::string, std::deque<base::Time>, std::less<>> seen_;
};

// The AI file API's status and code for a core error (its writer).
void WriteAIError(http::ResponseWriter& w, const base::Error& err);

class TicketUpload {
 public:
  std::shared_ptr<scopedops::AIOps> ops;
  std::shared_ptr<scopedops::UploadTicketStore> tickets;
  std::shared_ptr<addressLimiter> limiter;
  bool multiTenant = false;
  // Where multipart file parts are spooled (the system's temporary folder
  // when empty).
  std::string spoolDir;

  // PUT and POST /u/{ticket}.
  void Upload(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/ai/upload/ticket (the AI file API's mint).
  void Mint(http::ResponseWriter& w, http::Request& r) const;

 private:
  struct minter;
  minter asMinter(const base::Context& ctx, const scopedops::UploadTicket& t) const;
  void refuseSpent(http::ResponseWriter& w, std::string_view text, const scopedops::UploadTicket& t,
                   std::string_view reason) const;
};

// The handler over the store and drivers, sharing the ticket store; the
// caller attaches the core's services.
std::shared_ptr<TicketUpload> NewTicketUpload(std::shared_ptr<db::Store> store, kit::StorageResolverFunc drivers,
                                              std::shared_ptr<scopedops::UploadTicketStore> tickets, std::string public_url);

// Registers TicketUpload.Upload and AI.UploadTicket.
void RegisterTicketUpload(routes::HandlerSet& set, const std::shared_ptr<TicketUpload>& t);

}  // namespace tavmo::handlers::uploadticket
