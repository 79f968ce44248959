// A small vault writer for tests and for the test tool's fixtures: puts
// files' encrypted bodies into packs of the vault folder and seals index
// generations. It is not the vault writer (no limits, no sink, no
// recovery after a failed upload); tests make vaults with it to read back.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "content/e2ecrypt/content.h"
#include "content/e2ecrypt/random.h"
#include "content/e2ecrypt/vaultindex.h"
#include "content/e2ecrypt/vaultkeys.h"
#include "content/e2ecrypt/vaulttree.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/e2eformat/vault.h"

namespace tavmo::e2ecrypt::testvault {

class Writer {
 public:
  Writer(std::filesystem::path dir, const VaultKeys& keys, int packLog2, RandomSource* rnd = nullptr)
      : dir_(std::move(dir)), keys_(keys), packLog2_(packLog2), rnd_(rnd) {}

  // Encrypts plain in chunks of 2^chunkLog2 and puts it in the tree at path.
  base::Status Put(VaultTree& tree, std::string_view path, std::string_view plain, int64_t mtime, int chunkLog2 = 20) {
    std::shared_ptr<VaultContent> content;
    if (!plain.empty()) {
      content = std::make_shared<VaultContent>();
      content->ID = TRY(RandomBytes(rnd_, 16));
      content->ChunkLog2 = chunkLog2;
      auto gcm = TRY(keys_.ContentAEAD(content->ID));
      const size_t chunk = size_t{1} << chunkLog2;
      const size_t chunks = (plain.size() + chunk - 1) / chunk;
      std::string body;
      for (size_t i = 0; i < chunks; i++) {
        body += TRY(gcm.SealWithNonce(ChunkNonce(std::string(7, '\0'), static_cast<uint32_t>(i), i + 1 == chunks),
                                      plain.substr(i * chunk, chunk)));
      }
      std::string_view rest = body;
      while (!rest.empty()) {
        if (!open_ || room() == 0) TRY(NewPack());
        size_t n = std::min(room(), rest.size());
        content->Extents.push_back({packID_, pack_.size(), n});
        pack_.append(rest.substr(0, n));
        rest.remove_prefix(n);
      }
    }
    TRY(tree.PutFile(path, mtime, static_cast<int64_t>(plain.size()), content));
    return base::Ok();
  }

  // Closes the open pack and seals the tree as generation g.
  base::Status Commit(const VaultTree& tree, uint64_t generation, const std::vector<VaultGrave>& graves = {}) {
    TRY(FlushPack());
    auto body = TRY(EncodeVaultBody(tree, graves));
    std::string salt = TRY(RandomBytes(rnd_, 16));
    std::string file = TRY(SealVaultIndex(keys_, generation, body.Body, salt));
    return WriteFile(e2eformat::VaultIndexPath(generation), file);
  }

 private:
  size_t room() const { return (size_t{1} << packLog2_) - pack_.size(); }

  base::Status NewPack() {
    TRY(FlushPack());
    packID_ = TRY(RandomBytes(rnd_, 16));
    pack_ = std::string(e2eformat::kVaultMagic);
    pack_.push_back(1);
    pack_.push_back(static_cast<char>(e2eformat::kPackKind));
    pack_.push_back(static_cast<char>(packLog2_));
    pack_.append(5, '\0');
    pack_ += packID_;
    open_ = true;
    return base::Ok();
  }

  base::Status FlushPack() {
    if (!open_) return base::Ok();
    pack_ += TRY(RandomBytes(rnd_, room()));
    open_ = false;
    return WriteFile(e2eformat::VaultPackPath(packID_), pack_);
  }

  base::Status WriteFile(const std::string& rel, std::string_view bytes) {
    std::filesystem::path p = dir_ / rel;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return base::Fail(base::Errorf("cannot write {}", p.string()));
    return base::Ok();
  }

  std::filesystem::path dir_;
  const VaultKeys& keys_;
  int packLog2_;
  RandomSource* rnd_;
  bool open_ = false;
  std::string packID_, pack_;
};

}  // namespace tavmo::e2ecrypt::testvault
