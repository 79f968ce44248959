// The building blocks every call of the package is made of: the request
// builder that adds the bearer token, the JSON exchange that turns every
// answer outside 200-299 into an APIError, and typed GETs. Private to the
// package.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "cmd/cliclient/client.h"
#include "lib/http/client.h"

namespace tavmo::cliclient {

// One request about to go out, with the context that bounds it.
struct Request {
  base::Context ctx;
  http::ClientRequest req;
};

// method on BaseURL + path, with the query (when it has a key) in sorted
// form encoding and the bearer token when there is one. Fails without a
// server address.
base::Result<Request> newRequest(const Client& c, const base::Context& ctx, std::string_view method,
                                 std::string_view path, const base::Values* query = nullptr);

// Gives the request the bytes as its body (sent again on a redirect).
void setBody(Request& r, std::string body, std::string_view content_type);
// Gives the request a JSON body.
void setJSONBody(Request& r, const nlohmann::ordered_json& body);

// Sends the request and reads the whole answer: the body for 200-299, the
// APIError otherwise; transport failures and cancellation unchanged.
base::Result<std::string> doJSON(const Client& c, Request r);

// Sends the request and gives the open answer whatever its status.
base::Result<http::ClientResponse> send(const Client& c, Request r);

// GET path with query; the answer body, or "parse <label>: ..." when it
// does not decode as JSON.
base::Result<std::string> getJSON(const Client& c, const base::Context& ctx, std::string_view path,
                                  const base::Values* query, std::string_view label, nlohmann::json& into);

// limit and offset, each only when above 0.
base::Values pageQuery(int64_t limit, int64_t offset);

// The cap on a JSON answer read into memory.
inline constexpr size_t kMaxJSONAnswer = 64 << 20;

}  // namespace tavmo::cliclient
