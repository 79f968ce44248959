// Sanitised markup loaded in headless Chromium: nothing of a removed script
// runs, whatever the comment, doctype or raw-text trick around it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/htmlsafe/htmlsafe.h"

namespace tavmo::htmlsafe {
namespace {

TEST(BrowserLoad, RemovedScriptsDoNotRunInChromium) {
  const char* chromium = std::getenv("TAVMO_CHROMIUM") ? std::getenv("TAVMO_CHROMIUM") : "/usr/bin/chromium";
  if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "Chromium cannot start: " << chromium << " is missing";
  const char* payloads[] = {
      "<!-- --!><script>window.ran=1</script> -->",
      "<!--><script>window.ran=2</script>-->",
      "<!---><script>window.ran=3</script>-->",
      "<?x ><script>window.ran=4</script>?>",
      "<!DOCTYPE x \"><script>window.ran=5</script>\">",
      "<svg><style><img src=x onerror=\"window.ran=6\"></style></svg>",
      "<select><title><img src=x onerror=\"window.ran=7\"></title></select>",
      "<noscript><p title=\"</noscript><img src=x onerror=window.ran=8>\"></noscript>",
      "<a href=\"jav&#x09;ascript:window.ran=9\" id=l>l</a>",
      "<img src=x onerror=\"window.ran=10\">",
      "<!--[if x]><img src=x onerror=\"window.ran=11\"><![endif]-->",
      "<style>p{}</style><p style=\"x:expression(window.ran=12)\">s</p>",
  };
  std::string body;
  for (const char* p : payloads) body += SanitizeReport(p).html + "\n";
  auto dir = std::filesystem::temp_directory_path() / ("htmlsafe-chromium-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The trailer script is ours: it runs after the payloads (a comment left
  // open by one of them would swallow it, and the marker would be missing).
  std::ofstream(dir / "page.html")
      << "<!DOCTYPE html><html><body>" << body
      << "<script>var l=document.getElementById('l'); if (l && l.href.indexOf('javascript') >= 0) window.ran='href';"
         "setTimeout(function(){document.body.setAttribute('data-result', window.ran ? 'ran-' + window.ran : "
         "'clean')}, 300)</script></body></html>";
  std::string cmd = std::string(chromium) + " --headless --no-sandbox --disable-gpu --no-first-run "
                    "--disable-background-networking --virtual-time-budget=2000 --user-data-dir=" +
                    (dir / "profile").string() + " --dump-dom file://" + (dir / "page.html").string() +
                    " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string dom;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) dom.append(buf, n);
  int rc = ::pclose(p);
  std::filesystem::remove_all(dir);
  if (rc != 0 && dom.empty()) GTEST_SKIP() << "Chromium cannot start (exit " << rc << ")";
  EXPECT_NE(dom.find("data-result=\"clean\""), std::string::npos) << dom;
}

}  // namespace
}  // namespace tavmo::htmlsafe
