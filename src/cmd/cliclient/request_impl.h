// The building blocks every call of the package is made of: the request
// builder that adds the bearer token, the JSON exchange that turns every
// answer outside 200-299 into an APIError, and typed GETs. Private to the
// package.
#pragma once

#include <memory>
#include <optional>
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

// The file manager's endpoint; the action goes in the query.
inline constexpr std::string_view kManagerRoute = "/api/files/manager";

// The cap on a JSON answer read into memory.
inline constexpr size_t kMaxJSONAnswer = 64 << 20;

}  // namespace tavmo::cliclient

namespace tavmo::cliclient {

// POST path with body as JSON; the answer body of a 2xx, else the APIError.
base::Result<std::string> postJSON(const Client& c, const base::Context& ctx, std::string_view path,
                                   const nlohmann::ordered_json& body);
// A file-manager action posted with its JSON value.
base::Result<std::string> postManager(const Client& c, const base::Context& ctx, std::string_view action,
                                      const nlohmann::ordered_json& value);
// Whether the folder lists; every failure counts as no.
bool remoteIsDir(const Client& c, const base::Context& ctx, const std::string& storage, const std::string& rel);
// Renames storage://rel to name in its folder (the root is not refused here).
base::Result<std::string> rename(const Client& c, const base::Context& ctx, const std::string& storage,
                                 const std::string& rel, std::string_view name);
// The listing entry of one remote item; ErrNoSuchEntry when its folder
// does not list it (or does not exist).
base::Result<ListEntry> entry(const Client& c, const base::Context& ctx, const std::string& storage,
                              const std::string& rel);
// The operation an answer {"op": {...}} names; none without one.
base::Result<std::optional<Op>> opOf(std::string_view raw);
// An answer that started work, followed to the end of its operation.
OpResult settle(const Client& c, const base::Context& ctx, std::string raw);

// The error of an operation that ended otherwise than "ok".
base::Error opFailure(const Op& op);
// The error of a download that does not match its listed size.
base::Error sizeMismatch(std::string remote, int64_t want, int64_t got);

// Content-Range of a whole object ("bytes 0-99/100"): its total.
std::optional<int64_t> wholeObjectRange(std::string_view content_range);
// Content-Range of an unsatisfied range ("bytes */100"): its total.
std::optional<int64_t> unsatisfiedRangeTotal(std::string_view content_range);

}  // namespace tavmo::cliclient
