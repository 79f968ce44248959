// e2e_vectors: the encryption formats from the command line, for the tests
// of this tree and for the browser twin's interop checks (it is not a user
// command: the user's tools come with the command-line client).
//
//   e2e_vectors create --password P [--iter N] [--names [--pending]] [--escrow KEY] [--seed S] --out FILE
//   e2e_vectors open (--password P | --recovery R) FILE
//   e2e_vectors seal-name --key FILE (--password P | --recovery R) [--in-root | --dir ID] [--folder] NAME
//   e2e_vectors open-name --key FILE (--password P | --recovery R) [--in-root | --dir ID] [--sidecars DIR] STORED
//   e2e_vectors derive-dir --key FILE (--password P | --recovery R) [--in-root | --dir ID] NAME
//   e2e_vectors vault-keyfile FILE
//   e2e_vectors index-size BYTES
//   e2e_vectors encrypt --key FILE (--password P | --recovery R) [--stream [--chunk N]] --in FILE --out FILE
//   e2e_vectors decrypt --key FILE (--password P | --recovery R) --in FILE --out FILE
//   e2e_vectors decrypt (--password P | --recovery R) [--out PATH] [--marker FILE] [--target OS] [--generation G] INPUT
//                       (a folder, a .zip of one, one encrypted file, a .tve file or a vault folder)
//   e2e_vectors tve-create --password P [--name NAME] [--hide-name] [--chunk N] --in FILE --out FILE
//   e2e_vectors tve-open (--password P | --recovery R) --in FILE --out FILE   (prints the name inside)
//   e2e_vectors start-conversion [--cleanup versions,trash] [--at UNIX_MS] FILE
//   e2e_vectors finish-conversion FILE | finish-names FILE   (print the new key file)
//   e2e_vectors diff-keyfiles PREV CUR | diff-tve PREV CUR
//   e2e_vectors vault-fixture --password P [--pack N] [--big FILE] DIR   (a key file and generations 1 to 3)
//   e2e_vectors vault-ls (--password P | --recovery R) [--generation G] [--seen G] [--packs] DIR
//   e2e_vectors vault-cat (--password P | --recovery R) [--generation G] [--range FROM-TO] [--out FILE] DIR PATH
//   e2e_vectors vault-init --password P [--pack N] [--key-only] DIR   (key file and an empty generation 1)
//   e2e_vectors vault-init --password P [--pack N] --path STORAGE://FOLDER --json
//                                 (the body of a vault creation request: path, key file, generation 1; packs of 2^22 by default)
//   e2e_vectors vault-put (--password P | --recovery R) [--unknown-after N] DIR LOCAL=VAULTPATH...
//   e2e_vectors vault-rm (--password P | --recovery R) DIR VAULTPATH...
//   e2e_vectors vault-gc (--password P | --recovery R) [--later MINUTES] [--limit N] [--apply] DIR
//   e2e_vectors vault-repack (--password P | --recovery R) [--pack-id HEX]... DIR
//   e2e_vectors encrypt-tree (--password P | --recovery R) [--names] [--iter N] [--out DIR] [--stop-after N] DIR
//   e2e_vectors name-pass (--password P | --recovery R) [--key FILE] DIR   (the key file: DIR's own by default)
//   e2e_vectors fixed
//
// IDs are unpadded base64url. Exit codes: 0 done, 1 failed, 2 wrong secret
// or damaged data, 3 a feature this build does not read, 64 bad usage.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/strings.h"
#include "content/e2ecrypt/content.h"
#include "content/e2ecrypt/convert.h"
#include "content/e2ecrypt/decrypt.h"
#include "content/e2ecrypt/encrypttree.h"
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/keyedits.h"
#include "content/e2ecrypt/tve.h"
#include "content/e2ecrypt/vault_fixture.h"
#include "content/e2ecrypt/vaultread.h"
#include "content/e2ecrypt/vaultwriter.h"
#include "content/e2ecrypt/marker.h"
#include "content/e2ecrypt/names.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/e2eformat/keyfile.h"
#include "kit/e2eformat/tve.h"
#include "kit/e2eformat/vault.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/hash.h"
#include "lib/json/raw.h"
#include "lib/json/text.h"

namespace fs = std::filesystem;
using namespace tavmo;
using namespace tavmo::e2ecrypt;

namespace {

constexpr int kExitFailed = 1, kExitSecret = 2, kExitUnsupported = 3, kExitUsage = 64;

struct Args {
  std::map<std::string, std::string> opts;
  std::vector<std::string> pos;
  bool Has(const std::string& k) const { return opts.count(k) > 0; }
  std::string Get(const std::string& k, std::string def = "") const {
    auto it = opts.find(k);
    return it == opts.end() ? def : it->second;
  }
};

// Flags that take no value.
bool IsSwitch(std::string_view name) {
  return name == "names" || name == "pending" || name == "in-root" || name == "folder" || name == "stream" ||
         name == "hide-name" || name == "key-only" || name == "apply" || name == "packs" || name == "json";
}

std::optional<Args> ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 2; i < argc; i++) {
    std::string s = argv[i];
    if (s.starts_with("--")) {
      std::string name = s.substr(2);
      if (IsSwitch(name)) {
        a.opts[name] = "1";
      } else if (i + 1 < argc) {
        std::string v = argv[++i];
        if (name == "pack-id" && a.opts.count(name)) v = a.opts[name] + "," + v;
        a.opts[name] = v;
      } else {
        return std::nullopt;
      }
    } else {
      a.pos.push_back(s);
    }
  }
  return a;
}

