// The names each file protocol goes by, in one table: the door it signs
// in through (the login guard's protocol and the source WithSource
// records), the permission and name it is admitted with, the origin its
// writes are tagged with in the catalogue's upkeep, and the name its
// connections register under as live sessions. Plain constants.
#pragma once

#include <array>
#include <string_view>

namespace tavmo::protocolauth {

struct Protocol {
  std::string_view Name;        // Admit's protocol name, as logged
  std::string_view Door;        // sign-in door: the login guard's protocol
  std::string_view Permission;  // the permission Admit requires
  std::string_view Origin;      // the protocol syncer's tag of its writes
  std::string_view Live;        // live-session name; empty: per-request sign-in
};

inline constexpr Protocol kS3{"s3", "s3", "access.s3", "s3", ""};
inline constexpr Protocol kWebDAV{"webdav", "dav", "access.webdav", "dav", ""};
inline constexpr Protocol kSFTP{"sftp", "sftp", "access.sftp", "sftp", "sftp"};
inline constexpr Protocol kFTP{"ftp", "ftp", "access.ftp", "ftp", "ftps"};
inline constexpr Protocol kNFS{"nfs", "nfs", "access.nfs", "nfs", "nfs"};

inline constexpr std::array<const Protocol*, 5> kProtocols{&kS3, &kWebDAV, &kSFTP, &kFTP, &kNFS};

}  // namespace tavmo::protocolauth
