// The SMB storage driver: a storage's files in a folder of an SMB share (a
// NAS or a Windows server), over libsmbclient with SMB2 or later and NTLMv2.
// One session (client context, logged-on connection, connected share) per
// storage serves every call; it is made on first use, dropped when a call
// shows it broken, and every call runs under the stall and retry policy.
// libsmbclient keeps its own sockets, so its request timeout (the attempt
// timeout) stands in for the silence watch.
#pragma once

#include "backends/storage/registry.h"

namespace tavmo::storage::smb {

// Registers the descriptor and the factory once (later calls do nothing).
void Register();
Descriptor SMBDescriptor();

}  // namespace tavmo::storage::smb