int Exit(const base::Error& e) {
  std::cerr << e.message() << "\n";
  if (base::As<UnsupportedError>(e) != nullptr) return kExitUnsupported;
  if (base::Is(e, kErrWrongPassword) || base::Is(e, kErrWrongRecoveryKey) || base::As<CorruptError>(e) != nullptr ||
      base::Is(e, kErrDamaged) || base::Is(e, kErrVaultDamaged)) {
    return kExitSecret;
  }
  return kExitFailed;
}

std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Streams into a temporary file beside path (mode 0600), renamed into
// place only when write succeeded: a failed decryption leaves no output
// file.
base::Status WriteStreamed(const std::string& path, const std::function<base::Status(base::Writer&)>& write) {
  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto t = TRY(tempfile::Create(dir, ".partial-", "", 0600));
  tempfile::Remover rm(t.Path);
  TRY(write(*t.File));
  TRY(t.File->Sync());
  TRY(t.File->Close());
  std::error_code ec;
  fs::rename(t.Path, target, ec);
  if (ec) return base::Fail(base::Errorf("cannot write {}: {}", path, ec.message()));
  rm.Keep();
  return base::Ok();
}

// Written whole the same way.
base::Status WriteWhole(const std::string& path, std::string_view bytes) {
  return WriteStreamed(path, [&](base::Writer& out) { return out.Write(bytes); });
}

base::Result<std::unique_ptr<base::File>> OpenInput(const Args& a) {
  if (!a.Has("in")) return base::Fail("give --in");
  return base::File::Open(a.Get("in"));
}

base::Result<Marker> LoadMarker(const std::string& path) {
  auto bytes = ReadAll(path);
  if (!bytes) return base::Fail(base::Errorf("cannot read {}", path));
  return ParseMarker(*bytes);
}

base::Result<Keys> Unlock(const Marker& m, const Args& a) {
  if (std::string note = IterationNotice(m.Iter); !note.empty()) std::cerr << note << "\n";
  if (a.Has("recovery")) return m.UnlockRecoveryKey(a.Get("recovery"));
  if (!a.Has("password")) return base::Fail("give --password or --recovery");
  return m.UnlockPassword(base::Background(), a.Get("password"));
}

base::Result<Keys> UnlockKeyFile(const Args& a) {
  Marker m = TRY(LoadMarker(a.Get("key")));
  return Unlock(m, a);
}

// The keys of --key's folder, which must encrypt names, and the holding
// folder's id (--dir, else the top level).
struct NamesAt {
  Keys keys;
  std::string dir;
  const NameKey& names() const { return *keys.Names; }
};

base::Result<NamesAt> OpenNames(const Args& a) {
  NamesAt out{TRY(UnlockKeyFile(a)), ""};
  if (!out.keys.Names) return base::Fail("this folder does not encrypt names");
  out.dir = out.keys.Names->RootID;
  if (a.Has("dir")) {
    auto id = B64urlDecode(a.Get("dir"));
    if (!id || id->size() != kDirIDSize) return base::Fail("--dir is not the base64url of 16 bytes");
    out.dir = *id;
  }
  return out;
}

int Create(const Args& a) {
  if (!a.Has("password") || !a.Has("out")) return kExitUsage;
  std::optional<SeededStream> seeded;
  if (a.Has("seed")) seeded.emplace(a.Get("seed"));
  std::string escrow = a.Get("escrow");
  if (!escrow.empty() && fs::exists(escrow)) escrow = ReadAll(escrow).value_or("");
  auto c = CreateFolder(base::Background(), a.Get("password"), std::stoll(a.Get("iter", "600000")), escrow,
                        a.Has("names"), a.Has("pending"), seeded ? &*seeded : nullptr);
  if (!c) return Exit(c.error());
  if (auto st = WriteWhole(a.Get("out"), c->Marker); !st) return Exit(st.error());
  std::cout << "recovery key: " << c->RecoveryKey << "\n";
  return 0;
}

int Open(const Args& a) {
  if (a.pos.size() != 1) return kExitUsage;
  auto m = LoadMarker(a.pos[0]);
  if (!m) return Exit(m.error());
  auto k = Unlock(*m, a);
  if (!k) return Exit(k.error());
  std::cout << "folder key sha256: " << crypto::Sha256Hex(k->FMK.view()) << "\n";
  std::cout << "name key: " << (k->Names ? "yes" : "no") << "\n";
  if (k->Names) std::cout << "root id: " << base::Base64RawURLEncode(k->Names->RootID) << "\n";
  return 0;
}

int SealName(const Args& a) {
  if (a.pos.size() != 1 || !a.Has("key")) return kExitUsage;
  auto at = OpenNames(a);
  if (!at) return Exit(at.error());
  const NameKey& k = at->names();
  std::optional<std::string> own;
  if (a.Has("folder")) {
    auto id = k.DeriveDirID(at->dir, a.pos[0]);
    if (!id) return Exit(id.error());
    own = *id;
  }
  auto e = k.EncryptName(a.pos[0], at->dir, own ? std::optional<std::string_view>(*own) : std::nullopt);
  if (!e) return Exit(e.error());
  std::cout << e->Stored << "\n";
  if (!e->SidecarName.empty()) {
    std::cout << "sidecar: " << e->SidecarName << "\n";
    std::cout << "sidecar content: " << e->SidecarContent << "\n";
  }
  return 0;
}

int OpenName(const Args& a) {
  if (a.pos.size() != 1 || !a.Has("key")) return kExitUsage;
  auto at = OpenNames(a);
  if (!at) return Exit(at.error());
  const NameKey& k = at->names();
  SidecarReader reader;
  if (a.Has("sidecars")) {
    std::string folder = a.Get("sidecars");
    reader = [folder](std::string_view name) { return ReadAll(folder + "/" + std::string(name)); };
  }
  auto [name, state] = k.DecryptStoredName(a.pos[0], at->dir, reader);
  switch (state) {
    case NameState::Decrypted: std::cout << name << "\n"; return 0;
    case NameState::Plain: std::cout << name << "\n"; std::cerr << "not encrypted\n"; return 0;
    case NameState::Sidecar: std::cerr << "a long-name sidecar, not an entry\n"; return kExitFailed;
    case NameState::Unreadable: break;
  }
  std::cerr << "the name cannot be read here (moved in from another folder, or damaged)\n";
  return kExitSecret;
}

