// bench-deps: tavmo_officesave
// Code-page detection and CSV reading against Python's references in one
// run: detectPage on 1 MiB of windows-1254 text beside
// charset_normalizer.from_bytes of the same bytes (goal: at most 0.05x its
// time), and csvReader over 100 MB of CSV beside Python's csv.reader (goal:
// at most 0.1x). Python's times are taken inside Python, without its start.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "best_time.h"
#include "content/officesave/csv.h"
#include "content/officesave/encodings.h"

using namespace tavmo;

namespace {

double pythonSeconds(const std::string& script, const std::string& file) {
  std::string cmd = "/usr/bin/python3 -c '" + script + "' " + file;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double s = -1;
  if (std::fscanf(p, "%lf", &s) != 1) s = -1;
  ::pclose(p);
  return s;
}

}  // namespace

int main() {
  char dir[] = "/tmp/officesave-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  std::string d = dir;

  // 1 MiB of Turkish text in windows-1254.
  const std::string turkish =
      "Ağaçların altında küçük bir kuş şarkı söylüyordu; çocuklar ışığı gördü ve güldüler. "
      "Öğretmen sınıfa girdiğinde herkes sessizce yerine oturdu. ";
  std::string text;
  while (text.size() < (1u << 20)) text += turkish;
  auto bytes = officesave::encodePage(text, *officesave::pageOf("windows-1254")).bytes;
  bytes.resize(1u << 20);
  std::ofstream(d + "/page.txt", std::ios::binary) << bytes;
  std::string label;
  double ours = bench::BestSeconds(5, [&] { label = officesave::detectPage(bytes); });
  double ref = 1e100;
  for (int r = 0; r < 3; ++r) {
    double s = pythonSeconds(
        "import sys,time,charset_normalizer\n"
        "b=open(sys.argv[1],\"rb\").read()\n"
        "t=time.perf_counter(); charset_normalizer.from_bytes(b).best(); print(time.perf_counter()-t)",
        d + "/page.txt");
    if (s > 0) ref = std::min(ref, s);
  }
  std::printf("detectPage, 1 MiB (%s): ours %.4f s, charset_normalizer %.4f s, ratio %.4f (goal <= 0.05)\n",
              label.c_str(), ours, ref, ours / ref);

  // 100 MB of CSV: numbers, words, quoted fields with delimiters and quotes.
  std::mt19937 rng(7);
  std::string csv;
  csv.reserve(100'000'000 + 200);
  while (csv.size() < 100'000'000) {
    csv += std::to_string(rng() % 100000) + ",name " + std::to_string(rng() % 1000) +
           ",\"a, quoted \"\"field\"\"\",2024-03-05,3.14159\r\n";
  }
  std::ofstream(d + "/big.csv", std::ios::binary) << csv;
  size_t fields = 0;
  double oursCSV = bench::BestSeconds(3, [&] {
    officesave::csvReader r(csv, ',');
    fields = 0;
    while (!r.done()) fields += r.next().fields.size();
  });
  double refCSV = 1e100;
  for (int r = 0; r < 2; ++r) {
    double s = pythonSeconds(
        "import sys,time,csv\n"
        "f=open(sys.argv[1],newline=\"\",encoding=\"utf-8\")\n"
        "t=time.perf_counter(); n=sum(len(r) for r in csv.reader(f)); print(time.perf_counter()-t)",
        d + "/big.csv");
    if (s > 0) refCSV = std::min(refCSV, s);
  }
  std::printf("csvReader, %zu MB, %zu fields: ours %.3f s, Python csv.reader %.3f s, ratio %.4f (goal <= 0.1)\n",
              csv.size() / 1'000'000, fields, oursCSV, refCSV, oursCSV / refCSV);
  std::system(("rm -rf " + d).c_str());
  return 0;
}
