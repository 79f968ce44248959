// The storage plug-in protocol, version 1: the records a plug-in and the
// host exchange, the address forms (a handshake line's and a registered
// remote plug-in's), the checks of a describe answer, and the reading of
// a plug-in's error answers as storage errors.
//
// A storage plug-in is a program of its own that serves one kind of
// storage: started by the server, it prints "TAVMO-PLUGIN/1 <address>"
// once it listens; registered as a remote service, it is reached at its
// address. Either way it answers HTTP calls under /v1/ that carry the
// bearer token. Everything here is plain data and pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backends/storage/registry.h"
#include "backends/storage/storage.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::storageplugin {

// The protocol version this host speaks.
inline constexpr int kProtocolVersion = 1;
// The first words of a handshake line (with the space).
inline constexpr std::string_view kHandshakePrefix = "TAVMO-PLUGIN/1 ";

// What a plug-in declares it can do (a missing flag is false).
struct Capabilities {
  bool Range = false;
  bool Write = false;
  bool Delete = false;
  bool Move = false;
  bool Copy = false;
  bool Mkdir = false;
  bool SetMtime = false;
  bool Watch = false;
  bool Presign = false;
  bool Multipart = false;

  // A plug-in that can write can also remove what it wrote.
  bool Writable() const { return Write && Delete; }
  bool operator==(const Capabilities&) const = default;
};

// The answer of GET /v1/describe.
struct DescribeResponse {
  int Protocol = 0;
  std::string Name;
  std::string Version;
  std::string Label;
  std::vector<storage::Field> Fields;
  storageplugin::Capabilities Capabilities;
};

// One entry as a plug-in sends it.
struct Object {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  std::string Kind;
  std::string Mime;
  std::string Etag;
  base::Time Mtime{};
  std::map<std::string, std::string> Metadata;

  // The storage entry: the path cleaned (cleanObjectPath), the name its
  // last element, kinds other than "dir", "file" and "symlink" read as
  // "file", a negative size as 0.
  storage::Object toStorage() const;
};

// One change of a watch stream; op, path and from pass on unchanged.
struct Event {
  std::string Op;
  std::string Path;
  std::string From;
};

// The answer of presign-upload and presign-download.
struct PresignResponse {
  std::string URL;
  std::string Method;
  std::map<std::string, std::string> Headers;
  base::Time ExpiresAt{};
};

// The answer of multipart/init.
struct MultipartInitResponse {
  std::string UploadID;
  std::vector<std::string> PartURLs;
};

// One uploaded part, as multipart/complete names it.
struct MultipartPart {
  int PartNumber = 0;
  std::string Etag;
};

// The error an answer outside 200-299 turns into, carried as the payload
// of a base::Error (found through any wrapping with asPluginError). Its
// text is "plugin: <message> (<code>, http <status>)", or without a
// message "plugin: <code> (http <status>)".
struct pluginError {
  int Status = 0;
  std::string Code;
  std::string Message;

  std::string Error() const;
};
base::Error newPluginError(int status, std::string code, std::string message);
// The pluginError err is or wraps, or nullptr.
const pluginError* asPluginError(const base::Error& err);

// Where a plug-in is reached: the network ("unix" or "tcp"), the address
// dialled (a socket path, or host and port) and the base every endpoint
// path is appended to.
struct Address {
  std::string Network;
  std::string Dial;
  std::string Base;
};

// "unix:/path", "tcp:<loopback IP>:port", "http://host[:port][/path]" or
// "https://...", with the protocol's messages for each refusal.
base::Result<Address> ParseAddress(std::string_view address);
// A handshake line's address: "unix:" with a socket strictly inside
// sockDir (symbolic links resolved), or a loopback "tcp:" address.
base::Result<Address> parseHandshake(std::string_view address, std::string_view sockDir);
// The name rule of plug-ins (describe names and catalogue rows alike): 1
// to 32 bytes of lower-case ASCII letters and digits, "-" and "_" after
// the first.
bool validName(std::string_view name);
// The first rule of a describe answer that fails, or success.
base::Status ValidateDescribe(const DescribeResponse& d);
// A plug-in's error answer as the storage error it names (not_found,
// read_only, unsupported, or a 404 without a code); any other error as
// it came.
base::Error mapErr(const base::Error& err);
base::Status mapErr(base::Status st);

// A path cleaned as an absolute slash path, without its leading "/"
// (the root gives "").
std::string cleanObjectPath(std::string_view p);

}  // namespace tavmo::storageplugin
