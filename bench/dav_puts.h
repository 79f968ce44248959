// The small-file WebDAV loads the WebDAV benchmarks drive with curl: files
// of 4 KiB in 40 folders, PUT by eight keep-alive connections that do not
// pace their calls, or PUT again over their copies one after the other on
// one connection; and the wait for our job queue to empty between loads.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "bench_tavmo.h"

namespace tavmo::bench::davputs {

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// n files of 4 KiB under dir/d0 .. dir/d39, each with its own first byte.
inline void SmallFiles(const std::filesystem::path& dir, int n) {
  std::string body(4 << 10, 's');
  for (int i = 0; i < n; ++i) {
    std::filesystem::path p = dir / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".bin");
    std::filesystem::create_directories(p.parent_path());
    body[0] = static_cast<char>('a' + i % 26);
    std::ofstream(p, std::ios::binary) << body;
  }
}

namespace detail {

// A curl config PUTting every file of src to url + folder + "/" + its
// relative path; the number of files, their folders in dirs.
inline int WriteConfig(const std::string& url, const std::string& folder, const std::filesystem::path& src,
                       const std::filesystem::path& config, std::set<std::string>* dirs) {
  int n = 0;
  std::ofstream cfg(config);
  for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(e.path(), src).string();
    if (dirs != nullptr) dirs->insert(std::filesystem::path(rel).parent_path().string());
    cfg << "url = \"" << url << folder << "/" << rel << "\"\n"
        << "upload-file = \"" << e.path().string() << "\"\noutput = \"/dev/null\"\n";
    ++n;
  }
  return n;
}

// True when every one of n answer codes curl printed is 201 or 204.
inline bool AllStored(const std::string& codes, int n, const char* what) {
  int good = 0;
  std::istringstream in(codes);
  for (std::string code; in >> code;) good += code == "201" || code == "204";
  if (good != n) std::fprintf(stderr, "%s: %d of %d answered 201 or 204\n", what, good, n);
  return n > 0 && good == n;
}

}  // namespace detail

// Every file of src PUT again over its copy at url + "small/", one after
// the other on one connection (one curl), so the time is the server's
// per-request cost; each answer must be 201 or 204.
inline bool ReplaceAll(const std::string& auth, const std::string& url, const std::filesystem::path& src,
                       const std::filesystem::path& config) {
  int n = detail::WriteConfig(url, "small", src, config, nullptr);
  return detail::AllStored(benchnet::Run("curl -s " + auth + "-w '%{http_code}\\n' -K " + Quote(config.string())), n,
                           "replacing PUTs");
}

// The folders of src's files made under url + folder + "/" (one curl).
inline void MakeFolders(const std::string& auth, const std::string& url, const std::string& folder,
                        const std::filesystem::path& src, const std::filesystem::path& config) {
  std::set<std::string> dirs;
  detail::WriteConfig(url, folder, src, config, &dirs);
  std::string made = "curl -s -o /dev/null " + auth + "-X MKCOL " + url + folder + "/";
  for (const auto& d : dirs) made += " -X MKCOL " + url + folder + "/" + d + "/";
  benchnet::Run(made);
}

// Every file of src PUT to url + folder + "/" by eight keep-alive
// connections that send their next request as soon as the last is
// answered (curl --parallel), into folders MakeFolders made. Each answer
// must be 201 or 204.
inline bool UnpacedPuts(const std::string& auth, const std::string& url, const std::string& folder,
                        const std::filesystem::path& src, const std::filesystem::path& config) {
  int n = detail::WriteConfig(url, folder, src, config, nullptr);
  return detail::AllStored(benchnet::Run("curl -s -Z --parallel-max 8 " + auth + "-w '%{http_code}\\n' -K " +
                                         Quote(config.string())),
                           n, "unpaced PUTs");
}

// Waits (at most two minutes) until the catalogue's job queue has nothing
// pending or running.
inline void Settle(const std::filesystem::path& catalogue) {
  const std::string ask = "sqlite3 " + Quote(catalogue.string()) +
                          " \"SELECT COUNT(*) FROM ops_queue WHERE status IN ('pending', 'running')\"";
  for (int i = 0; i < 1200; ++i) {
    if (benchnet::Run(ask) == "0\n") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "the job queue did not empty within two minutes\n");
}

// Our server on data with the admin of env, serving the local folder ours
// as the storage "bench" (mounted at /bench): started once to make the
// admin, stopped, the storage (and the statements more, when given) put
// in its catalogue, started again. False, said on stderr, when it did not
// start.
inline bool StartWithBenchStorage(Tavmo& t, const std::filesystem::path& data, const std::filesystem::path& ours,
                                  const std::filesystem::path& log, const std::vector<std::string>& env,
                                  const std::string& more = "") {
  if (!t.Start(data, log, env)) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", log.c_str());
    return false;
  }
  t.Stop();
  const std::filesystem::path sql = data.parent_path() / "storage.sql";
  std::ofstream(sql) << "INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('bench', 'local', "
                        "'/bench', '{\"path\":\"" << ours.string() << "\"}');\n" << more << "\n";
  benchnet::Run("sqlite3 " + Quote((data / "instance.sqlite").string()) + " < " + Quote(sql.string()));
  if (!t.Start(data, log, env)) {
    std::fprintf(stderr, "tavmo did not start again; see %s\n", log.c_str());
    return false;
  }
  return true;
}

}  // namespace tavmo::bench::davputs
