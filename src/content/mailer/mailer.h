// The server's e-mail through one SMTP server whose settings live in the
// catalogue's settings ("smtp.*"): a test connection proves them and the
// verified flag (mirrored in "smtp.verified_at") remembers it; sending is
// refused while they are not proven. Messages are composed here (plain
// text, or text with an HTML alternative) and sent over implicit TLS,
// STARTTLS or plain SMTP, credentials only over TLS or to the loop-back
// host. Reason turns a failure into a short word for administrators.
//
// One Service per process, shared by every sender: each send and each
// verification uses its own connection; the flag has its own lock.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/areas/settings.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::mailer {

inline const base::Sentinel ErrNotConfigured{"smtp not configured"};
inline const base::Sentinel ErrNotVerified{"smtp config not verified"};

// The SMTP settings, read afresh for every operation.
struct Config {
  std::string Host;
  std::string Port;
  std::string Username;
  std::string Password;  // opened when stored sealed
  std::string From;
  std::string TLS;  // "tls", "starttls", "" or anything else (plain)

  bool configured() const { return !Host.empty() && !Port.empty() && !From.empty(); }
};

struct Message {
  std::string Subject;
  std::string Text;
  std::string HTML;  // empty or blank: a text-only mail
};

class Service {
 public:
  Service(std::shared_ptr<db::SettingsStore> store, secretbox::Box box);

  // Marks the service verified when "smtp.verified_at" is set.
  void PrimeFromStore(const base::Context& ctx);
  bool Verified() const;
  // Connects, authenticates and sends NOOP with the current settings and
  // records the outcome.
  base::Status Verify(const base::Context& ctx);
  // Verified and configured.
  bool Ready(const base::Context& ctx);
  base::Status Send(const base::Context& ctx, std::string_view to, std::string_view subject, std::string_view text);
  base::Status SendMessage(const base::Context& ctx, std::string_view to, const Message& m);

  Config Load(const base::Context& ctx) const;

 private:
  void setVerified(const base::Context& ctx, bool ok);

  std::shared_ptr<db::SettingsStore> store_;
  secretbox::Box box_;
  mutable std::shared_mutex mu_;
  bool verified_ = false;
};

// A context carrying the mail's language (its Content-Language line).
base::Context WithLanguage(const base::Context& ctx, std::string_view lang);
std::string languageFrom(const base::Context& ctx);

// The reason word of a failure ("" for none): "not_configured", "host",
// "tls", "starttls", "auth", "recipient", "rejected", "connect", "other".
std::string Reason(const std::optional<base::Error>& err);

// The composed message, CRLF line ends throughout.
std::string composeMessage(std::string_view from, std::string_view to, const Message& m, std::string_view lang,
                           base::Time now);
// The subject as one header line: line breaks as single spaces, RFC 2047
// B encoded-words when it holds non-ASCII bytes.
std::string headerText(std::string_view subject);
std::string messageID(std::string_view from);
// The language when it is 1 to 35 ASCII letters, digits or hyphens; "".
std::string headerLang(std::string_view lang);
std::string crlf(std::string_view s);
std::string writeQP(std::string_view s);

}  // namespace tavmo::mailer
