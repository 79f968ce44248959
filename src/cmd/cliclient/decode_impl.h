// The answers of the server decoded into the package's records (one unit
// holds every JSON table). Private to the package.
#pragma once

#include <string_view>

#include "base/error.h"
#include "cmd/cliclient/listing.h"
#include "cmd/cliclient/records.h"

namespace tavmo::cliclient {

base::Result<ListResult> decodeListing(std::string_view body);
base::Result<SearchResult> decodeSearch(std::string_view body);
// The "share" object of an answer.
base::Result<ShareResult> decodeShare(std::string_view body);
base::Result<struct Space> decodeSpace(std::string_view body);
base::Result<Op> decodeOp(std::string_view body);
// The "op" member of an answer, if any.
base::Result<std::optional<Op>> decodeOpEnvelope(std::string_view body);

}  // namespace tavmo::cliclient