int DeriveDir(const Args& a) {
  if (a.pos.size() != 1 || !a.Has("key")) return kExitUsage;
  auto at = OpenNames(a);
  if (!at) return Exit(at.error());
  const NameKey& k = at->names();
  auto id = k.DeriveDirID(at->dir, a.pos[0]);
  if (!id) return Exit(id.error());
  std::cout << base::Base64RawURLEncode(*id) << "\n";
  return 0;
}

int VaultKeyFileCmd(const Args& a) {
  if (a.pos.size() != 1) return kExitUsage;
  auto bytes = ReadAll(a.pos[0]);
  if (!bytes) return Exit(base::Errorf("cannot read {}", a.pos[0]));
  auto v = e2eformat::ParseVaultKeyFile(*bytes);
  if (!v.Vault) {
    std::cout << "not a vault\n";
    return v.Err ? Exit(*v.Err) : 0;
  }
  if (v.Err) return base::Is(*v.Err, e2eformat::kErrNewerVault) ? (std::cerr << v.Err->message() << "\n", kExitUnsupported)
                                                                 : Exit(*v.Err);
  std::cout << "vault " << v.Info.IDHex() << ", packs of 2^" << v.Info.PackLog2 << " bytes\n";
  return 0;
}

int IndexSize(const Args& a) {
  if (a.pos.size() != 1) return kExitUsage;
  uint64_t n = std::strtoull(a.pos[0].c_str(), nullptr, 10);
  if (e2eformat::ValidVaultIndexSize(n)) {
    std::cout << n << " bytes: the size of an index file\n";
    return 0;
  }
  std::cout << n << " bytes: not the size of an index file\n";
  return kExitFailed;
}

// The fixed vectors: every value is made from the seed, the password and
// the names below, so any implementation of the formats gives them byte
// for byte (tests/vectors/e2e-fixed.json holds them).
constexpr std::string_view kFixedSeed = "tavmo e2e fixed vectors 1";
constexpr std::string_view kFixedPassword = "correct horse battery staple";

base::Result<std::string> Fixed() {
  SeededStream rnd(kFixedSeed);
  Created c = TRY(CreateFolder(base::Background(), kFixedPassword, 600000, "", true, false, &rnd));
  const NameKey& k = *c.Keys.Names;
  struct One {
    std::string name;
    bool folder;
  };
  std::vector<One> names = {{"Report.pdf", false},
                            {std::string(149, 'm'), false},
                            {std::string(150, 'l'), false},
                            {"Cafe\xCC\x81 notes.txt", false},
                            {"Fotog\xCC\x86raflar", true},
                            {std::string(132, 'd'), true}};
  std::string out = "{";
  json::AppendKey(out, "seed");
  json::AppendValue(out, kFixedSeed);
  json::AppendKey(out, "password");
  json::AppendValue(out, kFixedPassword);
  json::AppendKey(out, "marker");
  json::AppendValue(out, c.Marker);
  json::AppendKey(out, "recovery_key");
  json::AppendValue(out, c.RecoveryKey);
  json::AppendKey(out, "fmk_sha256");
  json::AppendValue(out, crypto::Sha256Hex(c.Keys.FMK.view()));
  json::AppendKey(out, "names");
  out += "[";
  for (size_t i = 0; i < names.size(); i++) {
    const auto& n = names[i];
    std::optional<std::string> own;
    if (n.folder) own = TRY(k.DeriveDirID(k.RootID, n.name));
    EncryptedName e = TRY(k.EncryptName(n.name, k.RootID, own ? std::optional<std::string_view>(*own) : std::nullopt));
    if (i) out += ",";
    out += "{";
    json::AppendKey(out, "name");
    json::AppendValue(out, n.name);
    json::AppendKey(out, "folder");
    json::AppendValue(out, n.folder);
    json::AppendKey(out, "own_id");
    json::AppendValue(out, own ? base::Base64RawURLEncode(*own) : "");
    json::AppendKey(out, "stored");
    json::AppendValue(out, e.Stored);
    json::AppendKey(out, "sidecar_name");
    json::AppendValue(out, e.SidecarName);
    json::AppendKey(out, "sidecar_content");
    json::AppendValue(out, e.SidecarContent);
    out += "}";
  }
  out += "]";
  // Contents under the folder's key, each from a stream of its own.
  SeededStream blobRnd(std::string(kFixedSeed) + " blob");
  json::AppendKey(out, "empty_blob");
  json::AppendValue(out, base::HexEncode(TRY(EncryptContent(c.Keys.FMK.view(), "", &blobRnd))));
  SeededStream streamRnd(std::string(kFixedSeed) + " stream");
  std::string plain;
  for (int i = 0; i < 250; i++) plain += "0123456789";
  StreamStart s = TRY(StreamFileHeader(c.Keys.FMK.view(), 10, &streamRnd));
  base::StringReader in{plain};
  base::StringWriter body;
  TRY(body.Write(s.Header));
  TRY(EncryptStream(body, in, s.DEK.view(), s.Prefix, 10, static_cast<int64_t>(plain.size())));
  json::AppendKey(out, "stream");
  json::AppendValue(out, base::HexEncode(body.Take()));
  SeededStream tveRnd(std::string(kFixedSeed) + " tve");
  base::StringReader tveIn{"hello tve"};
  base::StringWriter tve;
  TRY(WriteTve(base::Background(), tve, tveIn, 9, "B\xC3\xBCt\xC3\xA7" "e.xlsx", kFixedPassword, "", false, &tveRnd, 10));
  json::AppendKey(out, "tve");
  json::AppendValue(out, base::HexEncode(tve.Take()));
  out += "}";
  return out;
}

