// One index directory's database (index.db): the documents of the nodes in
// an FTS5 table keyed by node id, the signatures and storages beside them,
// the metadata keys, and our own term list: every term of the name and
// path fields with the number of documents that hold it, through which
// wildcard and typo-tolerant words are expanded (a trigram table over the
// terms finds substrings).
//
// Writes go through one writer connection behind a mutex; searches take a
// reader connection from a pool. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lib/fts/fts.h"

namespace tavmo::search {

// The document of one node.
struct doc {
  int64_t StorageID = 0;
  std::string Name;
  std::string Path;
  std::string NameNorm;
  std::string PathNorm;
  std::string Mime;
  std::string Type;
  std::string Content;
  std::string ContentSig;
};

// The database file inside an index directory.
inline constexpr std::string_view kIndexFile = "index.db";

class indexFile {
 public:
  // Makes the directory (mode 0700; it must not exist yet) and a fresh
  // index in it.
  static base::Result<std::unique_ptr<indexFile>> Create(const std::string& dir);
  // Opens the index of an existing directory; a directory without our
  // index.db is an error, never a fresh index.
  static base::Result<std::unique_ptr<indexFile>> OpenExisting(const std::string& dir);
  ~indexFile();

  // Writes the documents in one transaction, replacing those of the same
  // ids. With carry, each document first takes the stored content and
  // signature of its id (empty when there is none).
  base::Status Write(std::vector<std::pair<int64_t, doc>>& docs, bool carry);
  base::Status Delete(int64_t id);
  // Drops the documents in one transaction.
  base::Status Delete(const std::vector<int64_t>& ids);
  // The stored content and signature of id; two empty texts when there is
  // no document.
  std::pair<std::string, std::string> StoredContent(int64_t id);

  base::Result<std::string> Meta(std::string_view key);
  base::Status SetMeta(std::string_view key, std::string_view value);
  base::Result<uint64_t> Count();
  // Documents whose "type" field holds the term.
  base::Result<uint64_t> CountType(std::string_view type);

  struct row {
    int64_t id = 0;
    double relevance = 0;  // higher is better
    std::string name;
    std::string path;
    std::string snippet;  // the content fragment, marks as \x01 and \x02
  };
  struct restriction {
    bool restrict = false;
    std::vector<int64_t> include;
    std::vector<int64_t> exclude;
  };
  // Up to limit documents that match, best first. content picks the
  // content ranking (bm25) and its fragment; otherwise the name ranking
  // weighs each phrase of match by counts, the documents holding it
  // (blank-separated, in phrase order).
  base::Result<std::vector<row>> Query(const std::string& match, const restriction& r, int limit, bool content,
                                       std::string_view counts = {});

  // As Query for names, for a match made only of alternatives (any one
  // phrase matching is enough) and no restriction: the same rows in the
  // same order, ranked inside the engine in one pass over each phrase's
  // matches. total is the number of documents that match.
  base::Result<std::vector<row>> QueryAlternatives(const std::string& match, std::string_view counts, int limit,
                                                   size_t& total);

  // A term of the name and path fields and the documents that hold it.
  struct term {
    std::string text;
    int64_t docs = 0;
  };
  // Name and path terms that match the GLOB pattern, at most cap.
  base::Result<std::vector<term>> Expand(const std::string& glob, size_t cap);
  // Name and path terms within max edits of word that share its first
  // code point, at most cap.
  base::Result<std::vector<term>> Near(std::string_view word, int max, size_t cap);
  // The words with the documents whose names or paths hold them (0 for a
  // word no name or path holds).
  base::Result<std::vector<term>> Counted(const std::vector<std::string>& words);
  // The terms the word tokenizer makes of text.
  std::vector<std::string> Terms(std::string_view text);

  base::Status Close();

 private:
  indexFile() = default;
  base::Result<std::unique_ptr<fts::Conn>> reader();
  void giveBack(std::unique_ptr<fts::Conn> c);

  std::string dbPath_;
  std::mutex writeMu_;
  std::unique_ptr<fts::Conn> writer_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<fts::Conn>> idle_;
  bool closed_ = false;
};

}  // namespace tavmo::search
