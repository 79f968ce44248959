// The answers of the server decoded into the package's records (one unit
// holds every JSON table). Private to the package.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "cmd/cliclient/apps.h"
#include "cmd/cliclient/history.h"
#include "cmd/cliclient/listing.h"
#include "cmd/cliclient/records.h"

namespace tavmo::cliclient {

base::Result<ListResult> decodeListing(std::string_view body);
base::Result<SearchResult> decodeSearch(std::string_view body);
// The "share" object of an answer.
base::Result<ShareResult> decodeShare(std::string_view body);
base::Result<struct Space> decodeSpace(std::string_view body);
base::Result<Op> decodeOp(std::string_view body);
base::Result<TrashPage> decodeTrash(std::string_view body);
// The "items" of an answer.
base::Result<std::vector<TrashSameAnswer>> decodeTrashSame(std::string_view body);
base::Result<VersionList> decodeVersions(std::string_view body);
base::Result<FileTags> decodeTags(std::string_view body);
base::Result<std::vector<TagItem>> decodeTagItems(std::string_view body);
// The "nodes" of an answer.
base::Result<std::vector<TaggedFile>> decodeTagged(std::string_view body);
base::Result<SharePage> decodeShares(std::string_view body);
// The bodies of TrashSame and SetTags.
nlohmann::ordered_json encodeTrashSame(const std::vector<TrashSameItem>& items);
nlohmann::ordered_json encodeTags(int64_t node_id, const std::vector<TagItem>& items);
// The "actions" of an answer.
base::Result<std::vector<AppAction>> decodeAppActions(std::string_view body);
base::Result<PluginRequestAnswer> decodePluginAnswer(std::string_view body);
// The "requests" of an answer.
base::Result<std::vector<PluginRequest>> decodePluginRequests(std::string_view body);
// The "op" member of an answer, if any.
base::Result<std::optional<Op>> decodeOpEnvelope(std::string_view body);

}  // namespace tavmo::cliclient