int Encrypt(const Args& a) {
  if (!a.Has("key") || !a.Has("out")) return kExitUsage;
  auto k = UnlockKeyFile(a);
  if (!k) return Exit(k.error());
  auto in = OpenInput(a);
  if (!in) return Exit(in.error());
  auto size = (*in)->Size();
  if (!size) return Exit(size.error());
  int chunk = std::stoi(a.Get("chunk", "20"));
  auto st = WriteStreamed(a.Get("out"), [&](base::Writer& out) -> base::Status {
    if (!a.Has("stream")) return EncryptFile(out, **in, *size, k->FMK.view());
    StreamStart s = TRY(StreamFileHeader(k->FMK.view(), chunk));
    TRY(out.Write(s.Header));
    TRY(EncryptStream(out, **in, s.DEK.view(), s.Prefix, chunk, *size));
    return base::Ok();
  });
  return st ? 0 : Exit(st.error());
}

// The decryption job over a local input: the plain copy appears whole
// beside it, or nothing does.
int DecryptJob(const Args& a) {
  if (a.pos.size() != 1 || (!a.Has("password") && !a.Has("recovery"))) return kExitUsage;
  uint64_t generation = a.Has("generation") ? std::stoull(a.Get("generation")) : 0;
  auto job = Job::Open(a.pos[0], a.Get("out"), a.Get("marker"), a.Get("target"), generation);
  if (!job) return Exit(job.error());
  int64_t iter = (*job)->Tve() ? (*job)->Tve()->Slots.Iter : (*job)->KeyFile().Iter;
  if (std::string note = IterationNotice(iter); !note.empty()) std::cerr << note << "\n";
  bool recovery = a.Has("recovery");
  if (auto st = (*job)->Unlock(base::Background(), recovery ? a.Get("recovery") : a.Get("password"), recovery); !st) {
    return Exit(st.error());
  }
  auto res = (*job)->Run();
  (*job)->Close();
  if (!res) return Exit(res.error());
  for (const auto& w : res->Warnings) std::cerr << "warning: " << w << "\n";
  std::cout << "Files " << res->Files << ", Dirs " << res->Dirs << "\nwritten " << res->Out << "\n";
  return 0;
}

int Decrypt(const Args& a) {
  if (!a.Has("in")) return DecryptJob(a);
  if (!a.Has("key") || !a.Has("out")) return kExitUsage;
  auto k = UnlockKeyFile(a);
  if (!k) return Exit(k.error());
  auto in = OpenInput(a);
  if (!in) return Exit(in.error());
  std::string prev = k->Previous ? std::string(k->Previous->view()) : std::string();
  auto st = WriteStreamed(a.Get("out"), [&](base::Writer& out) { return DecryptFileStream(out, **in, k->FMK.view(), prev); });
  crypto::Cleanse(prev);
  return st ? 0 : Exit(st.error());
}

int TveCreate(const Args& a) {
  if (!a.Has("password") || !a.Has("out")) return kExitUsage;
  auto in = OpenInput(a);
  if (!in) return Exit(in.error());
  auto size = (*in)->Size();
  if (!size) return Exit(size.error());
  std::string name = a.Get("name", fs::path(a.Get("in")).filename().string());
  std::optional<TveWritten> w;
  auto st = WriteStreamed(a.Get("out"), [&](base::Writer& out) -> base::Status {
    w = TRY(WriteTve(base::Background(), out, **in, *size, name, a.Get("password"), "", a.Has("hide-name"), nullptr,
                     std::stoi(a.Get("chunk", "20"))));
    return base::Ok();
  });
  if (!st) return Exit(st.error());
  std::cout << "file name: " << w->FileName << "\nrecovery key: " << w->RecoveryKey << "\n";
  return 0;
}

int TveOpen(const Args& a) {
  if (!a.Has("out")) return kExitUsage;
  auto in = OpenInput(a);
  if (!in) return Exit(in.error());
  auto h = ReadTvePrefix(**in);
  if (!h) return Exit(h.error());
  if (std::string note = IterationNotice(h->Slots.Iter); !note.empty()) std::cerr << note << "\n";
  bool recovery = a.Has("recovery");
  auto k = h->Unlock(base::Background(), recovery ? a.Get("recovery") : a.Get("password"), recovery);
  if (!k) return Exit(k.error());
  auto st = WriteStreamed(a.Get("out"), [&](base::Writer& out) { return DecryptTve(out, **in, *h, *k); });
  if (!st) return Exit(st.error());
  std::cout << "name: " << k->Name << "\n";
  return 0;
}

int EditKeyFile(const std::string& cmd, const Args& a) {
  if (a.pos.size() != 1) return kExitUsage;
  auto bytes = ReadAll(a.pos[0]);
  if (!bytes) return Exit(base::Errorf("cannot read {}", a.pos[0]));
  base::Result<std::string> out = base::Fail("unknown edit");
  if (cmd == "start-conversion") {
    std::optional<Cleanup> cleanup;
    if (a.Has("cleanup")) {
      std::string c = a.Get("cleanup");
      cleanup = Cleanup{c.find("versions") != std::string::npos, c.find("trash") != std::string::npos};
    }
    base::Time at = a.Has("at") ? base::FromUnixMillis(std::stoll(a.Get("at"))) : base::Now();
    out = StartConversion(*bytes, at, cleanup);
  } else if (cmd == "finish-conversion") {
    out = FinishConversion(*bytes);
  } else {
    out = FinishNames(*bytes);
  }
  if (!out) return Exit(out.error());
  std::cout << *out << "\n";
  return 0;
}

