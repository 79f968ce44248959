#include "cmd/tavmo/client_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <tuple>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errno.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/remote_path.h"
#include "cmd/tavmo/client_progress.h"
#include "kit/tempfile/tempfile.h"

namespace tavmo::cmd {

namespace fs = std::filesystem;

namespace {

std::string dumpJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The bar of a transfer: drawn on standard error when it is a terminal and
// no JSON was asked for.
bool barWanted(const clientOpts& opts) { return !opts.json && isTerminal(2); }

// ---- ls ----

base::Status runLs(const clientOpts& opts, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  const std::string where = args.empty() ? "" : args.front();
  auto listing = c.List(clientContext(), where);
  if (!listing) return base::Fail(authHint(listing.error()));
  if (opts.json) {
    printRaw(out, listing->Raw);
  } else if (!where.empty()) {
    renderListing(out, *listing);
  } else {
    std::string text;
    for (const std::string& s : listing->Storages) text += s + "://\n";
    out << text;
  }
  return base::Ok();
}

// ---- upload ----

struct uploadFlags {
  std::string local, remote;
  bool recursive = false;
};

base::Status runUpload(const clientOpts& opts, const uploadFlags& f, std::ostream& out, std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  transferBar bar(err, barWanted(opts));
  auto up = c.Upload(bar.Watch(clientContext()), f.local, f.remote);
  bar.Clear();
  if (!up) return base::Fail(authHint(up.error()));
  if (opts.json) {
    printRaw(out, up->second);
  } else {
    out << "Uploaded " << f.local << " -> " << up->first.String() << "\n";
  }
  return base::Ok();
}

// The regular files below local (itself when it is one), links not
// followed: what the bar of a tree upload counts down.
int filesBelow(const std::string& local) {
  std::error_code ec;
  auto st = fs::symlink_status(local, ec);
  if (ec) return 0;
  if (fs::is_regular_file(st)) return 1;
  if (!fs::is_directory(st)) return 0;
  int n = 0;
  for (fs::recursive_directory_iterator it(local, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) ++n;
  }
  return n;
}

base::Status runUploadTree(const clientOpts& opts, const uploadFlags& f, std::ostream& out, std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  transferBar bar(err, barWanted(opts));
  const int seen = barWanted(opts) ? filesBelow(f.local) : 0;
  int done = 0;
  bar.Files(done, seen);
  auto progress = [&](std::string_view kind, const std::string& local, const cliclient::RemotePath& remote,
                      const base::Status& st) {
    if (opts.json) return;
    if (kind == "file") {
      bar.Files(++done, std::max(seen, done));
      bar.Print(out, "Uploaded " + local + " -> " + remote.String() + "\n");
    } else if (kind == "error") {
      bar.Print(err, "error: " + local + ": " + (st ? std::string("failed") : st.error().message()) + "\n");
    } else if (kind == "special") {
      bar.Print(err, "warning: skipping " + local + ": not a regular file (named pipe, socket or device)\n");
    } else if (kind == "symlink") {
      bar.Print(err, "warning: skipping symlink " + local + "\n");
    }
  };
  cliclient::TreeReport report;
  base::Status walked = c.UploadTree(bar.Watch(clientContext()), f.local, f.remote, progress, &report);
  bar.Clear();
  if (!walked) return base::Fail(authHint(walked.error()));
  if (opts.json) {
    nlohmann::ordered_json j{{"local", f.local}, {"remote", f.remote}, {"files", report.Files}, {"dirs", report.Dirs}};
    if (!report.Symlinks.empty()) j["skipped_symlinks"] = report.Symlinks;
    if (!report.Special.empty()) j["skipped_special"] = report.Special;
    if (!report.Errors.empty()) {
      nlohmann::ordered_json errs = nlohmann::ordered_json::array();
      for (const auto& e : report.Errors) errs.push_back({{"path", e.Local}, {"error", e.Err.message()}});
      j["errors"] = std::move(errs);
    }
    out << dumpJSON(j) << "\n";
  } else {
    out << fmt::format("Done: {} file(s), {} folder(s), {} error(s)\n", report.Files, report.Dirs,
                       report.Errors.size());
    out << std::flush;
    std::string failed;
    for (const auto& e : report.Errors) failed += "  failed: " + e.Local + ": " + e.Err.message() + "\n";
    err << failed;
  }
  if (!report.Errors.empty()) {
    return base::Fail(base::Errorf("recursive upload finished with {} error(s)", report.Errors.size()));
  }
  return base::Ok();
}

// ---- download ----

// The command's output stream as the download's destination.
class streamWriter final : public base::Writer {
 public:
  explicit streamWriter(std::ostream& os) : os_(os) {}
  base::Status Write(std::string_view data) override {
    os_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!os_) return base::Fail("write standard output: the stream refused the bytes");
    return base::Ok();
  }

