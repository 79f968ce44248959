#include "cmd/cliclient/client.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/request_impl.h"
#include "lib/json/json.h"

namespace tavmo::cliclient {

http::ClientOptions newHTTPClientOptions(bool skip) {
  http::ClientOptions o;
  // Redirects are followed one hop at a time; the HTTP layer drops the
  // bearer token, cookies and user info on a hop to another origin.
  o.redirects = http::RedirectMode::kCheck;
  o.max_redirects = 10;
  o.connect_timeout = base::seconds(15);
  o.tcp_keepalive = base::seconds(30);
  o.idle_timeout = base::seconds(90);
  o.http2 = true;
  o.proxy_from_environment = true;
  o.insecure_skip_verify = skip;
  // The trusted roots: the system's, or those of the file SSL_CERT_FILE
  // names, as the platform's other TLS clients take them.
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots != nullptr && *roots != '\0') o.ca_file = roots;
  return o;
}

Client New(const Settings& s) {
  Client c;
  c.BaseURL = std::string(base::TrimRight(s.URL, "/"));
  c.Token = s.Token;
  c.HTTP = std::make_shared<const http::Client>(newHTTPClientOptions(s.InsecureSkipTLSVerify));
  c.skipTLSVerify_ = s.InsecureSkipTLSVerify;
  if (auto dir = DefaultResumeDir()) c.ResumeDir = *dir;
  return c;
}

base::Result<std::string> homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return base::Fail("$HOME is not defined");
}

base::Result<std::string> DefaultResumeDir() {
  if (const char* dir = std::getenv("TAVMO_UPLOAD_STATE"); dir != nullptr && *dir != '\0') return std::string(dir);
  auto home = homeDir();
  if (!home) return base::Fail(base::Wrap(home.error(), "resolve home dir"));
  return (std::filesystem::path(*home) / ".tavmo" / "uploads").string();
}

// ---- the building blocks ----

base::Result<Request> newRequest(const Client& c, const base::Context& ctx, std::string_view method,
                                 std::string_view path, const base::Values* query) {
  if (c.BaseURL.empty()) {
    return base::Fail("no server URL configured (use --url, TAVMO_URL, or run `tavmo client login`)");
  }
  Request r;
  r.ctx = ctx;
  r.req.method = std::string(method);
  r.req.url = c.BaseURL + std::string(path);
  if (query != nullptr && !query->empty()) r.req.url += "?" + query->Encode();
  if (!c.Token.empty()) r.req.headers.Set("Authorization", "Bearer " + c.Token);
  r.req.answer_timeout = kAnswerTimeout;
  return r;
}

void setBody(Request& r, std::string body, std::string_view content_type) {
  http::ClientRequest with = http::ClientRequest::WithBody(r.req.method, r.req.url, std::move(body));
  r.req.body = std::move(with.body);
  r.req.get_body = std::move(with.get_body);
  r.req.content_length = with.content_length;
  r.req.headers.Set("Content-Type", content_type);
}

void setJSONBody(Request& r, const nlohmann::ordered_json& body) {
  setBody(r, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

base::Result<http::ClientResponse> send(const Client& c, Request r) {
  if (!c.HTTP) return base::Fail("cliclient: the client has no HTTP client");
  return c.HTTP->Do(r.ctx, std::move(r.req));
}

base::Result<std::string> doJSON(const Client& c, Request r) {
  auto resp = TRY(send(c, std::move(r)));
  std::string body = TRY(resp.ReadBody(kMaxJSONAnswer));
  int status = resp.status();
  if (status >= 200 && status <= 299) return body;
  return base::Fail(ErrorOf(apiErrorFrom(status, std::move(body))));
}

base::Result<std::string> getJSON(const Client& c, const base::Context& ctx, std::string_view path,
                                  const base::Values* query, std::string_view label, nlohmann::json& into) {
  Request r = TRY(newRequest(c, ctx, "GET", path, query));
  std::string body = TRY(doJSON(c, std::move(r)));
  auto parsed = json::Parse(body);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "parse {}", label));
  into = std::move(*parsed);
  return body;
}

base::Values pageQuery(int64_t limit, int64_t offset) {
  base::Values q;
  if (limit > 0) q.Set("limit", std::to_string(limit));
  if (offset > 0) q.Set("offset", std::to_string(offset));
  return q;
}

}  // namespace tavmo::cliclient
