// A private SMTP sink (scripts/smtp-private.sh, aiosmtpd) in a folder of
// its own, started with the environment words given before the script
// ("SMTP_SINK_AUTH=user:password" to ask for a password) and stopped when it
// goes. The sink writes each message it takes as mail/<n>.eml with its
// envelope in mail/<n>.env, counting from 1.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "support/tavmo_proc.h"

namespace tavmo::testproc {

class SmtpSink {
 public:
  explicit SmtpSink(std::filesystem::path dir, const std::string& env = "") : dir_(std::move(dir)) {
    std::string start = "bash '" + script().string() + "' start '" + dir_.string() + "'";
    (void)std::system((env.empty() ? start : env + " " + start).c_str());
    skip_ = ReadText(dir_ / "skip");
    port_ = ReadText(dir_ / "port");
    port_.erase(port_.find_last_not_of(" \n") + 1);
  }
  ~SmtpSink() { Stop(); }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // Stops the sink; its folder stays. Once is enough.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    (void)std::system(("bash '" + script().string() + "' stop '" + dir_.string() + "'").c_str());
  }

  // The script's reason when the sink did not start; "" when it runs.
  const std::string& skip() const { return skip_; }
  const std::string& port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

  // The n-th message taken (from 1), its text and its envelope.
  std::filesystem::path mail(int n, const char* ext = ".eml") const {
    return dir_ / "mail" / (std::to_string(n) + ext);
  }
  std::string message(int n) const { return ReadText(mail(n)); }
  // How many messages it has taken so far.
  int Taken() const {
    int n = 0;
    while (std::filesystem::exists(mail(n + 1))) ++n;
    return n;
  }

 private:
  static std::filesystem::path script() {
    return (std::filesystem::path(__FILE__).parent_path() / "../../scripts/smtp-private.sh").lexically_normal();
  }

  std::filesystem::path dir_;
  std::string skip_, port_;
  bool stopped_ = false;
};

// Whether the server has proved its SMTP settings (it records when, in
// smtp.verified_at), waiting up to ten seconds for it; sql answers a query
// on the server's catalogue.
inline bool SmtpVerified(const std::function<std::string(const std::string&)>& sql) {
  const std::string q = "SELECT value FROM settings WHERE setting_key='smtp.verified_at'";
  for (int i = 0; i < 100 && sql(q).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return !sql(q).empty();
}

// A quoted-printable text as its reader sees it: soft line breaks joined,
// =XX escapes decoded, CRLF as LF; any other '=' stays as it is.
inline std::string UnQuotePrintable(std::string_view qp) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < qp.size(); ++i) {
    if (qp[i] == '=' && qp.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else if (qp[i] == '=' && i + 2 < qp.size() && hex(qp[i + 1]) >= 0 && hex(qp[i + 2]) >= 0) {
      out += static_cast<char>(hex(qp[i + 1]) * 16 + hex(qp[i + 2]));
      i += 2;
    } else if (qp[i] == '\r' && i + 1 < qp.size() && qp[i + 1] == '\n') {
      out += '\n';
      ++i;
    } else {
      out += qp[i];
    }
  }
  return out;
}

// The decoded body of the part of a multipart mail whose Content-Type
// begins with type ("text/plain", "text/html"); "" when it has none.
inline std::string MailPart(const std::string& eml, const std::string& type) {
  size_t at = eml.find("Content-Type: " + type);
  if (at == std::string::npos) return "";
  size_t body = eml.find("\r\n\r\n", at);
  if (body == std::string::npos) return "";
  size_t end = eml.find("\r\n--tavmo-", body);
  if (end == std::string::npos) return "";
  return UnQuotePrintable(std::string_view(eml).substr(body + 4, end - body - 4));
}

}  // namespace tavmo::testproc
