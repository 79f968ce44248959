// Confinement roots: a caller held to one folder of one storage.
//
// An API token issued with a "root:" scope, or a request naming a root in
// the "X-Tavmo-Root" header, may only reach paths at or below that folder.
// Middleware enforces the root on the request's `path` query parameter and
// on the storage references among the top-level members of JSON bodies,
// rewriting accepted references to their full "<storage>://<path>" form,
// and puts the root on the context; handlers check every path they resolve
// with CheckCaller (or CallerRoot and Within). Everything here is
// stateless and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"

namespace tavmo::confine {

inline const base::Sentinel ErrOutsideRoot{"path outside confined root"};
inline const base::Sentinel ErrBadJSON{"bad json"};
inline const base::Sentinel ErrBodyTooLarge{"request body too large"};

// The most a confined request's JSON body may hold (leading white space
// included).
inline constexpr size_t kMaxBody = 8 * 1024 * 1024;

// A root folder: the storage name (compared exactly) and the cleaned path
// inside it ("" for the whole storage). A Nothing root holds no path at
// all: it stands for a token whose root scopes cannot be trusted.
struct Root {
  std::string Adapter;
  std::string Rel;
  bool Nothing = false;

  std::string String() const { return Nothing ? std::string() : Adapter + "://" + Rel; }
  bool operator==(const Root&) const = default;
};

// The root a text names ("<storage>://<path>", trimmed, storage not empty).
std::optional<Root> parseRoot(std::string_view text);

// The root of an API token: none without a token or without a "root:"
// entry; Nothing when the list has several "root:" entries or one that
// does not parse.
std::optional<Root> RootOfToken(const model::APIToken* token);
// RootOfToken of the context's API token.
std::optional<Root> RootFromToken(const base::Context& ctx);

struct RequestRoot {
  Root root;
  bool confined = false;
  // ErrOutsideRoot when the header root lies outside the token's.
  base::Status err;
};
RequestRoot FromRequest(const http::Request& r);

// The root the middleware put on the context, else the token's.
std::optional<Root> CallerRoot(const base::Context& ctx);
base::Context withRoot(const base::Context& ctx, Root root);

// Whether storage and rel lie inside root.
bool Within(const Root& root, std::string_view storage, std::string_view rel);
// The reference's full form when it lies inside root (an empty reference
// is the root itself, a bare path is read on the root's storage), else
// ErrOutsideRoot.
base::Result<std::string> EnforcePath(const Root& root, std::string_view ref);
// Whether the reference lies inside root, an empty path naming the
// storage's top.
bool holds(const Root& root, std::string_view ref);

// The check every path resolution makes: ErrOutsideRoot when the caller is
// confined and storage/rel lies outside its root.
base::Status CheckCaller(const base::Context& ctx, std::string_view storage, std::string_view rel);

http::Handler Middleware(http::Handler next);

// The JSON object body rewritten for root: compact, members in name order,
// references replaced by their full forms. ErrBadJSON when the body is not
// one strict JSON object (duplicate names refused), ErrOutsideRoot when a
// reference lies outside the root.
base::Result<std::string> confineBody(const Root& root, std::string_view body);

}  // namespace tavmo::confine
