#include "content/comments/comments.h"

#include "base/strings.h"

namespace tavmo::comments {

namespace {
bool commentsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if (!commentsContinuation(c)) ++n;
  return n;
}

std::string FirstCodePoints(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!commentsContinuation(static_cast<unsigned char>(s[i]))) {
      if (seen == n) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

base::Result<std::vector<model::NodeComment>> Service::List(const base::Context& ctx, int64_t node_id) const {
  if (!Store) return base::Fail(kErrNoStore);
  auto got = Store->ListNodeComments(ctx, node_id);
  if (!got) return base::Fail(got.error());
  std::vector<model::NodeComment> live;
  for (auto& c : *got)
    if (!c.DeletedAt) live.push_back(std::move(c));
  return live;
}

base::Result<model::NodeComment> Service::Add(const base::Context& ctx, int64_t node_id, int64_t user_id,
                                              std::string_view body) const {
  if (!Store) return base::Fail(kErrNoStore);
  std::string_view text = base::TrimSpace(body);
  size_t n = CodePoints(text);
  if (n == 0 || n > kMaxBody) return base::Fail(kErrBody);
  model::NodeComment c;
  c.NodeID = node_id;
  c.UserID = user_id;
  c.Body = std::string(text);
  auto created = Store->CreateNodeComment(ctx, c);
  if (!created) return base::Fail(created.error());
  auto back = Store->GetNodeComment(ctx, created->ID);
  if (!back) return *created;
  return *back;
}

base::Result<model::NodeComment> Service::Delete(const base::Context& ctx, int64_t comment_id,
                                                 const model::User* user) const {
  if (!Store) return base::Fail(kErrNoStore);
  if (user == nullptr) return base::Fail(kErrForbidden);
  auto c = Store->GetNodeComment(ctx, comment_id);
  if (!c || c->DeletedAt) return base::Fail(kErrNotFound);
  if (c->UserID != user->ID && user->Role != "admin") return base::Fail(kErrForbidden);
  if (!Store->SoftDeleteNodeComment(ctx, comment_id)) return base::Fail(kErrNotFound);
  return *c;
}

}  // namespace tavmo::comments
