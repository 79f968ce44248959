// ListObjects (version 1) and ListObjectsV2: a depth-first walk of the
// storage through its driver in key order, from the folder the prefix
// names, filtered by prefix, delimiter, start key and what the caller may
// see. A walk that runs past its deadline answers what it collected and a
// continuation from where it stopped.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <set>

#include "access/linkscope/linkscope.h"
#include "base/strings.h"
#include "kit/syspath/syspath.h"
#include "protocols/s3/answers.h"
#include "protocols/s3/handler.h"
#include "protocols/s3/keys.h"

namespace tavmo::s3 {

namespace {

constexpr int kMaxKeysCap = 1000;
// Folders of more entries than a page holds keep their sorted listing for
// the pages that follow, this long at most.
constexpr size_t kKeptListingMin = kMaxKeysCap;
constexpr size_t kKeptListings = 32;
constexpr auto kKeptListingFor = std::chrono::seconds(30);

struct listParams {
  bool v2 = false;
  std::string prefix, delimiter, startKey, continuation, startAfter, marker, encoding;
  int maxKeys = kMaxKeysCap;
};

const base::Sentinel kErrBadMaxKeys{"Provided max-keys not an integer or within integer range"};
const base::Sentinel kErrBadEncoding{"Invalid Encoding Method specified in Request"};

base::Result<listParams> parseListParams(const http::Request& r) {
  base::Values q = r.url.Query();
  listParams p;
  p.v2 = q.Get("list-type") == "2";
  p.prefix = q.Get("prefix");
  p.delimiter = q.Get("delimiter");
  p.encoding = q.Get("encoding-type");
  if (!p.encoding.empty() && p.encoding != "url") return base::Fail(kErrBadEncoding);
  if (q.Has("max-keys")) {
    std::string v = q.Get("max-keys");
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return base::Fail(kErrBadMaxKeys);
    p.maxKeys = std::min(n, kMaxKeysCap);
  }
  if (p.v2) {
    p.continuation = q.Get("continuation-token");
    p.startAfter = q.Get("start-after");
    p.startKey = !p.continuation.empty() ? KeyFromToken(p.continuation) : p.startAfter;
  } else {
    p.marker = q.Get("marker");
    p.startKey = p.marker;
  }
  return p;
}

bool segmentsClear(std::string_view key) { return !syspath::InDir(key); }

}  // namespace

std::string KeyFromToken(std::string_view token) {
  if (token.starts_with('~')) {
    if (auto key = base::Base64RawURLDecode(token.substr(1))) return *key;
  }
  return std::string(token);
}

std::string TokenForKey(std::string_view key) { return "~" + base::Base64RawURLEncode(key); }

namespace {

// A folder's entries as keys ("folder/name", "folder/name/" for folders),
// in key order.
struct sortedFolder {
  std::vector<storage::Object> objects;                 // as the driver listed them
  std::vector<std::pair<std::string, size_t>> entries;  // key, index into objects
  std::chrono::steady_clock::time_point made;
  uint64_t generation = 0;
};

}  // namespace

struct Handler::listingCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const sortedFolder>> byFolder;  // storage id, NUL, folder
  std::atomic<uint64_t> generation{0};

  static std::string key(int64_t storage_id, const std::string& folder) {
    return std::to_string(storage_id) + '\0' + folder;
  }
  std::shared_ptr<const sortedFolder> find(int64_t storage_id, const std::string& folder) {
    std::lock_guard lk(mu);
    auto it = byFolder.find(key(storage_id, folder));
    if (it == byFolder.end()) return nullptr;
    if (it->second->generation != generation.load() ||
        std::chrono::steady_clock::now() - it->second->made > kKeptListingFor) {
      byFolder.erase(it);
      return nullptr;
    }
    return it->second;
  }
  void keep(int64_t storage_id, const std::string& folder, std::shared_ptr<const sortedFolder> list) {
    std::lock_guard lk(mu);
    if (byFolder.size() >= kKeptListings) {
      auto oldest = std::min_element(byFolder.begin(), byFolder.end(),
                                     [](const auto& a, const auto& b) { return a.second->made < b.second->made; });
      byFolder.erase(oldest);
    }
    byFolder[key(storage_id, folder)] = std::move(list);
  }
};