void PrintClasses(const std::vector<std::string>& classes, bool secret) {
  std::string list = "[";
  for (size_t i = 0; i < classes.size(); i++) list += (i ? ",\"" : "\"") + classes[i] + "\"";
  std::cout << "classes: " << list << "]\nsecret changed: " << (secret ? "yes" : "no") << "\n";
}

int Diff(const std::string& cmd, const Args& a) {
  if (a.pos.size() != 2) return kExitUsage;
  auto prev = ReadAll(a.pos[0]).value_or("");
  auto cur = ReadAll(a.pos[1]).value_or("");
  if (cmd == "diff-keyfiles") {
    auto d = e2eformat::DiffKeyFiles(prev, cur);
    if (!d.KeyFile) {
      std::cout << "not a key file\n";
      return kExitFailed;
    }
    PrintClasses(d.Classes, d.SecretChanged);
    return 0;
  }
  auto d = e2eformat::DiffFileHeaders(prev, cur);
  if (!d.Current) {
    std::cout << "no .tve header\n";
    return kExitFailed;
  }
  PrintClasses(d.Classes, d.SecretChanged);
  std::cout << "retired secret: " << (e2eformat::RetiredSecret(prev, cur) ? "yes" : "no") << "\n";
  return 0;
}

// --- vaults ---------------------------------------------------------------

// A new vault key file in dir (the vault feature and block over a new
// folder key), and the vault's keys.
struct NewVault {
  VaultKeys keys;
  std::string id;
};

base::Result<NewVault> MakeVaultKeyFile(const std::string& password, int n, const fs::path& dir) {
  Created c = TRY(CreateFolder(base::Background(), password, kMinIterations, "", false, false));
  std::string id = TRY(RandomBytes(nullptr, 16));
  auto root = TRY(json::ParseRaw(c.Marker));
  std::string key = "{";
  for (const auto& [name, v] : root.members) {
    if (name == "v") continue;
    key += (key.size() > 1 ? "," : "") + json::QuoteString(name) + ":" + json::Compact(c.Marker, v);
  }
  key += ",\"v\":3,\"req\":[\"vault\"],\"vault\":{\"v\":1,\"id\":\"" + base::Base64RawURLEncode(id) +
         "\",\"pack\":" + std::to_string(n) + "}}";
  std::error_code ec;
  fs::create_directories(dir, ec);
  TRY(WriteWhole((dir / ".tavmo-e2e.json").string(), key));
  return NewVault{TRY(NewVaultKeys(c.Keys.FMK.view(), id)), id};
}

int VaultFixture(const Args& a) {
  if (!a.Has("password") || a.pos.size() != 1) return kExitUsage;
  fs::path dir = a.pos[0];
  int n = std::stoi(a.Get("pack", "16"));
  auto made = MakeVaultKeyFile(a.Get("password"), n, dir);
  if (!made) return Exit(made.error());
  testvault::Writer w(dir, made->keys, n);
  VaultTree t;
  std::string big;
  if (a.Has("big")) big = ReadAll(a.Get("big")).value_or("");
  auto steps = [&]() -> base::Status {
    TRY(t.Mkdir("docs", 1767225600000));
    TRY(w.Put(t, "a.txt", "first file\n", 1767225600000));
    TRY(w.Commit(t, 1));
    TRY(w.Put(t, "docs/notes.txt", "second generation\n", 1767312000000));
    TRY(w.Commit(t, 2));
    TRY(w.Put(t, "big.bin", big.empty() ? std::string(3 << 20, 'b') : big, 1767398400000));
    TRY(w.Commit(t, 3));
    return base::Ok();
  };
  if (auto st = steps(); !st) return Exit(st.error());
  std::cout << "vault " << base::HexEncode(made->id) << ", generations 1 to 3\n";
  return 0;
}

struct OpenedVault {
  VaultKeys keys;
  int packLog2 = 16;
};

base::Result<OpenedVault> OpenVaultDir(const Args& a, const fs::path& dir) {
  Marker m = TRY(LoadMarker((dir / ".tavmo-e2e.json").string()));
  if (!m.Vault) return base::Fail("this folder is not a vault");
  Keys k = TRY(Unlock(m, a));
  return OpenedVault{TRY(NewVaultKeys(k.FMK.view(), m.Vault->ID)), m.Vault->PackLog2};
}

int VaultLs(const Args& a) {
  if (a.pos.size() != 1) return kExitUsage;
  fs::path dir = a.pos[0];
  auto v = OpenVaultDir(a, dir);
  if (!v) return Exit(v.error());
  DirVaultSource src(dir, v->packLog2);
  auto st = LoadVault(base::Background(), src, v->keys, v->packLog2, std::stoull(a.Get("generation", "0")),
                      std::stoull(a.Get("seen", "0")));
  if (!st) return Exit(st.error());
  std::cout << "generation " << st->Index.Generation << " of " << st->Latest << "\n";
  if (st->DamagedLatest) std::cout << "damaged latest: generation " << st->Latest << "\n";
  if (st->RolledBack) std::cout << "rolled back\n";
  (void)st->Index.Tree.Walk([](VaultNode& n, int level) -> base::Status {
    std::cout << std::string(2 * (level - 1), ' ') << (n.Dir ? "d " : "f ") << n.Name;
    if (!n.Dir) std::cout << "  " << n.Size;
    std::cout << "\n";
    return base::Ok();
  });
  if (a.Has("packs")) {
    for (const auto& [pack, live] : VaultLiveBytes(st->Index)) std::cout << "pack " << base::HexEncode(pack) << " live " << live << "\n";
    for (const auto& g : st->Index.Grave) std::cout << "grave " << base::HexEncode(g.Pack) << " died " << g.Died << "\n";
  }
  auto w = st->Writable();
  std::cout << (w ? std::string("writable") : w.error().message()) << "\n";
  return 0;
}

