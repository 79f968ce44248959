// Handlers and middleware as plain function types.
//
// A Handler answers one request; it may block (database, storage) since the
// server runs it on a worker thread. A Middleware wraps a handler in
// another. Handlers must be safe to call from many threads at once.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace tavmo::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Wraps h in the middleware, the first one outermost.
Handler Chain(const std::vector<Middleware>& mws, Handler h);

}  // namespace tavmo::http