std::shared_ptr<Handler::listingCache> Handler::newListingCache() { return std::make_shared<listingCache>(); }

void Handler::listingsChanged() {
  ++listings_->generation;
  std::lock_guard lk(listings_->mu);
  listings_->byFolder.clear();
}

// One listing request's walk.
class Handler::lister {
 public:
  lister(Handler& h, const base::Context& ctx, storage::Driver& drv, int64_t storage_id, const acl::Set& set,
         const PrincipalPtr& p, const listParams& params, base::Time deadline)
      : h_(h), ctx_(ctx), drv_(drv), storageID_(storage_id), set_(set), p_(p), q_(params), deadline_(deadline) {}

  // A listed key and its object, held in the sorted folder listings the
  // lister keeps.
  struct entry {
    const std::string* key;
    const storage::Object* obj;
  };
  std::vector<entry> contents;
  std::vector<std::string> prefixes;
  bool truncated = false;
  std::string next;

  base::Status run() {
    // No key asked for: an empty page that is not cut short.
    if (q_.maxKeys == 0) return base::Ok();
    size_t slash = q_.prefix.rfind('/');
    return walk(slash == std::string::npos ? std::string() : q_.prefix.substr(0, slash));
  }

 private:
  size_t collected() const { return contents.size() + prefixes.size(); }

  void markTruncated() {
    truncated = true;
    next = contents.empty() ? std::string() : *contents.back().key;
    if (!prefixes.empty() && prefixes.back() > next) next = prefixes.back();
  }

  // Past the deadline: stop, continuing after the last key looked at, so
  // the next page makes progress even when nothing was collected.
  bool outOfTime(const std::string& looked_at) {
    if (base::Now() < deadline_) return false;
    markTruncated();
    if (looked_at > next) next = looked_at;
    return true;
  }