int VaultCat(const Args& a) {
  if (a.pos.size() != 2) return kExitUsage;
  fs::path dir = a.pos[0];
  auto v = OpenVaultDir(a, dir);
  if (!v) return Exit(v.error());
  DirVaultSource src(dir, v->packLog2);
  auto st = LoadVault(base::Background(), src, v->keys, v->packLog2, std::stoull(a.Get("generation", "0")), 0);
  if (!st) return Exit(st.error());
  const VaultNode* n = st->Index.Tree.Lookup(a.pos[1]);
  if (n == nullptr || n->Dir) return Exit(base::Errorf("{}: no such file in the vault", a.pos[1]));
  VaultReader r(src, v->keys);
  auto write = [&](base::Writer& out) -> base::Status {
    if (!a.Has("range")) {
      TRY(r.WriteTo(base::Background(), *n, out));
      return base::Ok();
    }
    std::string range = a.Get("range");
    size_t dash = range.find('-');
    if (dash == std::string::npos) return base::Fail("--range is FROM-TO");
    std::string bytes = TRY(r.ReadRange(base::Background(), *n, std::stoll(range.substr(0, dash)),
                                        std::stoll(range.substr(dash + 1))));
    return out.Write(bytes);
  };
  base::Status done = base::Ok();
  if (a.Has("out")) {
    done = WriteStreamed(a.Get("out"), write);
  } else {
    base::StringWriter buf;
    done = write(buf);
    if (done) std::cout << buf.Take();
  }
  return done ? 0 : Exit(done.error());
}

// The newest state of a vault folder, which must be writable.
struct LoadedVault {
  OpenedVault v;
  VaultState state;
};

base::Result<LoadedVault> LoadWritable(const Args& a, const fs::path& dir) {
  OpenedVault v = TRY(OpenVaultDir(a, dir));
  DirVaultSource src(dir, v.packLog2);
  VaultState st = TRY(LoadVault(base::Background(), src, v.keys, v.packLog2, 0, 0));
  TRY(st.Writable());
  return LoadedVault{std::move(v), std::move(st)};
}

int CommitTo(const fs::path& dir, VaultWriter& w) {
  auto c = w.Commit(base::Background());
  if (!c) return Exit(c.error());
  if (auto st = StoreDirVaultIndex(dir, c->Index.Generation, c->File); !st) return Exit(st.error());
  std::cout << "generation " << c->Index.Generation << ", " << c->Written.size() << " packs written\n";
  return 0;
}

