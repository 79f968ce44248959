// Transfers: copying one item (a file, or a folder with everything below
// it) from one storage to another, streaming each file and verifying its
// size, and the free-name helpers the file manager shares with the runner.
//
// Stateless; a transfer runs on its caller's thread. The progress callback
// may be read concurrently by whoever it feeds, so it should add atomically.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "files/callerfs/freename.h"
#include "files/ops/service.h"
#include "backends/storage/storage.h"

namespace tavmo::ops {

// Called once a destination folder exists, before its entries are copied.
using DirCallback = std::function<void(std::string_view src, std::string_view dst)>;
// Called after each verified file.
using FileCallback = std::function<void(std::string_view src, std::string_view dst, int64_t size)>;
// Bytes read from the source.
using ProgressCallback = std::function<void(int64_t)>;

// The payload of Transfer's error when the destination (a single file, or
// the folder made for a folder's copy) was taken meanwhile: nothing was
// written, another name may be tried.
struct TargetTaken {};

// What a copy carried, for the move that deletes it from the source
// afterwards: each file with the size and modification time it had when
// it was copied, and each folder, parents before their children. Paths
// are the source's; a target is the destination root plus the same tail.
struct Carried {
  struct File {
    std::string path;
    int64_t size = 0;
    base::Time mtime;
  };
  std::string srcRoot, dstRoot;
  std::vector<File> files;
  std::vector<std::string> folders;
  std::string targetOf(std::string_view src) const;
};

// Copies src on sd to dst on dd and answers the entries it left out (links,
// folders too deep or leading back into the copy). With resume, dst is the target an earlier,
// interrupted run of the same operation chose: files already there with
// the source's size and modification time are kept as they are, others
// replaced; without, a file never replaces one that is there, and the
// destination folder of a folder is made anew where the driver can.
base::Result<std::vector<Skipped>> Transfer(const base::Context& ctx, storage::Driver& sd, storage::Driver& dd,
                                            std::string_view src, std::string_view dst, const DirCallback& onDir,
                                            const FileCallback& onFile, const ProgressCallback& onProgress,
                                            bool resume = false, Carried* carried = nullptr);
// Deletes from sd what a copy carried, and nothing else: a file only while
// it still has the size and modification time it was copied with and its
// copy on dd is there with that size; a folder only once nothing but the
// system's own entries (".thumbs", ...) is left in it. What stays is
// answered, each with its reason ("changed": changed since it was copied;
// "not_carried": in the source but not in the copy). onRemoved hears each
// path removed, files before the folders that held them.
base::Result<std::vector<Skipped>> RemoveCarried(const base::Context& ctx, storage::Driver& sd, storage::Driver& dd,
                                                 const Carried& carried,
                                                 const std::function<void(std::string_view)>& onRemoved = nullptr);
}  // namespace tavmo::ops
