#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/listorder/listorder.h"
#include "lib/http/request.h"
#include "signin/auth/token_guards.h"
#include "httpapi/handlers/fm/listing_narrow.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/meta/meta.h"
#include "httpapi/handlers/meta/tags.h"

namespace tavmo::handlers::meta {

namespace {

// Enough for a thousand names of 64 four-byte characters.
constexpr int64_t kTagBodyLimit = 256 << 10;
constexpr int64_t kTaggedFetch = 10000;

nlohmann::ordered_json tagItemsJSON(const std::vector<tagItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& it : items) {
    nlohmann::ordered_json j{{"name", it.Name}, {"kind", it.Kind}};
    if (!it.Key.empty()) j["key"] = it.Key;
    out.push_back(std::move(j));
  }
  return out;
}

struct tagsSetReq {
  int64_t NodeID = 0;
  std::vector<std::string> Tags;
  std::string Kind;
  std::optional<std::vector<tagItem>> Items;
};

// False when the body is not a tagsSetReq.
bool decodeTagsSet(std::string_view body, tagsSetReq& out) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  auto text = [](const nlohmann::json& v, std::string& s) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    s = v.get<std::string>();
    return true;
  };
  if (auto it = j.find("node_id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return false;
    out.NodeID = it->get<int64_t>();
  }
  if (auto it = j.find("kind"); it != j.end() && !text(*it, out.Kind)) return false;
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
      std::string s;
      if (!v.is_string() || !text(v, s)) return false;
      out.Tags.push_back(std::move(s));
    }
  }
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    out.Items.emplace();
    for (const auto& v : *it) {
      if (!v.is_object()) return false;
      tagItem item;
      if (auto n = v.find("name"); n != v.end() && !text(*n, item.Name)) return false;
      if (auto k = v.find("kind"); k != v.end() && !text(*k, item.Kind)) return false;
      out.Items->push_back(std::move(item));
    }
  }
  return true;
}

}  // namespace

namespace {

// The node of a tag request and the caller's level on it; nullopt after
// the refusal.
std::optional<std::pair<model::Node, int>> tagNode(http::ResponseWriter& w, http::Request& r, const tagOps& ops,
                                                   int64_t node_id) {
  if (!kit::OwnsNode(w, r, ops.store, node_id, "node") || !filekit::RootNodeAllowed(w, r, ops.store, node_id)) return std::nullopt;
  auto n = ops.store->GetNode(r.Context(), node_id);
  if (!n || n->DeletedAt) {
    kit::WriteErrorText(w, 404, "node not found");
    return std::nullopt;
  }
  int lv = ops.level(r.Context(), *n);
  if (lv <= kit::kLevelNone) {
    kit::WriteErrorText(w, 404, "node not found");
    return std::nullopt;
  }
  return std::make_pair(std::move(*n), lv);
}

}  // namespace

void Meta::GetTags(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto c = tagCallerOf(ctx);
  if (!c) {
    kit::WriteErrorText(w, 401, "unauthenticated");
    return;
  }
  tagOps ops{Store.get(), ACL.get()};
  std::string node_text = r.QueryValue("node_id"), storage_text = r.QueryValue("storage_id");
  if (!node_text.empty()) {
    auto id = fm::ParseID(node_text);
    if (!id || *id <= 0) {
      kit::WriteErrorText(w, 400, "bad node_id");
      return;
    }
    auto node = tagNode(w, r, ops, *id);
    if (!node) return;
    auto tags = ops.visibleOnNode(ctx, *c, *id);
    if (!tags) {
      kit::WriteErrorText(w, 500, tags.error().message());
      return;
    }
    auto items = itemsOf(std::move(*tags));
    kit::WriteJSON(w, 200,
              nlohmann::ordered_json{{"node_id", *id},
                                     {"tags", namesOf(items)},
                                     {"items", tagItemsJSON(items)},
                                     {"can_edit_team", node->second >= kit::kLevelEditor}});
    return;
  }
  if (!storage_text.empty()) {
    auto id = fm::ParseID(storage_text);
    if (!id || *id <= 0) {
      kit::WriteErrorText(w, 400, "bad storage_id");
      return;
    }
    if (!kit::OwnsStorage(w, r, *id, "storage")) return;
    auto vocab = ops.visibleVocabulary(ctx, *c, *id);
    if (!vocab) {
      kit::WriteErrorText(w, 500, vocab.error().message());
      return;
    }
    auto items = itemsOf(std::move(*vocab));
    kit::WriteJSON(w, 200,
              nlohmann::ordered_json{{"storage_id", *id}, {"tags", namesOf(items)}, {"items", tagItemsJSON(items)}});
    return;
  }
  kit::WriteErrorText(w, 400, "node_id or storage_id required");
}