 private:
  std::ostream& os_;
};

struct downloadFlags {
  std::vector<std::string> args;  // remote, then the optional target
};

base::Status runDownload(const clientOpts& opts, const downloadFlags& f, std::ostream& out, std::ostream& err) {
  const std::string& remote = f.args.at(0);
  cliclient::RemotePath p = TRY(cliclient::ParseRemotePath(remote));
  const std::string target = f.args.size() > 1 ? f.args[1] : "";
  cliclient::Client c = TRY(opts.api(true, err));
  transferBar bar(err, barWanted(opts));
  const base::Context ctx = bar.Watch(clientContext());
  if (target == "-") {
    // Standard output carries the file's bytes alone, also with --json.
    streamWriter w(out);
    auto got = c.Download(ctx, remote, w);
    out << std::flush;
    bar.Clear();
    if (!got) return base::Fail(authHint(got.error()));
    if (!out) return base::Fail("write standard output: the stream refused the bytes");
    return base::Ok();
  }

  downloadTarget local = chooseDownloadTarget(target, p.Base());
  if (local.path.empty()) return base::Fail("download needs a file path, not a storage root");
  std::error_code ec;
  if (!local.named && fs::symlink_status(local.path, ec).type() != fs::file_type::not_found) {
    return base::Fail(base::Errorf("{} exists; give a target to replace it", local.path));
  }
  // The bytes go to a part file beside the target, which takes the
  // target's name only once the whole file is there.
  fs::path final_path(local.path);
  fs::path dir = final_path.parent_path().empty() ? fs::path(".") : final_path.parent_path();
  auto part = tempfile::Create(dir, final_path.filename().string() + ".tavmo-part-", "", 0666);
  if (!part) return base::Fail(part.error());
  tempfile::Remover cleanup(part->Path);
  int64_t written = 0;
  auto got = c.Download(ctx, remote, *part->File, &written);
  bar.Clear();
  if (!got) {
    (void)part->File->Close();
    return base::Fail(authHint(got.error()));
  }
  if (auto st = part->File->Sync(); !st) return base::Fail(st.error());
  if (auto st = part->File->Close(); !st) return base::Fail(st.error());
  if (::rename(part->Path.c_str(), final_path.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", local.path, errno));
  }
  cleanup.Keep();
  if (opts.json) {
    out << dumpJSON({{"remote", remote}, {"local", local.path}, {"bytes", *got}}) << "\n";
  } else {
    out << "Downloaded " << remote << " -> " << local.path << " (" << humanSize(*got) << ")\n";
  }
  return base::Ok();
}

// ---- mkdir, rm ----

base::Status runMkdir(const clientOpts& opts, const std::string& path, std::ostream& out, std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  auto made = c.Mkdir(clientContext(), path);
  if (!made) return base::Fail(authHint(made.error()));
  if (opts.json) {
    printRaw(out, *made);
  } else {
    out << "Created " << path << "\n";
  }
  return base::Ok();
}

base::Status runRm(const clientOpts& opts, const std::vector<std::string>& paths, std::ostream& out,
                   std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  std::string last;
  for (const std::string& path : paths) {
    // The server passes over a name that is not there; the command says so
    // instead of reporting it trashed.
    if (auto there = c.StatPath(clientContext(), path); !there) {
      return base::Fail(authHint(base::Wrapf(there.error(), "rm {}", path)));
    }
    auto gone = c.Remove(clientContext(), path);
    if (!gone) return base::Fail(authHint(base::Wrapf(gone.error(), "rm {}", path)));
    if (!opts.json) out << "Moved " << path << " to the trash\n" << std::flush;
    last = std::move(*gone);
  }
  if (opts.json) printRaw(out, last);
  return base::Ok();
}

// ---- mv, cp ----

base::Status runTransfer(const clientOpts& opts, std::string_view kind, const std::vector<std::string>& args,
                         std::ostream& out, std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  const base::Context ctx = clientContext();
  std::string target = args.back();
  const std::vector<std::string> sources(args.begin(), args.end() - 1);
  if (sources.size() > 1) {
    bool dir = TRY(c.IsDir(ctx, target));
    if (!dir) return base::Fail(base::Errorf("{}: with several sources the target must be an existing folder", target));
    if (!target.ends_with('/')) target += '/';
  }
  const bool move = kind == "move";
  for (const std::string& source : sources) {
    auto done = move ? c.Move(ctx, source, target) : c.Copy(ctx, source, target);
    if (!done) return base::Fail(authHint(base::Wrapf(done.error(), "{} {}", move ? "mv" : "cp", source)));
    if (opts.json) {
      printTrimmed(out, done->Raw);
    } else if (done->Into) {
      out << (move ? "Moved " : "Copied ") << source << " into " << done->Folder.String() << "\n";
    } else {
      out << (move ? "Moved " : "Copied ") << source << " -> " << done->To.String() << "\n";
    }
    out << std::flush;
  }
  return base::Ok();
}

// ---- search ----

// The filter flags, their query parameters and help texts, in order.
struct searchFilter {
  const char* flag;
  const char* param;
  const char* help;
};
constexpr searchFilter kSearchFilters[] = {
    {"--type", "type",
     "only this kind: file, dir, document, spreadsheet, presentation, pdf, image, video, audio, archive, code, text, "
     "other"},
    {"--mime", "mime", "only mime types starting with this (image/, application/pdf)"},
    {"--modified-after", "modified_after", "modified at or after (YYYY-MM-DD, RFC 3339 or unix ms)"},
    {"--modified-before", "modified_before", "modified at or before (YYYY-MM-DD, RFC 3339 or unix ms)"},
    {"--min-size", "min_size", "at least this many bytes"},
    {"--max-size", "max_size", "at most this many bytes"},
    {"--under", "under", "only inside this folder (adapter://dir)"},
    {"--not-under", "not_under", "only outside this folder (adapter://dir)"},
    {"--owner", "owner", "me, system or an account id"},
    {"--hidden", "hidden", "false drops names starting with a dot"},
};
constexpr size_t kFilterCount = sizeof kSearchFilters / sizeof kSearchFilters[0];

struct searchFlags {
  std::string query;
  std::string scope = "all";
  int64_t storage_id = 0;
  int limit = 50;
  std::string filters[kFilterCount];
};

base::Status runSearch(const clientOpts& opts, const searchFlags& f, std::ostream& out, std::ostream& err) {
  base::Values extra;
  for (size_t i = 0; i < kFilterCount; ++i) {
    if (!f.filters[i].empty()) extra.Set(kSearchFilters[i].param, f.filters[i]);
  }
  cliclient::Client c = TRY(opts.api(true, err));
  auto found = c.SearchFiltered(clientContext(), f.query, f.scope, f.storage_id, f.limit, extra);
  if (!found) return base::Fail(authHint(found.error()));
  if (opts.json) {
    printRaw(out, found->Raw);
    return base::Ok();
  }
  if (found->Results.empty()) {
    out << "No matches.\n";
    return base::Ok();
  }
  alignedTable t({"PATH", "MATCHED", "SNIPPET"});
  for (const auto& hit : found->Results) {
    t.Add({cliclient::locationOf(hit.Storage, hit.Path), hit.Matched, truncateLine(hit.Snippet, 80)});
  }
  t.Write(out);
  if (found->Truncated) {
    out << "More matched than --limit " << f.limit << " showed; narrow the search or raise --limit.\n";
  }
  return base::Ok();
}

// ---- share ----

struct shareFlags {
  std::string path;
  bool pin = false;
  int expires_days = 0;
};

base::Status runShare(const clientOpts& opts, const shareFlags& f, std::ostream& out, std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  auto link = c.Share(clientContext(), f.path, f.pin, f.expires_days);
  if (!link) return base::Fail(authHint(link.error()));
  if (opts.json) {
    printRaw(out, link->Raw);
    return base::Ok();
  }
  out << "URL:     " << link->URL << "\n";
  if (!link->PIN.empty()) out << "PIN:     " << link->PIN << "\n";
  if (link->ExpiresAt) out << "Expires: " << fmtTime(*link->ExpiresAt) << "\n";
  return base::Ok();
}

struct shareLsFlags {
  bool active = false;
  int64_t limit = 50;
  int64_t offset = 0;
};

base::Status runShareLs(const clientOpts& opts, const shareLsFlags& f, std::ostream& out, std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  auto page = c.MyShares(clientContext(), f.active, f.limit, f.offset);
  if (!page) return base::Fail(authHint(page.error()));
  if (opts.json) {
    printRaw(out, page->Raw);
    return base::Ok();
  }
  if (page->Items.empty()) {
    out << "No links.\n";
    return base::Ok();
  }
  alignedTable t({"ID", "KIND", "PIN", "EXPIRES", "DOWNLOADS", "ITEM", "URL"});
  for (const auto& item : page->Items) {
    const auto& s = item.Share;
    std::string downloads = std::to_string(s.DownloadCount);
    if (s.MaxDownloads) downloads += "/" + std::to_string(*s.MaxDownloads);
    t.Add({std::to_string(s.ID), s.Kind, s.HasPin ? "yes" : "-", s.ExpiresAt ? fmtTime(*s.ExpiresAt) : "never",
           downloads, item.Location(), item.URL});
  }
  t.Write(out);
  const int64_t shown = f.offset + static_cast<int64_t>(page->Items.size());
  if (shown < page->Total) {
    out << fmt::format("{}-{} of {}; --offset {} for the next page\n", f.offset + 1, shown, page->Total, shown);
  }
  return base::Ok();
}

base::Status runShareRm(const clientOpts& opts, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  std::vector<int64_t> ids = TRY(parseIDs(args));
  cliclient::Client c = TRY(opts.api(true, err));
  for (int64_t id : ids) {
    auto gone = c.Unshare(clientContext(), id);
    if (!gone) return base::Fail(authHint(base::Wrapf(gone.error(), "revoke {}", id)));
    if (opts.json) {
      if (!base::TrimSpace(*gone).empty()) printTrimmed(out, *gone);
    } else {
      out << "Revoked " << id << "\n";
    }
    out << std::flush;
  }
  return base::Ok();
}

constexpr const char* kMvHelp =
    "Move a file or a folder on the server. The target is an existing folder (or ends in /),\n"
    "which receives the item under its own name, or the item's full new path - in the same\n"
    "folder that is a rename. Source and target may be on different storages; a move to\n"
    "another folder and name is one step on the server. Nothing is ever replaced: a taken\n"
    "name in a target folder gets a free one beside it (name-copy.ext), and a full target path\n"
    "that is taken is refused. With several sources the target must be an existing folder.\n"
    "The command waits for the server's operation and fails when it did.";

constexpr const char* kCpHelp =
    "Copy a file or a folder on the server. The target is an existing folder (or ends in /),\n"
    "which receives the item under its own name, or the copy's full new path. Source and target\n"
    "may be on different storages. Nothing is ever replaced: a copy into a folder that already\n"
    "holds the name is saved beside it as name-copy.ext, and a full target path that is taken is\n"
    "refused before anything is sent. With several sources the target must be an existing folder.\n"
    "The command waits for the server's operation and fails when it did.";


}  // namespace

downloadTarget chooseDownloadTarget(const std::string& target, const std::string& remote_base) {
  if (target.empty()) return {remote_base, false};
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    if (remote_base.empty()) return {"", false};
    return {(fs::path(target) / remote_base).string(), false};
  }
  return {target, true};
}

