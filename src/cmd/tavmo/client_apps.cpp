#include "cmd/tavmo/client_apps.h"

#include <iostream>
#include <ostream>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/tavmo/client_history.h"
#include "cmd/tavmo/client_progress.h"

namespace tavmo::cmd {

namespace {

// A repeatable option: one value per use, so that it never takes the
// positionals after it.
CLI::Option* repeatable(CLI::App& cmd, const std::string& name, std::vector<std::string>& into,
                        const std::string& help) {
  return cmd.add_option(name, into, help)->type_size(1)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}


bool spinnerWanted(const clientOpts& opts) { return !opts.json && isTerminal(2); }

// ---- actions and run ----

base::Status runActions(const clientOpts& opts, const std::string& lang, std::ostream& out, std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  auto got = c.AppActions(clientContext());
  if (!got) return base::Fail(authHint(got.error()));
  if (opts.json) {
    printRaw(out, got->second);
    return base::Ok();
  }
  if (got->first.empty()) {
    out << "No app actions are available to you.\n";
    return base::Ok();
  }
  alignedTable t({"APP", "ACTION", "FILES", "LABEL"});
  for (const auto& a : got->first) {
    std::string label = a.LabelIn(lang);
    if (!a.View.empty()) label += " (form: --param)";
    t.Add({a.Plugin, a.ID, actionFiles(a), label});
  }
  t.Write(out);
  return base::Ok();
}

struct runFlags {
  std::vector<std::string> args;  // app, action, paths
  std::vector<std::string> params, params_json;
};

base::Status runRun(const clientOpts& opts, const runFlags& f, std::ostream& out, std::ostream& err) {
  std::optional<cliclient::ActionParams> params = TRY(parseParams(f.params, f.params_json));
  const std::string& app = f.args[0];
  const std::string& action = f.args[1];
  std::vector<std::string> paths(f.args.begin() + 2, f.args.end());
  cliclient::Client c = TRY(opts.api(true, err));
  opSpinner spin(err, spinnerWanted(opts), app + "/" + action);
  cliclient::OpResult r = c.RunAction(spin.Watch(clientContext()), app, action, paths, params ? &*params : nullptr);
  spin.Clear();
  if (!r.Err) return base::Fail(authHint(r.Err.error()));
  if (opts.json) {
    printTrimmed(out, r.Raw);
    return base::Ok();
  }
  const std::string message = r.Op && !r.Op->Message.empty() ? r.Op->Message : "done";
  out << fmt::format("{}/{}: {}\n", app, action, message);
  if (r.Op) {
    for (const auto& o : r.Op->Outputs) out << "Wrote " << o.Path << "\n";
  }
  return base::Ok();
}

// ---- archives ----

// The password of an archive command, from standard input.
base::Result<std::string> archivePassword(std::ostream& err) {
  auto pw = readPassword(std::cin, err);
  if (!pw) return base::Fail(base::Wrap(pw.error(), "read password"));
  if (pw->empty()) return base::Fail("empty password");
  return pw;
}

struct archiveCreateFlags {
  std::vector<std::string> args;  // archive, sources
  std::string format;
  bool password_stdin = false, encrypt_names = false;
  int compression = 0;
};

base::Status runArchiveCreate(const clientOpts& opts, const archiveCreateFlags& f, std::ostream& out,
                              std::ostream& err) {
  cliclient::ArchiveCreateOptions o;
  if (f.password_stdin) o.Password = TRY(archivePassword(err));
  o.Format = f.format;
  o.EncryptNames = f.encrypt_names;
  o.Compression = f.compression;
  std::vector<std::string> sources(f.args.begin() + 1, f.args.end());
  cliclient::Client c = TRY(opts.api(true, err));
  opSpinner spin(err, spinnerWanted(opts), "Packing " + f.args.front());
  cliclient::OpResult r = c.CreateArchive(spin.Watch(clientContext()), f.args.front(), sources, o);
  spin.Clear();
  if (!r.Err) return base::Fail(authHint(r.Err.error()));
  if (opts.json) {
    printTrimmed(out, r.Raw);
  } else {
    out << "Created " << f.args.front() << "\n";
  }
  return base::Ok();
}

struct archiveExtractFlags {
  std::vector<std::string> args;  // archive, [target]
  bool password_stdin = false;
  std::vector<std::string> members;
};

base::Status runArchiveExtract(const clientOpts& opts, const archiveExtractFlags& f, std::ostream& out,
                               std::ostream& err) {
  std::string password;
  if (f.password_stdin) password = TRY(archivePassword(err));
  const std::string target = f.args.size() > 1 ? f.args[1] : "";
  cliclient::Client c = TRY(opts.api(true, err));
  opSpinner spin(err, spinnerWanted(opts), "Extracting " + f.args.front());
  cliclient::OpResult r = c.ExtractArchive(spin.Watch(clientContext()), f.args.front(), target, password, f.members);
  spin.Clear();
  if (!r.Err) {
    if (base::Is(r.Err.error(), cliclient::ErrArchiveEncrypted) && !f.password_stdin) {
      return base::Fail(cliclient::Rephrase(r.Err.error(), r.Err.error().message() + " - give it with --password-stdin"));
    }
    return base::Fail(authHint(r.Err.error()));
  }
  if (opts.json) {
    printTrimmed(out, r.Raw);
  } else {
    out << "Extracted " << f.args.front() << " into " << (target.empty() ? "its folder" : target) << "\n";
  }
  return base::Ok();
}

// ---- plug-in requests ----

struct pluginRequestFlags {
  cliclient::PluginRequestInput in;
  bool upgrade = false;
};

base::Status runPluginRequest(const clientOpts& opts, pluginRequestFlags f, std::ostream& out, std::ostream& err) {
  if (base::TrimSpace(f.in.Reason).empty()) {
    return base::Fail("--reason is required: the administrator who approves it reads it");
  }
  if (f.upgrade) f.in.Op = "upgrade";
  cliclient::Client c = TRY(opts.api(true, err));
  auto got = c.RequestPlugin(clientContext(), f.in);
  if (!got) return base::Fail(authHint(got.error()));
  if (opts.json) {
    printRaw(out, got->Raw);
  } else {
    out << pluginAnswerText(*got);
  }
  return base::Ok();
}

base::Status runPluginRequests(const clientOpts& opts, const std::string& status, std::ostream& out,
                               std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  auto got = c.PluginRequests(clientContext(), status);
  if (!got) return base::Fail(authHint(got.error()));
  if (opts.json) {
    printRaw(out, got->second);
    return base::Ok();
  }
  if (got->first.empty()) {
    out << "No plugin requests.\n";
    return base::Ok();
  }
  alignedTable t({"ID", "STATUS", "OP", "KIND", "NAME", "VERSION", "REQUESTER", "NOTE"});
  for (const auto& q : got->first) {
    t.Add({std::to_string(q.ID), q.Status, q.Op, q.Kind, q.Name, q.Version, q.Requester,
           truncateLine(q.DecisionNote.empty() ? q.Reason : q.DecisionNote, 60)});
  }
  t.Write(out);
  return base::Ok();
}

constexpr const char* kRunHelp =
    "Run an action an installed app offers in the explorer's file menu (`tavmo client actions`\n"
    "lists them). The files are on one storage. --param key=value passes a text value,\n"
    "--param-json key=<json> a number, a list or an object. An action that asks for its input\n"
    "in a form needs its fields as parameters. The command waits for the job and prints the\n"
    "files it wrote.\n"
    "\n"
    "Examples:\n"
    "  tavmo client run convert convert docs://data/table.csv --param target=xlsx\n"
    "  tavmo client run sign request docs://contracts/nda.pdf --param-json 'signers=[\"ada@example.com\"]'";

constexpr const char* kArchiveHelp =
    "The server does the work: nothing is downloaded. Which formats are allowed, and the\n"
    "size limits, are the administrator's (Settings -> Archives; docs/ARCHIVES.md). A password\n"
    "is read from standard input with --password-stdin, never from the command line.";

constexpr const char* kArchiveCreateExample =
    "Example:\n"
    "  tavmo client archive create docs://out/report.7z docs://reports/2026 --password-stdin < pw.txt";

constexpr const char* kPluginsHelp =
    "An API key cannot install, upgrade or remove a plugin: it leaves a request, and an administrator\n"
    "signed in to the admin panel approves or rejects it (Plugins \xE2\x86\x92 Install requests).";

constexpr const char* kPluginRequestExamples =
    "Examples:\n"
    "  tavmo client plugins request --kind app --github-repo acme/tavmo-sign --ref v1.4.0 --reason contracts\n"
    "  tavmo client plugins request --kind app --manifest-url https://apps.example.com/sign/tavmo-app.json "
    "--reason \"e-signatures\"\n"
    "  tavmo client plugins request --kind storage --name myfs --source owner/myfs --reason \"our object store\"\n"
    "  tavmo client plugins request --kind app --upgrade --name sign --reason \"security fix\"";

}  // namespace

base::Result<std::optional<cliclient::ActionParams>> parseParams(const std::vector<std::string>& text,
                                                                 const std::vector<std::string>& json) {
  if (text.empty() && json.empty()) return std::optional<cliclient::ActionParams>();
  cliclient::ActionParams out;
  for (const std::string& v : text) {
    size_t eq = v.find('=');
    std::string name = eq == std::string::npos ? "" : std::string(base::TrimSpace(std::string_view(v).substr(0, eq)));
    if (name.empty()) return base::Fail(base::Errorf("bad --param {}: want key=value", base::Quote(v)));
    out[name] = nlohmann::json(v.substr(eq + 1)).dump();
  }
  for (const std::string& v : json) {
    size_t eq = v.find('=');
    std::string name = eq == std::string::npos ? "" : std::string(base::TrimSpace(std::string_view(v).substr(0, eq)));
    if (name.empty()) return base::Fail(base::Errorf("bad --param-json {}: want key=<json>", base::Quote(v)));
    std::string value = v.substr(eq + 1);
    try {
      nlohmann::json parsed = nlohmann::json::parse(value);
      (void)parsed;
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(base::Errorf("bad --param-json {}: {}", v.substr(0, eq), e.what()));
    }
    out[name] = std::move(value);
  }
  return std::optional<cliclient::ActionParams>(std::move(out));
}

std::string actionFiles(const cliclient::AppAction& a) {
  std::string s = a.Applies.Kind.empty() ? "file" : a.Applies.Kind;
  for (const std::string& ext : a.Applies.Ext) s += " ." + ext;
  return s;
}

std::string pluginAnswerText(const cliclient::PluginRequestAnswer& a) {
  const auto& q = a.Request;
  std::string s = fmt::format("{} #{}: {} {} {} {} - {}\n", a.Created ? "Request" : "Already requested", q.ID, q.Op,
                              q.Kind, q.Name, q.Version, q.Status);
  if (!q.Permissions.empty()) s += "Permissions: " + base::Join(q.Permissions, ", ") + "\n";
  s += "sha256:      " + q.SHA256 + "\n";
  s += a.Message + "\n";
  return s;
}

std::shared_ptr<CLI::App> clientActionsCmd(const clientOpts& opts, CommandRun& run) {
  auto lang = std::make_shared<std::string>("en");
  auto cmd = newClientLeaf("actions", "List the app actions you may run (for `tavmo client run`)");
  cmd->add_option("--lang", *lang, "language of the labels");
  onRun(*cmd, run, [&opts, lang](std::ostream& out, std::ostream& err) { return runActions(opts, *lang, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientRunCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<runFlags>();
  auto cmd = newClientLeaf("run <app> <action> <adapter://path>...",
                           "Run an app's action on files (e.g. Convert) and wait for its result", kRunHelp);
  words(*cmd, "args", f->args, 3, -1, "the app, the action, then adapter://path of each file");
  repeatable(*cmd, "--param", f->params, "an action parameter as key=value (text; repeatable)");
  repeatable(*cmd, "--param-json", f->params_json, "an action parameter as key=<json> (repeatable)");
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) { return runRun(opts, *f, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientArchiveCreateCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<archiveCreateFlags>();
  auto cmd = newClientLeaf("create <adapter://archive> <adapter://source>...",
                           "Pack files and folders into a new archive (format from the name, or --format)",
                           kArchiveCreateExample);
  words(*cmd, "args", f->args, 2, -1, "adapter://path of the new archive, then each source");
  cmd->add_option("--format", f->format,
                  "zip, 7z, tar, tar.gz, tar.bz2, tar.xz or tar.zst (default: from the archive's name)");
  cmd->add_flag("--password-stdin", f->password_stdin, "read the archive's password from standard input (zip and 7z)");
  cmd->add_flag("--encrypt-names", f->encrypt_names, "7z: encrypt the file names too");
  cmd->add_option("--compression", f->compression, "compression level 1-9 (default: the server's)");
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) { return runArchiveCreate(opts, *f, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientArchiveExtractCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<archiveExtractFlags>();
  auto cmd = newClientLeaf("extract <adapter://archive> [adapter://folder]",
                           "Extract an archive (default: into its own folder; same storage)");
  words(*cmd, "args", f->args, 1, 2, "adapter://path of the archive, then the folder to extract into");
  cmd->add_flag("--password-stdin", f->password_stdin, "read the archive's password from standard input");
  repeatable(*cmd, "--member", f->members, "extract only this entry (repeatable; the path inside the archive)");
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) { return runArchiveExtract(opts, *f, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientArchiveCmd(const clientOpts& opts, CommandRun& run) {
  auto g = newClientGroup("archive", "Create and extract archives on the server (ZIP, 7z, TAR; passwords)",
                          kArchiveHelp, run);
  g->add_subcommand(clientArchiveCreateCmd(opts, run));
  g->add_subcommand(clientArchiveExtractCmd(opts, run));
  return g;
}

std::shared_ptr<CLI::App> clientPluginRequestCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<pluginRequestFlags>();
  auto cmd = newClientLeaf("request", "Leave a request to install (or --upgrade) a plugin", kPluginRequestExamples);
  cmd->add_option("--kind", f->in.Kind, "app | storage (required)")->required();
  cmd->add_flag("--upgrade", f->upgrade,
                "upgrade an installed plugin (--name or --plugin-id) instead of installing one");
  cmd->add_option("--name", f->in.Name, "storage: the name to install it under; upgrade: the installed plugin's name");
  cmd->add_option("--plugin-id", f->in.PluginID, "upgrade: the installed plugin's id");
  cmd->add_option("--github-repo", f->in.GitHubRepo,
                  "app: owner/name of a GitHub repository whose root holds tavmo-app.json");
  cmd->add_option("--ref", f->in.Ref, "app: git tag or branch (default main, then master)");
  cmd->add_option("--manifest-url", f->in.ManifestURL, "app: https address of tavmo-app.json");
  // This command's own --url, which takes the place of the group's: the
  // server's address then comes from TAVMO_URL or the saved session.
  cmd->add_option("--url", f->in.URL, "app: the module's address; storage: the binary's https address");
  cmd->add_option("--sha256", f->in.SHA256, "the sha256 the bytes at --url must have (optional)");
  cmd->add_option("--source", f->in.Source, "storage: owner/name or the https address of a tavmo-storage.json");
  cmd->add_option("--reason", f->in.Reason, "why the plugin is needed (required)");
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) { return runPluginRequest(opts, *f, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientPluginRequestsCmd(const clientOpts& opts, CommandRun& run) {
  auto status = std::make_shared<std::string>();
  auto cmd = newClientLeaf("requests", "List plugin requests (pending by default)");
  cmd->add_option("--status", *status, "pending (default) | approved | rejected | expired | superseded | all");
  onRun(*cmd, run,
        [&opts, status](std::ostream& out, std::ostream& err) { return runPluginRequests(opts, *status, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientPluginsCmd(const clientOpts& opts, CommandRun& run) {
  auto g = newClientGroup("plugins", "Ask for a plugin to be installed, and follow the request", kPluginsHelp, run);
  g->add_subcommand(clientPluginRequestCmd(opts, run));
  g->add_subcommand(clientPluginRequestsCmd(opts, run));
  return g;
}

}  // namespace tavmo::cmd
