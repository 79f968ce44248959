// The FTP storage driver: a storage's files in a folder of a remote FTP
// server, optionally under explicit TLS. One control connection per
// storage, kept between operations and used by one operation at a time (a
// download holds it until its body is closed); every operation runs under
// the stall and retry policy.
#pragma once

#include <filesystem>
#include <string>

#include "backends/storage/registry.h"

namespace tavmo::storage::ftp {

// Registers the descriptor and the factory once (later calls do nothing).
void Register();
Descriptor FTPDescriptor();
// The folder Copy spools its file through (the server's data folder); the
// system's temporary folder until set.
void SetCopyFolder(std::filesystem::path dir);

}  // namespace tavmo::storage::ftp