void Meta::SetTags(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto c = tagCallerOf(ctx);
  if (!c) {
    kit::WriteErrorText(w, 401, "unauthenticated");
    return;
  }
  auto body = http::ReadBody(r, kTagBodyLimit);
  if (!body) {
    kit::WriteErrorText(w, base::Is(body.error(), http::kErrBodyTooLarge) ? 413 : 400,
                   base::Is(body.error(), http::kErrBodyTooLarge) ? "request body too large" : "bad json");
    return;
  }
  tagsSetReq req;
  if (!decodeTagsSet(*body, req)) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (req.NodeID <= 0) {
    kit::WriteErrorText(w, 400, "bad node_id");
    return;
  }
  tagOps ops{Store.get(), ACL.get()};
  auto node = tagNode(w, r, ops, req.NodeID);
  if (!node) return;
  auto items = ops.set(ctx, *c, node->first, node->second, req.Tags, req.Kind, req.Items);
  if (!items) {
    const base::Error& err = items.error();
    if (badTagInput(err)) {
      kit::WriteErrorText(w, 400, err.message());
    } else if (base::Is(err, kErrTeamTagLevel)) {
      kit::WriteErrorText(w, 403, auth::TokenAllows(ctx, "write") ? err.message() : "token missing scope: write");
    } else {
      kit::WriteErrorText(w, 500, err.message());
    }
    return;
  }
  kit::WriteJSON(w, 200,
            nlohmann::ordered_json{{"ok", true},
                                   {"node_id", req.NodeID},
                                   {"tags", namesOf(*items)},
                                   {"items", tagItemsJSON(*items)}});
}

void Meta::ListAllTags(http::ResponseWriter& w, http::Request& r) {
  auto c = tagCallerOf(r.Context());
  if (!c) {
    kit::WriteErrorText(w, 401, "unauthenticated");
    return;
  }
  tagOps ops{Store.get(), ACL.get()};
  auto vocab = ops.visibleVocabulary(r.Context(), *c, 0);
  if (!vocab) {
    kit::WriteErrorText(w, 500, vocab.error().message());
    return;
  }
  auto items = itemsOf(std::move(*vocab));
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"tags", namesOf(items)}, {"items", tagItemsJSON(items)}});
}

void Meta::TaggedNodes(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto c = tagCallerOf(ctx);
  if (!c) {
    kit::WriteErrorText(w, 401, "unauthenticated");
    return;
  }
  std::string tag(base::TrimSpace(r.QueryValue("tag")));
  if (tag.empty()) {
    kit::WriteErrorText(w, 400, "tag required");
    return;
  }
  std::string kind = r.QueryValue("kind");
  if (!kind.empty() && kind != kTagPersonal && kind != kTagTeam) {
    kit::WriteErrorText(w, 400, "kind must be personal or team");
    return;
  }
  int64_t limit = parseLimit(r.QueryValue("limit"), 500, 1000);
  int64_t offset = parseLimit(r.QueryValue("offset"), 0, 1000000);
  auto [order, ok] = fm::ListOrderFrom(w, r, "modified", true);
  if (!ok) return;
  auto resolved = resolveTagIDs(ctx, Store.get(), *c, tag, kind);
  if (!resolved) {
    kit::WriteErrorText(w, 500, resolved.error().message());
    return;
  }
  auto fetched = Store->ListNodesByTagIDs(ctx, resolved->first, kTaggedFetch);
  if (!fetched) {
    kit::WriteErrorText(w, 500, fetched.error().message());
    return;
  }
  bool cut = static_cast<int64_t>(fetched->size()) >= kTaggedFetch;
  tagOps ops{Store.get(), ACL.get()};
  auto nodes = ops.visibleNodes(ctx, std::move(*fetched));
  listorder::SortNodes(nodes, order);
  int64_t total = static_cast<int64_t>(nodes.size());
  offset = std::min(offset, total);
  int64_t end = std::min(total, offset + limit);
  std::vector<model::Node> page(std::make_move_iterator(nodes.begin() + offset),
                                std::make_move_iterator(nodes.begin() + end));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : rows(ctx, std::move(page))) list.push_back(metaRowJSON(row));
  kit::WriteJSON(w, 200,
            nlohmann::ordered_json{{"nodes", std::move(list)},
                                   {"tag", resolved->second.empty() ? tag : resolved->second},
                                   {"kind", kind},
                                   {"limit", limit},
                                   {"offset", offset},
                                   {"total", total},
                                   {"truncated", cut || end < total},
                                   {"sort", order.String()}});
}

}  // namespace tavmo::handlers::meta