  // The folder's sorted entries: kept ones for a later page of a listing,
  // else listed now (and kept when the folder is large).
  base::Result<std::shared_ptr<const sortedFolder>> sorted(const std::string& folder) {
    bool laterPage = !q_.startKey.empty();
    if (laterPage) {
      if (auto kept = h_.listings_->find(storageID_, folder)) return kept;
    }
    uint64_t generation = h_.listings_->generation.load();
    auto listed = drv_.List(ctx_, folder);
    if (!listed) return base::Fail(listed.error());
    auto out = std::make_shared<sortedFolder>();
    out->objects = std::move(*listed);
    out->entries.reserve(out->objects.size());
    for (size_t i = 0; i < out->objects.size(); ++i) {
      const storage::Object& o = out->objects[i];
      std::string key = folder.empty() ? o.Name : folder + "/" + o.Name;
      if (o.Kind == storage::KindDir) key += '/';
      out->entries.emplace_back(std::move(key), i);
    }
    std::sort(out->entries.begin(), out->entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out->made = std::chrono::steady_clock::now();
    out->generation = generation;
    if (out->entries.size() > kKeptListingMin) h_.listings_->keep(storageID_, folder, out);
    return std::shared_ptr<const sortedFolder>(std::move(out));
  }

  // The first entry that can hold a key after the start key: the folder on
  // the start key's path when there is one, else the first key past it.
  size_t firstAfterStart(const sortedFolder& f, const std::string& folder) const {
    const auto& v = f.entries;
    if (q_.startKey.empty()) return 0;
    auto less = [](const auto& e, const std::string& k) { return e.first < k; };
    auto upper = std::upper_bound(v.begin(), v.end(), q_.startKey,
                                  [](const std::string& k, const auto& e) { return k < e.first; });
    size_t from = static_cast<size_t>(upper - v.begin());
    std::string base = folder.empty() ? std::string() : folder + "/";
    if (q_.startKey.starts_with(base)) {
      size_t slash = q_.startKey.find('/', base.size());
      if (slash != std::string::npos) {
        std::string dir = q_.startKey.substr(0, slash + 1);
        auto at = std::lower_bound(v.begin(), v.end(), dir, less);
        if (at != v.end() && at->first == dir) from = std::min(from, static_cast<size_t>(at - v.begin()));
      }
    }
    return from;
  }

  base::Status walk(const std::string& folder) {
    auto listed = sorted(folder);
    if (!listed) {
      if (base::Is(listed.error(), storage::ErrNotFound)) return base::Ok();
      return base::Fail(listed.error());
    }
    held_.push_back(*listed);
    const sortedFolder& f = **listed;
    for (size_t i = firstAfterStart(f, folder); i < f.entries.size(); ++i) {
      const std::string& key = f.entries[i].first;
      const storage::Object& obj = f.objects[f.entries[i].second];
      if (truncated) break;
      if (obj.Kind == storage::KindDir) {
        TRY(emitDir(key));
      } else if (linkscope::Opens(obj)) {
        emitKey(key, obj);
      }
      if (!truncated && outOfTime(key)) break;
    }
    return base::Ok();
  }

  base::Status emitDir(const std::string& p) {
    if (!(p.starts_with(q_.prefix) || q_.prefix.starts_with(p))) return base::Ok();
    // A folder wholly at or before the start key holds nothing to list.
    if (!q_.startKey.empty() && p < q_.startKey && !q_.startKey.starts_with(p)) return base::Ok();
    std::string folder = p.substr(0, p.size() - 1);
    if (!descendable(folder)) return base::Ok();
    if (!q_.delimiter.empty() && p.starts_with(q_.prefix)) {
      size_t i = p.find(q_.delimiter, q_.prefix.size());
      if (i != std::string::npos) {
        addPrefix(p.substr(0, i + q_.delimiter.size()));
        return base::Ok();
      }
    }
    return walk(folder);
  }

  void emitKey(const std::string& key, const storage::Object& obj) {
    if (!key.starts_with(q_.prefix)) return;
    if (!q_.startKey.empty() && key <= q_.startKey) return;
    if (!visible(key)) return;
    if (!q_.delimiter.empty()) {
      size_t i = key.find(q_.delimiter, q_.prefix.size());
      if (i != std::string::npos) {
        addPrefix(key.substr(0, i + q_.delimiter.size()));
        return;
      }
    }
    if (collected() < static_cast<size_t>(q_.maxKeys)) {
      contents.push_back({&key, &obj});
    } else {
      markTruncated();
    }
  }

  void addPrefix(const std::string& prefix) {
    if (seen_.contains(prefix)) return;
    if (!q_.startKey.empty() && prefix <= q_.startKey) return;
    if (collected() < static_cast<size_t>(q_.maxKeys)) {
      seen_.insert(prefix);
      prefixes.push_back(prefix);
    } else {
      markTruncated();
    }
  }

  bool visible(const std::string& key) const {
    return segmentsClear(key) && h_.withinConfinement(p_, key) && set_.CanSee(key);
  }

  bool descendable(const std::string& folder) const {
    if (!segmentsClear(folder)) return false;
    if (p_->Confine && !p_->Confine->Rel.empty()) {
      const std::string& rel = p_->Confine->Rel;
      bool inside = h_.withinConfinement(p_, folder);
      bool above = (rel + "/").starts_with(folder + "/");
      if (!inside && !above) return false;
    }
    return set_.CanSee(folder);
  }

  Handler& h_;
  const base::Context& ctx_;
  storage::Driver& drv_;
  int64_t storageID_;
  const acl::Set& set_;
  const PrincipalPtr& p_;
  const listParams& q_;
  base::Time deadline_;
  std::set<std::string> seen_;
  std::vector<std::shared_ptr<const sortedFolder>> held_;  // what contents points into
};

void Handler::listObjects(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st) {
  const base::Context& ctx = r.Context();
  auto parsed = parseListParams(r);
  if (!parsed) return WriteError(w, r, 400, "InvalidArgument", parsed.error().message());
  const listParams& q = *parsed;
  // A prefix no key can start with (an empty or dot segment) matches
  // nothing: the listing is empty, as for any prefix without keys.
  bool matchesNone = false;
  if (auto bad = PrefixError(q.prefix); !bad) {
    if (base::Is(bad.error(), ErrKeyTooLong)) {
      KeyAnswer a = KeyErrorCode(bad.error());
      return WriteError(w, r, 400, a.Code, a.Message);
    }
    matchesNone = true;
  }
  auto drv = driverOf(st);
  if (!drv) return WriteError(w, r, 500, "InternalError", "storage unavailable");
  auto set = p->ACL(ctx, &st);
  if (!set) return WriteError(w, r, 500, "InternalError", set.error().message());
  lister l(*this, ctx, **drv, st.ID, *set, p, q, base::Now() + cfg_.ListDeadline);
  if (!matchesNone) {
    if (auto st2 = l.run(); !st2) return StorageFailed(w, r, true, st2.error());
  }

  bool url = q.encoding == "url";
  auto enc = [url](std::string_view s) { return url ? URLEncodeKey(s) : std::string(s); };
  xml::Writer x = S3Doc();
  x.Open(kXMLNS, "ListBucketResult");
  x.Leaf(kXMLNS, "Name", st.Name);
  x.Leaf(kXMLNS, "Prefix", enc(q.prefix));
  if (!q.delimiter.empty()) x.Leaf(kXMLNS, "Delimiter", enc(q.delimiter));
  x.Leaf(kXMLNS, "MaxKeys", std::to_string(q.maxKeys));
  x.Leaf(kXMLNS, "IsTruncated", l.truncated ? "true" : "false");
  if (!q.encoding.empty()) x.Leaf(kXMLNS, "EncodingType", q.encoding);
  base::Values query = r.url.Query();
  if (q.v2) {
    // Version 2 counts what it answers; the token and the start key come
    // back as sent.
    x.Leaf(kXMLNS, "KeyCount", std::to_string(l.contents.size() + l.prefixes.size()));
    if (query.Has("continuation-token")) x.Leaf(kXMLNS, "ContinuationToken", q.continuation);
    if (l.truncated && !l.next.empty()) x.Leaf(kXMLNS, "NextContinuationToken", TokenForKey(l.next));
    if (query.Has("start-after")) x.Leaf(kXMLNS, "StartAfter", enc(q.startAfter));
  } else {
    // Version 1 always says where it started, "" for the beginning.
    x.Leaf(kXMLNS, "Marker", enc(q.marker));
    if (l.truncated && !l.next.empty()) x.Leaf(kXMLNS, "NextMarker", enc(l.next));
  }
  for (const auto& e : l.contents) {
    x.Open(kXMLNS, "Contents");
    if (url) {
      x.Leaf(kXMLNS, "Key", URLEncodeKey(*e.key));
    } else {
      x.Leaf(kXMLNS, "Key", *e.key);
    }
    x.Leaf(kXMLNS, "LastModified", AmzTime(e.obj->Mtime));
    x.Leaf(kXMLNS, "ETag", knownETag(st.ID, *e.key, *e.obj));
    x.Leaf(kXMLNS, "Size", std::to_string(e.obj->Size));
    x.Leaf(kXMLNS, "StorageClass", "STANDARD");
    x.Close();
  }
  for (const auto& pre : l.prefixes) x.Open(kXMLNS, "CommonPrefixes").Leaf(kXMLNS, "Prefix", enc(pre)).Close();
  WriteXML(w, r, 200, x.Take());
}

std::string Handler::knownETag(int64_t storage_id, std::string_view key, const storage::Object& obj) const {
  if (!obj.Etag.empty()) return obj.Etag.starts_with('"') ? obj.Etag : "\"" + obj.Etag + "\"";
  if (auto hit = etags_.Get(ETagCache::Key(storage_id, key, obj.Size, obj.Mtime))) return "\"" + *hit + "\"";
  return "";
}

}  // namespace tavmo::s3
