// bench-deps: tavmo_officesave
// The form-keeping CSV save of a 20 MB, 200,000-record file in which the
// editor respelled every record and changed 1 % of the cells, beside a
// Python csv read and rewrite of the same two files, in one run. Goals:
// at most 1x Python's time, and a peak memory of at most 5x the file's size
// (the save runs in a child process of its own, whose peak is read from
// the kernel; it holds both files as the server does).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "content/officesave/save.h"

using namespace tavmo;

namespace {

// A file read into a string of exactly its size, as the server holds a
// stored file and a save (a stream's doubling buffer and its copy would
// count in the peak without being the save's).
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::string out(static_cast<size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

int one(const std::string& storedPath, const std::string& savePath) {
  officesave::CSVOriginal o;
  std::string whole = slurp(storedPath), save = slurp(savePath);
  o.head = whole.substr(0, officesave::kCSVHead);
  o.whole = std::move(whole);
  auto t0 = std::chrono::steady_clock::now();
  auto r = officesave::SaveCSV(o, save, nullptr);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "save refused: %s\n", r.error().message().c_str());
    return 1;
  }
  const auto& k = r->result.Kept;
  std::printf("%.4f %d %lld %lld %lld %s\n", s, k.Applied ? 1 : 0, static_cast<long long>(k.Unchanged),
              static_cast<long long>(k.Restored), static_cast<long long>(k.New), k.Why.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") return one(argv[2], argv[3]);
  char dir[] = "/tmp/officesave-csv-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  std::string d = dir;
  std::mt19937 rng(3);
  std::string stored, save;
  for (int i = 0; i < 200000; ++i) {
    std::string id = std::to_string(i), qty = "00" + std::to_string(rng() % 100);
    std::string name = "item number " + std::to_string(rng() % 100000) + " of the spring catalogue, aisle " +
                       std::to_string(rng() % 40);
    std::string note = "\"a note, with a comma\"";
    std::string when = "2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10);
    std::string price = std::to_string(rng() % 1000) + "." + std::to_string(10 + rng() % 90);
    stored += id + ",\"" + name + "\"," + qty + "," + when + "," + price + "," + note + ",x\n";
    // The editor: every field quoted, 00N as N, dates as M/D/YYYY, CR LF,
    // and one cell in a hundred changed.
    bool change = rng() % 100 == 0;
    std::string date = std::to_string(std::stoi(when.substr(5, 2))) + "/" + std::to_string(std::stoi(when.substr(8, 2))) +
                       "/" + when.substr(0, 4);
    save += "\"" + id + "\",\"" + (change ? std::string("changed") : name) + "\",\"" + std::to_string(std::stoi(qty)) +
            "\",\"" + date + "\",\"" + price + "\",\"a note, with a comma\",\"x\"\r\n";
  }
  std::ofstream(d + "/stored.csv", std::ios::binary) << stored;
  std::ofstream(d + "/save.csv", std::ios::binary) << save;

  double ours = 1e100;
  long peakKiB = 0;
  std::string line;
  for (int r = 0; r < 3; ++r) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execl("/proc/self/exe", argv[0], "--one", (d + "/stored.csv").c_str(), (d + "/save.csv").c_str(), nullptr);
      _exit(127);
    }
    ::close(fds[1]);
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    if (n <= 0 || status != 0) {
      std::fprintf(stderr, "the save failed\n");
      return 1;
    }
    buf[n] = 0;
    line = buf;
    ours = std::min(ours, std::atof(buf));
    peakKiB = std::max(peakKiB, ru.ru_maxrss);
  }
  double ref = 1e100;
  for (int r = 0; r < 2; ++r) {
    std::string cmd = "/usr/bin/python3 -c 'import csv,io,sys,time\n"
                      "t=time.perf_counter()\n"
                      "a=list(csv.reader(open(sys.argv[1],newline=\"\",encoding=\"utf-8\")))\n"
                      "b=list(csv.reader(open(sys.argv[2],newline=\"\",encoding=\"utf-8\")))\n"
                      "o=io.StringIO(); csv.writer(o,lineterminator=\"\\n\").writerows(b)\n"
                      "print(time.perf_counter()-t)' " + d + "/stored.csv " + d + "/save.csv";
    FILE* p = ::popen(cmd.c_str(), "r");
    double s = -1;
    if (p != nullptr && std::fscanf(p, "%lf", &s) == 1 && s > 0) ref = std::min(ref, s);
    if (p != nullptr) ::pclose(p);
  }
  double mb = static_cast<double>(stored.size()) / 1e6;
  std::printf("SaveCSV, %.1f MB stored, 200,000 records, 1%% changed: ours %.3f s, Python csv read and rewrite %.3f s, "
              "ratio %.2f (goal <= 1)\n",
              mb, ours, ref, ours / ref);
  std::printf("  kept: %s", line.c_str());
  std::printf("  peak memory of the save's process %.1f MB = %.2fx the stored file (goal <= 5; it holds both files)\n",
              static_cast<double>(peakKiB) / 1024.0, static_cast<double>(peakKiB) * 1024.0 / static_cast<double>(stored.size()));
  std::system(("rm -rf " + d).c_str());
  return 0;
}