void addClientFileCmds(CLI::App& group, const clientOpts& opts, CommandRun& run) {
  {
    auto args = std::make_shared<std::vector<std::string>>();
    CLI::App* ls = clientLeaf(group, "ls [adapter://path]", "List a remote directory (no argument: list storages)");
    words(*ls, "path", *args, 0, 1, "adapter://path of the folder");
    onRun(*ls, run, [&opts, args](std::ostream& out, std::ostream& err) { return runLs(opts, *args, out, err); });
  }
  group.add_subcommand(clientUploadCmd(opts, run));
  {
    auto f = std::make_shared<downloadFlags>();
    CLI::App* dl = clientLeaf(group, "download <adapter://path> [local-target]",
                              "Download a remote file (default: basename in the current dir; `-` = stdout)");
    words(*dl, "args", f->args, 1, 2, "adapter://path of the file, then the local file or folder (- = stdout)");
    onRun(*dl, run, [&opts, f](std::ostream& out, std::ostream& err) { return runDownload(opts, *f, out, err); });
  }
  {
    auto path = std::make_shared<std::string>();
    CLI::App* mk = clientLeaf(group, "mkdir <adapter://path>", "Create a remote folder");
    mk->add_option("path", *path, "adapter://path of the new folder")->required();
    onRun(*mk, run, [&opts, path](std::ostream& out, std::ostream& err) { return runMkdir(opts, *path, out, err); });
  }
  {
    auto paths = std::make_shared<std::vector<std::string>>();
    CLI::App* rm = clientLeaf(group, "rm <adapter://path> [more...]", "Move remote items to the server-side trash");
    words(*rm, "paths", *paths, 1, -1, "adapter://path of each item");
    onRun(*rm, run, [&opts, paths](std::ostream& out, std::ostream& err) { return runRm(opts, *paths, out, err); });
  }
  for (auto [kind, use, help, long_help] :
       {std::tuple{"move", "mv <adapter://source>... <adapter://target>",
                   "Move or rename remote items (target: existing folder, or full new path); across storages too",
                   kMvHelp},
        std::tuple{"copy", "cp <adapter://source>... <adapter://target>",
                   "Copy remote items (target: existing folder, or full new path); across storages too", kCpHelp}}) {
    auto args = std::make_shared<std::vector<std::string>>();
    CLI::App* cmd = clientLeaf(group, use, help, long_help);
    words(*cmd, "paths", *args, 2, -1, "adapter://path of each source, then the target");
    std::string k = kind;
    onRun(*cmd, run, [&opts, args, k](std::ostream& out, std::ostream& err) {
      return runTransfer(opts, k, *args, out, err);
    });
  }
  group.add_subcommand(clientSearchCmd(opts, run));
  group.add_subcommand(clientShareCmd(opts, run));
}

