// The payload types a rephrased error keeps (apierror.cpp, Rephrase): one
// list, so a payload type added to the package is kept everywhere.
#pragma once

#include "base/error.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/records.h"
#include "lib/http/client.h"

namespace tavmo::cliclient {

// Calls keep with a pointer (possibly null) to each payload type of err's
// chain that the package reads.
template <class Keep>
void KeepPayloads(const base::Error& err, Keep&& keep) {
  keep(base::As<APIError>(err));
  keep(base::As<http::TransportFailure>(err));
  keep(base::As<OpError>(err));
  keep(base::As<SizeMismatchError>(err));
}

}  // namespace tavmo::cliclient
