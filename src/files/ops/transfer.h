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
#include "files/ops/freename.h"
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

// Copies src on sd to dst on dd and answers the entries it left out (links,
// folders too deep or leading back into the copy). With resume, dst is the target an earlier,
// interrupted run of the same operation chose: files already there with
// the source's size and modification time are kept as they are, others
// replaced; without, a file never replaces one that is there, and the
// destination folder of a folder is made anew where the driver can.
base::Result<std::vector<Skipped>> Transfer(const base::Context& ctx, storage::Driver& sd, storage::Driver& dd,
                                            std::string_view src, std::string_view dst, const DirCallback& onDir,
                                            const FileCallback& onFile, const ProgressCallback& onProgress,
                                            bool resume = false);
// A free path near wanted on the destination, with copy names.
base::Result<std::string> UniqueDest(const base::Context& ctx, storage::Driver& dd, std::string_view wanted,
                                     const std::vector<TakenFunc>& taken = {},
                                     const EncryptedNameTest& looksEncrypted = nullptr);
// src itself when wanted normalises to it (a move onto itself); otherwise a
// free path with copy names.
base::Result<std::string> MoveDest(const base::Context& ctx, storage::Driver& d, std::string_view src,
                                   std::string_view wanted, const std::vector<TakenFunc>& taken = {},
                                   const EncryptedNameTest& looksEncrypted = nullptr);

}  // namespace tavmo::ops
