// The SFTP storage driver: a storage's files in a folder of a remote host
// reached over SSH. One SSH connection with its SFTP client serves every
// call of a storage at once; it is dialled on first use, replaced when it
// dies, and every call runs under the stall and retry policy. The host key
// is checked before any credential is sent: any key (an explicit switch),
// one pinned key, or a known-hosts file with trust on first use.
#pragma once

#include <filesystem>

#include "backends/storage/registry.h"

namespace tavmo::storage::sftp {

// Registers the descriptor and the factory once (later calls do nothing).
void Register();
Descriptor SFTPDescriptor();
// The folder key_path must lie in (the server's key folder); key_path is
// refused until it is set.
void SetKeyFolder(std::filesystem::path dir);

}  // namespace tavmo::storage::sftp
