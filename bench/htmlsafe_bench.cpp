// bench-deps: tavmo_lib_htmlsafe
//
// A 5 MB HTML page: sanitised by ours against bleach.clean with a similar
// allow-list (python3), and turned into text by ours against html2text. The
// reference sides time their own work (python's clock; html2text as one
// process run on the file). Prints the times and the ratios.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "best_time.h"
#include "lib/htmlsafe/htmlsafe.h"

namespace {

std::string page() {
  std::string s = "<!DOCTYPE html><html><head><title>Report</title><style>p{color:#333}</style></head><body>";
  int i = 0;
  while (s.size() < 5u * 1024 * 1024) {
    s += "<div class=\"row\"><h2>Section " + std::to_string(i) + "</h2><p style=\"margin:0\">Some <b>bold</b> and "
         "<i>italic</i> text &amp; an <a href=\"https://example.test/p/" + std::to_string(i) +
         "\" onclick=\"x()\">address</a>.</p><ul><li>one</li><li>two &lt;2&gt;</li></ul>"
         "<script>track(" + std::to_string(i) + ")</script><img src=\"/i/" + std::to_string(i) +
         ".png\" alt=\"pic\"><!-- note --></div>\n";
    ++i;
  }
  return s + "</body></html>";
}


}  // namespace

int main() {
  std::string html = page();
  auto dir = std::filesystem::temp_directory_path() / ("htmlsafe-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "page.html") << html;

  size_t cleanBytes = 0, textBytes = 0;
  double ours = tavmo::bench::BestSeconds(3, [&] { cleanBytes = tavmo::htmlsafe::SanitizeReport(html).html.size(); });
  double oursText = tavmo::bench::BestSeconds(3, [&] { textBytes = tavmo::htmlsafe::Text(html).size(); });

  std::ofstream(dir / "bleach_run.py")
      << "import sys, time, bleach\n"
         "html = open(sys.argv[1], encoding='utf-8').read()\n"
         "tags = ['a','b','i','p','div','h2','ul','li','img','title','style','html','head','body']\n"
         "attrs = {'*': ['class', 'style'], 'a': ['href'], 'img': ['src', 'alt']}\n"
         "best = 1e9\n"
         "for _ in range(3):\n"
         "    t = time.perf_counter(); bleach.clean(html, tags=tags, attributes=attrs, strip=True)\n"
         "    best = min(best, time.perf_counter() - t)\n"
         "print(best)\n";
  double bleach = tavmo::bench::ReportedSeconds("/usr/bin/python3 " + (dir / "bleach_run.py").string() + " " + (dir / "page.html").string());
  double h2t = 1e100;
  for (int r = 0; r < 3; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(("html2text -utf8 -nobs " + (dir / "page.html").string() + " >/dev/null 2>&1").c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc == 0) h2t = std::min(h2t, s);
  }
  std::filesystem::remove_all(dir);
  std::printf("htmlsafe: %zu bytes in\n", html.size());
  std::printf("  sanitise: ours %.3f s (%zu bytes out), bleach.clean %.3f s, ratio %.3fx\n", ours, cleanBytes, bleach,
              bleach > 0 ? ours / bleach : 0.0);
  std::printf("  text: ours %.3f s (%zu bytes out), html2text %.3f s, ratio %.3fx\n", oursText, textBytes, h2t,
              h2t < 1e99 ? oursText / h2t : 0.0);
  return bleach > 0 && h2t < 1e99 ? 0 : 1;
}
