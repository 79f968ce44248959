#include "lib/sftp/server.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/io.h"
#include "base/strings.h"

namespace tavmo::sftp {

namespace {

const base::Error& invalidHandle() {
  static const base::Error e = StatusError(kFailure, "invalid handle");
  return e;
}

}  // namespace

std::string CleanRequestPath(std::string_view p) {
  std::string joined = "/";
  joined.append(p);
  return base::CleanPath(joined);
}

RequestServer::RequestServer(FileSystem& fs, ServerOptions opts) : fs_(fs), opts_(opts) {}

RequestServer::~RequestServer() { Close(base::Error(base::kErrUnexpectedEOF)); }

void RequestServer::Close(const base::Error& why) {
  auto handles = std::move(handles_);
  handles_.clear();
  for (auto& [name, e] : handles) {
    if (!e.file) continue;
    e.file->TransferError(why);
    (void)e.file->Close();
  }
}

void RequestServer::status(std::string& out, uint32_t id, Code code, std::string_view text) {
  Encoder e(out);
  e.Begin(kStatus);
  e.U32(id);
  e.U32(code);
  e.String(text.empty() ? CodeText(code) : text);
  e.String("en");
  e.End();
}

void RequestServer::fail(std::string& out, uint32_t id, const base::Error& err) {
  Code code = CodeOf(err);
  std::string_view text = err.message();
  if (code == kOK) code = kFailure;
  status(out, id, code, text);
}

void RequestServer::attrs(std::string& out, uint32_t id, const FileInfo& fi) {
  Encoder e(out);
  e.Begin(kAttrs);
  e.U32(id);
  e.WriteAttrs(AttrsOf(fi));
  e.End();
}

RequestServer::entry* RequestServer::find(std::string_view handle) {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &it->second;
}

std::string RequestServer::newHandle(entry e) {
  std::string name = std::to_string(++nextHandle_);
  handles_.emplace(name, std::move(e));
  return name;
}

base::Status RequestServer::Handle(std::string_view packet, std::string& out) {
  if (packet.size() < 5) return base::Fail(ErrBadPacket);
  Decoder d(packet.substr(4));
  uint8_t type = d.U8();
  if (!initialised_) {
    if (type != kInit) return base::Fail(base::Wrap(ErrBadPacket, "the session did not begin with INIT"));
    initialised_ = true;
    // Every client speaks at least version 3; later versions fall back to it.
    Encoder e(out);
    e.Begin(kVersion);
    e.U32(3);
    e.String("posix-rename@openssh.com");
    e.String("1");
    e.String("statvfs@openssh.com");
    e.String("2");
    e.End();
    return base::Ok();
  }
  if (type == kInit || packet.size() < 9) return base::Fail(ErrBadPacket);
  uint32_t id = d.U32();
  request(type, id, d, out);
  return base::Ok();
}

void RequestServer::request(uint8_t type, uint32_t id, Decoder& d, std::string& out) {
  switch (type) {
    case kOpen: return onOpen(id, d, out);
    case kOpendir: return onOpendir(id, d, out);
    case kClose: return onClose(id, d, out);
    case kRead: return onRead(id, d, out);
    case kWrite: return onWrite(id, d, out);
    case kStat: return onStat(id, d, out, false);
    case kLstat: return onStat(id, d, out, true);
    case kFstat: return onFstat(id, d, out);
    case kSetstat: return onSetstat(id, d, out);
    case kFsetstat: return onFsetstat(id, d, out);
    case kReaddir: return onReaddir(id, d, out);
    case kRemove: return onRemove(id, d, out, false);
    case kRmdir: return onRemove(id, d, out, true);
    case kMkdir: return onMkdir(id, d, out);
    case kRealpath: return onRealpath(id, d, out);
    case kRename: return onRename(id, d, out);
    case kReadlink: return onReadlink(id, d, out);
    case kSymlink: return onSymlink(id, d, out);
    case kExtended: return extended(id, d, out);
    default: return status(out, id, kOpUnsupported, "");
  }
}

void RequestServer::handleReply(std::string& out, uint32_t id, std::string_view name) {
  Encoder e(out);
  e.Begin(kHandle);
  e.U32(id);
  e.String(name);
  e.End();
}

void RequestServer::nameReply(std::string& out, uint32_t id, std::string_view name) {
  Encoder e(out);
  e.Begin(kName);
  e.U32(id);
  e.U32(1);
  e.String(name);
  e.String(name);
  e.WriteAttrs(Attrs{});
  e.End();
}

void RequestServer::onOpen(uint32_t id, Decoder& d, std::string& out) {
  std::string path = CleanRequestPath(d.String());
  uint32_t flags = d.U32();
  Attrs a = d.ReadAttrs();
  if (!d.ok()) return badMessage(out, id);
  if (handles_.size() >= opts_.MaxHandles) return status(out, id, kFailure, "too many open handles");
  auto h = fs_.Open(path, flags, a);
  if (!h) return fail(out, id, h.error());
  handleReply(out, id, newHandle(entry{path, std::move(*h), {}, 0, false}));
}

void RequestServer::onOpendir(uint32_t id, Decoder& d, std::string& out) {
  std::string path = CleanRequestPath(d.String());
  if (!d.ok()) return badMessage(out, id);
  if (handles_.size() >= opts_.MaxHandles) return status(out, id, kFailure, "too many open handles");
  auto names = fs_.List(path);
  if (!names) return fail(out, id, names.error());
  handleReply(out, id, newHandle(entry{path, nullptr, std::move(*names), 0, true}));
}

void RequestServer::onClose(uint32_t id, Decoder& d, std::string& out) {
  std::string_view h = d.String();
  if (!d.ok()) return badMessage(out, id);
  auto it = handles_.find(h);
  if (it == handles_.end()) return fail(out, id, invalidHandle());
  entry e = std::move(it->second);
  handles_.erase(it);
  if (e.file) {
    if (auto st = e.file->Close(); !st) return fail(out, id, st.error());
  }
  ok(out, id);
}

void RequestServer::onRead(uint32_t id, Decoder& d, std::string& out) {
  std::string_view h = d.String();
  uint64_t off = d.U64();
  uint32_t len = d.U32();
  if (!d.ok()) return badMessage(out, id);
  entry* e = find(h);
  if (!e || !e->file) return fail(out, id, invalidHandle());
  if (off > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || len == 0) {
    return status(out, id, kEOF, "");
  }
  len = std::min(len, kMaxReadLength);
  // The data lands straight in the reply.
  size_t at = out.size();
  out.resize(at + 13 + len);
  auto n = e->file->ReadAt(out.data() + at + 13, len, static_cast<int64_t>(off));
  if (!n || *n == 0) {
    out.resize(at);
    if (!n) return fail(out, id, n.error());
    return status(out, id, kEOF, "");
  }
  out.resize(at + 13 + *n);
  StoreU32(out.data() + at, static_cast<uint32_t>(9 + *n));
  out[at + 4] = static_cast<char>(kData);
  StoreU32(out.data() + at + 5, id);
  StoreU32(out.data() + at + 9, static_cast<uint32_t>(*n));
}

void RequestServer::onWrite(uint32_t id, Decoder& d, std::string& out) {
  std::string_view h = d.String();
  uint64_t off = d.U64();
  std::string_view data = d.String();
  if (!d.ok()) return badMessage(out, id);
  entry* e = find(h);
  if (!e || !e->file) return fail(out, id, invalidHandle());
  if (off > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - data.size()) {
    return status(out, id, kFailure, "offset out of range");
  }
  if (auto st = e->file->WriteAt(data, static_cast<int64_t>(off)); !st) return fail(out, id, st.error());
  ok(out, id);
}

void RequestServer::onStat(uint32_t id, Decoder& d, std::string& out, bool lstat) {
  std::string path = CleanRequestPath(d.String());
  if (!d.ok()) return badMessage(out, id);
  auto fi = lstat ? fs_.Lstat(path) : fs_.Stat(path);
  if (!fi) return fail(out, id, fi.error());
  attrs(out, id, *fi);
}

void RequestServer::onFstat(uint32_t id, Decoder& d, std::string& out) {
  std::string_view h = d.String();
  if (!d.ok()) return badMessage(out, id);
  entry* e = find(h);
  if (!e) return fail(out, id, invalidHandle());
  auto fi = e->file ? e->file->Stat() : fs_.Stat(e->path);
  if (!fi) return fail(out, id, fi.error());
  attrs(out, id, *fi);
}

void RequestServer::onSetstat(uint32_t id, Decoder& d, std::string& out) {
  std::string path = CleanRequestPath(d.String());
  Attrs a = d.ReadAttrs();
  if (!d.ok()) return badMessage(out, id);
  if (auto st = fs_.Setstat(path, a); !st) return fail(out, id, st.error());
  ok(out, id);
}

void RequestServer::onFsetstat(uint32_t id, Decoder& d, std::string& out) {
  std::string_view h = d.String();
  Attrs a = d.ReadAttrs();
  if (!d.ok()) return badMessage(out, id);
  entry* e = find(h);
  if (!e) return fail(out, id, invalidHandle());
  auto st = e->file ? e->file->Setstat(a) : fs_.Setstat(e->path, a);
  if (!st) return fail(out, id, st.error());
  ok(out, id);
}

void RequestServer::onReaddir(uint32_t id, Decoder& d, std::string& out) {
  std::string_view h = d.String();
  if (!d.ok()) return badMessage(out, id);
  entry* e = find(h);
  if (!e || !e->dir) return fail(out, id, invalidHandle());
  readdir(id, *e, out);
}

void RequestServer::onRemove(uint32_t id, Decoder& d, std::string& out, bool dir) {
  std::string path = CleanRequestPath(d.String());
  if (!d.ok()) return badMessage(out, id);
  auto st = dir ? fs_.Rmdir(path) : fs_.Remove(path);
  if (!st) return fail(out, id, st.error());
  ok(out, id);
}

void RequestServer::onMkdir(uint32_t id, Decoder& d, std::string& out) {
  std::string path = CleanRequestPath(d.String());
  (void)d.ReadAttrs();
  if (!d.ok()) return badMessage(out, id);
  if (auto st = fs_.Mkdir(path); !st) return fail(out, id, st.error());
  ok(out, id);
}

void RequestServer::onRealpath(uint32_t id, Decoder& d, std::string& out) {
  std::string_view raw = d.String();
  if (!d.ok()) return badMessage(out, id);
  auto real = fs_.RealPath(raw);
  if (!real) return fail(out, id, real.error());
  nameReply(out, id, *real);
}

void RequestServer::onRename(uint32_t id, Decoder& d, std::string& out) {
  std::string from = CleanRequestPath(d.String());
  std::string to = CleanRequestPath(d.String());
  if (!d.ok()) return badMessage(out, id);
  if (auto st = fs_.Rename(from, to, false); !st) return fail(out, id, st.error());
  ok(out, id);
}

void RequestServer::onReadlink(uint32_t id, Decoder& d, std::string& out) {
  std::string path = CleanRequestPath(d.String());
  if (!d.ok()) return badMessage(out, id);
  auto target = fs_.Readlink(path);
  if (!target) return fail(out, id, target.error());
  nameReply(out, id, *target);
}

void RequestServer::onSymlink(uint32_t id, Decoder& d, std::string& out) {
  // OpenSSH's clients and servers send the target first.
  std::string target(d.String());
  std::string link = CleanRequestPath(d.String());
  if (!d.ok()) return badMessage(out, id);
  if (auto st = fs_.Symlink(target, link); !st) return fail(out, id, st.error());
  ok(out, id);
}

void RequestServer::extended(uint32_t id, Decoder& d, std::string& out) {
  std::string_view name = d.String();
  if (!d.ok()) return status(out, id, kBadMessage, "");
  if (name == "posix-rename@openssh.com" || name == "hardlink@openssh.com") {
    std::string from = CleanRequestPath(d.String());
    std::string to = CleanRequestPath(d.String());
    if (!d.ok()) return status(out, id, kBadMessage, "");
    auto st = name == "hardlink@openssh.com" ? fs_.Link(from, to) : fs_.Rename(from, to, true);
    if (!st) return fail(out, id, st.error());
    return ok(out, id);
  }
  if (name == "statvfs@openssh.com") {
    std::string path = CleanRequestPath(d.String());
    if (!d.ok()) return status(out, id, kBadMessage, "");
    auto v = fs_.StatVFS(path);
    if (!v) return fail(out, id, v.error());
    Encoder e(out);
    e.Begin(kExtendedReply);
    e.U32(id);
    for (uint64_t x : {v->BlockSize, v->FragmentSize, v->Blocks, v->BlocksFree, v->BlocksAvail, v->Files, v->FilesFree,
                       v->FilesAvail, v->FSID, v->Flags, v->NameMax}) {
      e.U64(x);
    }
    e.End();
    return;
  }
  status(out, id, kOpUnsupported, "");
}

void RequestServer::readdir(uint32_t id, entry& e, std::string& out) {
  if (e.next >= e.names.size()) return status(out, id, kEOF, "");
  size_t start = out.size();
  Encoder enc(out);
  enc.Begin(kName);
  enc.U32(id);
  size_t countAt = out.size();
  enc.U32(0);
  base::Time now = base::Now();
  uint32_t count = 0;
  while (e.next < e.names.size() && count < kNamesPerReply) {
    const FileInfo& fi = e.names[e.next];
    size_t before = out.size();
    enc.String(fi.Name);
    enc.String(LongName(fi, now));
    enc.WriteAttrs(AttrsOf(fi));
    if (count > 0 && out.size() - start > kMaxNameReplyBytes) {
      out.resize(before);
      break;
    }
    count++;
    e.next++;
  }
  StoreU32(out.data() + countAt, count);
  StoreU32(out.data() + start, static_cast<uint32_t>(out.size() - start - 4));
}

}  // namespace tavmo::sftp
