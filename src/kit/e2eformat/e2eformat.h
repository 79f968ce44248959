// The end-to-end encryption formats as any reader sees them without a key:
// the magics and file names, the shape of an encrypted name, the escrow
// public key, and the vault's key-file block, paths, headers and padded
// sizes (vault.h). Nothing here holds or derives a key; the server runs
// these checks on what clients upload, so every function answers hostile
// input with false or an error value, never a crash. Safe from any thread.
#pragma once

#include <string_view>

namespace tavmo::e2eformat {

// The folder key file's name.
inline constexpr std::string_view kKeyFileName = ".tavmo-e2e.json";
// The first 8 bytes of an encrypted content, a standalone encrypted file
// and a vault pack or index file.
inline constexpr std::string_view kContentMagic = "tavmoe2e";
inline constexpr std::string_view kTveMagic = "tavmotve";
inline constexpr std::string_view kVaultMagic = "tavmovlt";
// Long encrypted names: the stub's and the sidecar's endings.
inline constexpr std::string_view kLongStubExt = ".tvl";
inline constexpr std::string_view kSidecarExt = ".tvl.name";

// Whether a stored name has the shape of an encrypted name: a long-name
// sidecar or stub (43 base64url characters before ".tvl.name" or ".tvl"),
// or 23 or more base64url characters, either of them possibly followed by
// a folder-id suffix ("." and 22 base64url characters). Only the shape is
// tested: a long hexadecimal name looks encrypted too.
bool LooksEncryptedName(std::string_view name);

// Whether every byte is of the base64url alphabet (A-Z, a-z, 0-9, '-', '_');
// true for the empty text.
bool IsBase64URLText(std::string_view s);

}  // namespace tavmo::e2eformat