std::shared_ptr<CLI::App> clientUploadCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<uploadFlags>();
  auto cmd = newClientLeaf("upload <local-path> <adapter://path>",
                           "Upload a local file, or a whole folder with -r (destination: folder, or full path to "
                           "rename)");
  cmd->add_option("local-path", f->local, "the local file (or folder, with -r)")->required();
  cmd->add_option("remote", f->remote, "adapter://path: a folder, or the file's full new path")->required();
  cmd->add_flag("-r,--recursive", f->recursive,
                "upload a directory recursively (remote folders are created; symlinks are skipped)");
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) {
      return f->recursive ? runUploadTree(opts, *f, out, err) : runUpload(opts, *f, out, err);
    });
  return cmd;
}

std::shared_ptr<CLI::App> clientSearchCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<searchFlags>();
  auto cmd = newClientLeaf("search <query>", "Search file names and indexed content");
  cmd->add_option("query", f->query, "what to look for")->required();
  cmd->add_option("--scope", f->scope, "search scope: name | content | all");
  cmd->add_option("--storage-id", f->storage_id, "limit to one storage id (0 = all)");
  cmd->add_option("--limit", f->limit, "maximum number of results");
  for (size_t i = 0; i < kFilterCount; ++i) cmd->add_option(kSearchFilters[i].flag, f->filters[i], kSearchFilters[i].help);
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) { return runSearch(opts, *f, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientShareLsCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<shareLsFlags>();
  auto cmd = newClientLeaf("ls", "List the public links you created, newest first");
  cmd->add_flag("--active", f->active, "leave out expired and used-up links");
  cmd->add_option("--limit", f->limit, "links per page (at most 500)");
  cmd->add_option("--offset", f->offset, "skip this many links");
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) { return runShareLs(opts, *f, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientShareCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<shareFlags>();
  auto paths = std::make_shared<std::vector<std::string>>();
  auto cmd = newClientLeaf("share <adapter://path>",
                           "Create a public download link (folders are served as ZIP); `share ls` / `share rm` list "
                           "and revoke yours");
  // One path, checked once it is known that no subcommand was named.
  cmd->add_option("path", *paths, "adapter://path of the file or folder")->expected(0, 1);
  cmd->add_flag("--pin", f->pin, "protect the link with a server-generated PIN");
  cmd->add_option("--expires-days", f->expires_days, "expire the link after N days (0 = never)");
  cmd->require_subcommand(0, 1);
  cmd->add_subcommand(clientShareLsCmd(opts, run));
  {
    auto ids = std::make_shared<std::vector<std::string>>();
    CLI::App* rm = clientLeaf(*cmd, "rm <id>...",
                              "Revoke public links (ids from `share ls`); their URLs stop working at once");
    words(*rm, "ids", *ids, 1, -1, "link ids (the ID column of share ls)");
    onRun(*rm, run, [&opts, ids](std::ostream& out, std::ostream& err) { return runShareRm(opts, *ids, out, err); });
  }
  CLI::App* self = cmd.get();
  cmd->callback([&opts, &run, f, paths, self] {
    if (!self->get_subcommands().empty()) return;  // share ls, share rm
    if (paths->empty()) throw CLI::RequiredError("path");
    f->path = paths->front();
    run.fn = [&opts, f](std::ostream& out, std::ostream& err) { return runShare(opts, *f, out, err); };
  });
  return cmd;
}

}  // namespace tavmo::cmd
