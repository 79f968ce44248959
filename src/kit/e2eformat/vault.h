// What every vault reader and writer agrees on without a key: the vault
// block of the folder key file, the folder layout and file names, the
// plain headers of packs and index files, and the padded index sizes.
//
//   .tavmo-e2e.json                      the key file with its vault block
//   v/idx/<16 hex digits>.tvi            index generation g
//   v/idx/.tmp-...                       an index file still being written
//   v/p/<2 hex>/<32 hex>.tvp             a pack (2^n bytes)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::e2eformat {

inline const base::Sentinel kErrMalformedVaultKeyFile{"malformed vault key file"};
inline const base::Sentinel kErrNewerVault{"the vault was written by a newer tavmo"};
inline const base::Sentinel kErrBadVaultHeader{"bad vault header"};

inline constexpr int kVaultFormat = 1;
inline constexpr int kMinPackLog2 = 16;
inline constexpr int kMaxPackLog2 = 24;
inline constexpr size_t kPackHeaderSize = 32;
inline constexpr size_t kIndexHeaderSize = 40;
inline constexpr unsigned char kPackKind = 0x50;   // 'P'
inline constexpr unsigned char kIndexKind = 0x49;  // 'I'
inline constexpr uint64_t kMinIndexFileSize = 65536;
inline constexpr uint64_t kMaxIndexFileWritten = 33554432;  // 32 MiB
inline constexpr uint64_t kMaxIndexFileRead = 67108864;     // 64 MiB

struct VaultInfo {
  int V = 0;           // the vault format, 1 once accepted
  std::string ID;      // 16 bytes
  int PackLog2 = 0;    // n: packs are 2^n bytes
  // The id as 32 lower-case hex digits, the vault's name on the server.
  std::string IDHex() const;
};

// ParseVaultKeyFile's answer. Vault is whether the key file declares the
// vault feature (its req lists "vault"); Err, when set, says why such a
// key file is not an acceptable vault key file (kErrMalformedVaultKeyFile
// or kErrNewerVault); Info is filled only when Vault is true and Err unset.
struct VaultKeyFile {
  bool Vault = false;
  VaultInfo Info;
  std::optional<base::Error> Err;
};

VaultKeyFile ParseVaultKeyFile(std::string_view keyFile);

// Whether two key files carry the same v, req and vault members (compared
// in canonical form: white space and member order inside them do not
// count, the spelling of numbers does); other members are ignored.
bool SameVaultBlock(std::string_view a, std::string_view b);

// A 16-byte id from exactly 32 lower-case hex digits.
std::optional<std::string> ParseVaultID(std::string_view text);
// A generation from exactly 16 lower-case hex digits, not 0.
std::optional<uint64_t> ParseVaultGeneration(std::string_view text);

enum class VaultPathKind { Other = 0, KeyFile = 1, Pack = 2, Index = 3, Temp = 4 };

struct VaultPath {
  VaultPathKind Kind = VaultPathKind::Other;
  uint64_t Generation = 0;  // for an index
  std::string ID;           // for a pack, 16 bytes
};

// Classifies a path inside the vault folder (leading and trailing "/"
// ignored).
VaultPath ParseVaultPath(std::string_view path);

std::string VaultPackPath(std::string_view id);
std::string VaultIndexPath(uint64_t generation);

// Check the first bytes of a pack against the vault's n and the id of its
// name, or of an index file against the generation of its name; an error
// wraps kErrBadVaultHeader and says what is wrong.
base::Status CheckVaultPackHeader(std::string_view head, int packLog2, std::string_view id);
base::Status CheckVaultIndexHeader(std::string_view head, uint64_t generation);

// The Padmé size of a length of at least 1: L rounded up to a multiple of
// 2^(E - B), E the position of L's highest bit and B the bit length of E.
uint64_t VaultPadme(uint64_t length);
// The size of the index file that holds a body of that length: the
// greater of 65,536 and the Padmé size of the body plus header and tag.
uint64_t VaultIndexFileSize(uint64_t bodyLength);
// Whether an index file of that size may be read or accepted: 65,536 to
// 64 MiB and its own Padmé size.
bool ValidVaultIndexSize(uint64_t size);

}  // namespace tavmo::e2eformat