// The creation request's body for a vault made in a scratch folder.
int VaultInitJSON(const Args& a) {
  if (!a.Has("path") || !a.pos.empty()) return kExitUsage;
  std::string tmpl = (fs::temp_directory_path() / "e2e_vectors_vault_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Exit(base::Error("mkdtemp failed"));
  std::optional<fs::path> made_dir = fs::path(tmpl);
  fs::path dir = *made_dir / "v";
  struct gone {
    fs::path p;
    ~gone() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{*made_dir};
  int n = std::stoi(a.Get("pack", "22"));
  auto made = MakeVaultKeyFile(a.Get("password"), n, dir);
  if (!made) return Exit(made.error());
  auto w = VaultWriter::New(&made->keys, n, nullptr, nullptr, DirVaultSink(dir));
  if (!w) return Exit(w.error());
  std::ostringstream quiet;
  auto* was = std::cout.rdbuf(quiet.rdbuf());
  int rc = CommitTo(dir, **w);
  std::cout.rdbuf(was);
  if (rc != 0) return rc;
  auto key = base::ReadFile(dir / ".tavmo-e2e.json");
  if (!key) return Exit(key.error());
  auto index = base::ReadFile(dir / e2eformat::VaultIndexPath(1));
  if (!index) return Exit(index.error());
  std::cout << "{\"path\":" << json::QuoteString(a.Get("path")) << ",\"marker\":" << *key << ",\"index\":\""
            << base::Base64Encode(*index) << "\"}\n";
  return 0;
}

int VaultInit(const Args& a) {
  if (a.Has("json") && a.Has("password")) return VaultInitJSON(a);
  if (!a.Has("password") || a.pos.size() != 1) return kExitUsage;
  fs::path dir = a.pos[0];
  int n = std::stoi(a.Get("pack", "16"));
  auto made = MakeVaultKeyFile(a.Get("password"), n, dir);
  if (!made) return Exit(made.error());
  std::cout << "vault " << base::HexEncode(made->id) << "\n";
  if (a.Has("key-only")) return 0;
  auto w = VaultWriter::New(&made->keys, n, nullptr, nullptr, DirVaultSink(dir));
  if (!w) return Exit(w.error());
  return CommitTo(dir, **w);
}

int VaultPut(const Args& a) {
  if (a.pos.size() < 2) return kExitUsage;
  fs::path dir = a.pos[0];
  auto lv = LoadWritable(a, dir);
  if (!lv) return Exit(lv.error());
  VaultPackSink sink = DirVaultSink(dir);
  int unknownAfter = std::stoi(a.Get("unknown-after", "0"));
  int uploads = 0;
  if (unknownAfter > 0) {
    // Stores the pack, then answers as a lost connection would.
    sink = [inner = sink, &uploads, unknownAfter](const base::Context& ctx, std::string_view id,
                                                   std::string_view pack) -> base::Status {
      TRY(inner(ctx, id, pack));
      if (++uploads == unknownAfter) return base::Fail(base::Wrap(base::Error(kErrPackOutcomeUnknown), "connection lost"));
      return base::Ok();
    };
  }
  auto w = VaultWriter::New(&lv->v.keys, lv->v.packLog2, &lv->state.Index, nullptr, sink);
  if (!w) return Exit(w.error());
  for (size_t i = 1; i < a.pos.size(); i++) {
    size_t eq = a.pos[i].find('=');
    if (eq == std::string::npos) return kExitUsage;
    auto in = base::File::Open(a.pos[i].substr(0, eq));
    if (!in) return Exit(in.error());
    auto size = (*in)->Size();
    if (!size) return Exit(size.error());
    auto put = (*w)->Write(base::Background(), a.pos[i].substr(eq + 1), base::UnixMillis(base::Now()), **in, *size);
    if (!put) return Exit(put.error());
  }
  return CommitTo(dir, **w);
}

int VaultRm(const Args& a) {
  if (a.pos.size() < 2) return kExitUsage;
  fs::path dir = a.pos[0];
  auto lv = LoadWritable(a, dir);
  if (!lv) return Exit(lv.error());
  auto w = VaultWriter::New(&lv->v.keys, lv->v.packLog2, &lv->state.Index, nullptr, DirVaultSink(dir));
  if (!w) return Exit(w.error());
  for (size_t i = 1; i < a.pos.size(); i++) {
    if (auto st = (*w)->Delete(a.pos[i]); !st) return Exit(st.error());
  }
  return CommitTo(dir, **w);
}

int VaultGC(const Args& a) {
  if (a.pos.size() != 1) return kExitUsage;
  fs::path dir = a.pos[0];
  auto lv = LoadWritable(a, dir);
  if (!lv) return Exit(lv.error());
  DirVaultSource src(dir, lv->v.packLog2);
  auto indexes = src.ListIndexes(base::Background());
  auto packs = src.ListPacks(base::Background());
  if (!indexes || !packs) return Exit(!indexes ? indexes.error() : packs.error());
  base::Time now = base::Now() + std::chrono::minutes(std::stoll(a.Get("later", "0")));
  VaultGCPlan plan = PlanVaultGC(&lv->state.Index, *indexes, *packs, {}, now, std::stoi(a.Get("limit", "1000")));
  for (uint64_t g : plan.Indexes) std::cout << "index " << e2eformat::VaultIndexPath(g) << "\n";
  for (const auto& p : plan.Packs) std::cout << "pack " << e2eformat::VaultPackPath(p) << "\n";
  for (const auto& p : plan.Forget) std::cout << "forget " << base::HexEncode(p) << "\n";
  if (plan.Empty() && plan.Forget.empty()) std::cout << "nothing to reclaim\n";
  if (!a.Has("apply")) return 0;
  std::error_code ec;
  for (uint64_t g : plan.Indexes) fs::remove(dir / e2eformat::VaultIndexPath(g), ec);
  for (const auto& p : plan.Packs) fs::remove(dir / e2eformat::VaultPackPath(p), ec);
  if (plan.Forget.empty()) return 0;
  auto w = VaultWriter::New(&lv->v.keys, lv->v.packLog2, &lv->state.Index, nullptr, DirVaultSink(dir));
  if (!w) return Exit(w.error());
  for (const auto& p : plan.Forget) (*w)->ForgetGrave(p);
  return CommitTo(dir, **w);
}

int VaultRepack(const Args& a) {
  if (a.pos.size() != 1) return kExitUsage;
  fs::path dir = a.pos[0];
  auto lv = LoadWritable(a, dir);
  if (!lv) return Exit(lv.error());
  std::vector<std::string> packs;
  if (a.Has("pack-id")) {
    std::string list = a.Get("pack-id");
    for (size_t start = 0; start <= list.size();) {
      size_t comma = list.find(',', start);
      auto id = e2eformat::ParseVaultID(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!id) return Exit(base::Error("--pack-id takes 32 lower-case hex digits"));
      packs.push_back(*id);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    packs = PlanVaultRepack(&lv->state.Index, lv->v.packLog2);
  }
  if (packs.empty()) {
    std::cout << "nothing to repack\n";
    return 0;
  }
  for (const auto& p : packs) std::cout << "repack " << base::HexEncode(p) << "\n";
  auto src = std::make_shared<DirVaultSource>(dir, lv->v.packLog2);
  auto w = VaultWriter::New(&lv->v.keys, lv->v.packLog2, &lv->state.Index, nullptr, DirVaultSink(dir));
  if (!w) return Exit(w.error());
  auto st = (*w)->Repack(base::Background(), packs,
                         [src](const base::Context& ctx, std::string_view id, int64_t off, int64_t len) {
                           return src->ReadPack(ctx, id, off, len);
                         });
  if (!st) return Exit(st.error());
  return CommitTo(dir, **w);
}

// A folder tree on this disk as the name pass sees it: entries listed in
// name order, renames that never replace an existing entry.
class LocalNames final : public NamePassIO {
 public:
  base::Result<std::vector<ConvertRow>> List(const std::string& folder) override {
    std::vector<ConvertRow> rows;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      rows.push_back({folder + "/" + name, name, it->is_directory(ec) && !it->is_symlink(ec), -1, -1});
    }
    if (ec) return base::Fail(base::Errorf("cannot list {}: {}", folder, ec.message()));
    std::sort(rows.begin(), rows.end(), [](const ConvertRow& x, const ConvertRow& y) { return x.Name < y.Name; });
    return rows;
  }
  std::optional<std::string> ReadSidecar(const std::string& folder, const std::string& name) override {
    return ReadAll(folder + "/" + name);
  }
  base::Status Rename(const std::string& folder, const ConvertRow& row, const std::string& newName) override {
    std::string to = folder + "/" + newName;
    if (::renameat2(AT_FDCWD, row.Path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      return base::Fail(base::Errorf("cannot rename to {}: {}", newName, std::strerror(errno)));
    }
    return base::Ok();
  }
  bool Stopped() override { return false; }
  base::Status WriteSidecar(const std::string& folder, const std::string& name, const std::string& content) override {
    return WriteWhole(folder + "/" + name, content);
  }
};

// Encrypts a folder tree into a new one; a second call after a stop or a
// crash resumes it. --stop-after N stops the run once N files are done.
int EncryptTree(const Args& a) {
  if (a.pos.size() != 1) return kExitUsage;
  EncryptTreeOptions opts;
  opts.Out = a.Get("out");
  opts.Names = a.Has("names");
  opts.Iterations = std::stoll(a.Get("iter", "600000"));
  auto job = EncryptTreeJob::Open(a.pos[0], opts);
  if (!job) return Exit(job.error());
  if (job->Resumed()) {
    std::cerr << "resuming " << job->Partial().string() << "\n";
    auto st = job->Unlock(base::Background(), a.Has("recovery") ? a.Get("recovery") : a.Get("password"),
                          a.Has("recovery"));
    if (!st) return Exit(st.error());
  } else {
    if (!a.Has("password")) return kExitUsage;
    if (std::string problem = PasswordProblem(a.Get("password")); !problem.empty()) {
      std::cerr << problem << "\n";
      return kExitFailed;
    }
    auto rk = job->Create(base::Background(), a.Get("password"));
    if (!rk) return Exit(rk.error());
    std::cout << "recovery key: " << *rk << std::endl;
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  long stopAfter = a.Has("stop-after") ? std::stol(a.Get("stop-after")) : -1;
  long started = 0;
  auto res = job->Run(ctx, [&](const std::string& path, int64_t size) {
    if (stopAfter >= 0 && started++ >= stopAfter) cancel();
    std::cerr << "encrypting " << path << " (" << size << " bytes)\n";
  });
  if (!res) return Exit(res.error());
  for (const auto& w : res->Warnings) std::cerr << "warning: " << w << "\n";
  std::cout << "Files " << res->Files << ", Dirs " << res->Dirs << ", Kept " << res->Kept << ", Large " << res->Large
            << "\n" << "written " << res->Out << "\n";
  return 0;
}

int NamePass(const Args& a) {
  if (a.pos.size() != 1) return kExitUsage;
  std::string dir = a.pos[0];
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  Args withKey = a;
  if (!a.Has("key")) withKey.opts["key"] = dir + "/" + std::string(e2eformat::kKeyFileName);
  auto at = OpenNames(withKey);
  if (!at) return Exit(at.error());
  LocalNames io;
  NamePassResult res;
  if (auto st = RunNamePass(at->names(), dir, io, res); !st) return Exit(st.error());
  for (const auto& f : res.Failures) std::cerr << f.Path << ": " << f.Err.message() << "\n";
  std::cout << "Needed " << res.Needed << ", Encrypted " << res.Encrypted << ", Moved " << res.Moved << ", Failed "
            << res.Failed << "\n";
  return res.Failed > 0 ? kExitFailed : 0;
}

int Usage() {
  std::cerr << "usage: e2e_vectors create|open|seal-name|open-name|derive-dir|encrypt|decrypt|tve-create|tve-open|"
               "start-conversion|finish-conversion|finish-names|diff-keyfiles|diff-tve|vault-keyfile|index-size|"
               "vault-fixture|vault-init|vault-put|vault-rm|vault-gc|vault-repack|vault-ls|vault-cat|encrypt-tree|name-pass|fixed "
               "...\n";
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  auto a = ParseArgs(argc, argv);
  if (!a) return Usage();
  std::string cmd = argv[1];
  int rc = kExitUsage;
  if (cmd == "create") {
    rc = Create(*a);
  } else if (cmd == "open") {
    rc = Open(*a);
  } else if (cmd == "seal-name") {
    rc = SealName(*a);
  } else if (cmd == "open-name") {
    rc = OpenName(*a);
  } else if (cmd == "derive-dir") {
    rc = DeriveDir(*a);
  } else if (cmd == "vault-keyfile") {
    rc = VaultKeyFileCmd(*a);
  } else if (cmd == "index-size") {
    rc = IndexSize(*a);
  } else if (cmd == "encrypt") {
    rc = Encrypt(*a);
  } else if (cmd == "decrypt") {
    rc = Decrypt(*a);
  } else if (cmd == "tve-create") {
    rc = TveCreate(*a);
  } else if (cmd == "tve-open") {
    rc = TveOpen(*a);
  } else if (cmd == "start-conversion" || cmd == "finish-conversion" || cmd == "finish-names") {
    rc = EditKeyFile(cmd, *a);
  } else if (cmd == "diff-keyfiles" || cmd == "diff-tve") {
    rc = Diff(cmd, *a);
  } else if (cmd == "vault-fixture") {
    rc = VaultFixture(*a);
  } else if (cmd == "vault-init") {
    rc = VaultInit(*a);
  } else if (cmd == "vault-put") {
    rc = VaultPut(*a);
  } else if (cmd == "vault-rm") {
    rc = VaultRm(*a);
  } else if (cmd == "vault-gc") {
    rc = VaultGC(*a);
  } else if (cmd == "vault-repack") {
    rc = VaultRepack(*a);
  } else if (cmd == "vault-ls") {
    rc = VaultLs(*a);
  } else if (cmd == "vault-cat") {
    rc = VaultCat(*a);
  } else if (cmd == "encrypt-tree") {
    rc = EncryptTree(*a);
  } else if (cmd == "name-pass") {
    rc = NamePass(*a);
  } else if (cmd == "fixed") {
    auto f = Fixed();
    if (!f) return Exit(f.error());
    std::cout << *f << "\n";
    rc = 0;
  }
  return rc == kExitUsage ? Usage() : rc;
}
