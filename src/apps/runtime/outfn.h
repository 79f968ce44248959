// The host functions that reach people beyond the app's own files: the
// directory (users_lookup), the bell (notify_send) and one mail through
// the instance's mail set-up (mail_send); the fixed rate windows that bound
// mails and signatures; and the notice metadata every announcement of an
// app carries (its name and label, the title and body in every language).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apps/runtime/hostfn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kit/pluginwire/text.h"

namespace tavmo::runtime {

class Registry;

// A fixed window of a length (an hour for mails, a minute for signatures):
// Take counts one use when fewer than the limit were counted since the
// window began, a window being begun anew once its length has passed. In
// memory only; safe from any thread.
class RateWindow {
 public:
  explicit RateWindow(base::Duration length) : length_(length) {}
  bool Take(int64_t limit, base::Time now);

 private:
  std::mutex mu_;
  base::Duration length_;
  std::optional<base::Time> start_;
  int64_t count_ = 0;
};

// The mails an app may send an hour, and the signatures a minute.
inline constexpr int64_t kMailsPerHour = 60;
inline constexpr int64_t kSignaturesPerMinute = 20;

// One mail of an app, as the mail sink receives it.
struct AppMail {
  std::string To;       // a bare address
  std::string Subject;  // one line
  std::string Body;
  std::string App;      // the app's label in the mail's language
  std::string Lang;
};

// Where app mails go: the server renders them with its "mail.app"
// template and sends them through its mailer.
class AppMailer {
 public:
  virtual ~AppMailer() = default;
  virtual base::Status SendAppMail(const base::Context& ctx, const AppMail& mail) = 0;
};

// The address of one RFC 5322 mailbox ("a@b.example", or a display name
// with the address in angle brackets), or none. The address is a dot-atom
// or quoted local part and a dot-atom domain or domain literal; no line
// breaks, no second address.
std::optional<std::string> ParseMailbox(std::string_view text);

// The cut every notice text takes: longer than n bytes, its first n bytes
// (never inside a character) and "…".
std::string CutBytes(std::string_view text, size_t n);

// The label fields of an app's notices: "plugin", "plugin_label_en" and
// "plugin_label_tr" (the label in English and Turkish with the kit's
// fallbacks, else the name; trimmed, at most 80 bytes), then the label's
// other languages (PerLanguage, "plugin_label_", 80).
nlohmann::json LabelMeta(std::string_view app, const pluginwire::Text& label);
// LabelMeta, then the title and body of a notice: "title_en", "title_tr"
// (200 bytes), "body_en", "body_tr" (1,000 bytes) and their other
// languages.
nlohmann::json NoticeMeta(std::string_view app, const pluginwire::Text& label, const pluginwire::Text& title,
                          const pluginwire::Text& body);
// Writes prefix + code for the text's languages other than en and tr: codes
// trimmed and lower-cased, kept when they read ^[a-z]{2,3}(-[a-z0-9]{2,8})*$
// and have a non-empty value, the first 16 in byte order, each value
// trimmed and cut to limit bytes.
void PerLanguage(nlohmann::json& meta, std::string_view prefix, const pluginwire::Text& text, size_t limit);

// The handlers; the registry outlives every call of its runtime.
JSONHandler UsersLookup(const Registry* reg);
JSONHandler NotifySend(const Registry* reg);
JSONHandler MailSend(const Registry* reg);
JSONHandler AssetFetch(Registry* reg);

}  // namespace tavmo::runtime
