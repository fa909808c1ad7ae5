// web_fetch of a 5 MB page: the text extraction alone (character set, script and style removal, tags,
// white space) and the whole tool against a page server on loopback.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>

#include "fakes/web_server.h"
#include "tools/context.h"
#include "tools/web.h"

namespace tools = nimbra::tools;

namespace {

// A page of about 5 MB shaped like a long article: nested markup, inline scripts and styles,
// character references, Chinese and Latin text.
const std::string& big_page() {
  static const std::string page = [] {
    std::string p =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>长文</title>"
        "<style>.a{color:red}</style><script>window.x = 1;</script></head><body>";
    const std::string block =
        "<div class=\"post\"><h2 id=\"s\">第 1 节 &amp; Section</h2><p class=\"lead\">在本机运行的 <b>AI</b> 代理"
        "读写文件、运行命令，并在每个敏感步骤前请求批准。&nbsp;Lorem ipsum dolor sit amet, consectetur "
        "adipiscing elit.</p>\n<ul><li><a href=\"/x?a=1&amp;b=2\">链接一</a></li><li><a href=\"/y\">链接二</a></li></ul>"
        "<script type=\"text/javascript\">track({id: 42, tags: ['<b>', '</p>']});</script>"
        "<STYLE>.post p{margin:0}</STYLE><table><tr><td>1</td><td>2</td></tr></table></div>\n";
    while (p.size() < 5u * 1024 * 1024 - block.size()) p += block;
    return p + "</body></html>";
  }();
  return page;
}

void BM_PageText(benchmark::State& state) {
  const std::string& page = big_page();
  size_t chars = 0;
  for (auto _ : state) {
    std::string text = tools::page_text(tools::decode_page(page, "text/html; charset=utf-8"));
    chars = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["MB"] = static_cast<double>(page.size()) / 1e6;
  state.counters["text_bytes"] = static_cast<double>(chars);
}
BENCHMARK(BM_PageText)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WebFetchLoopback(benchmark::State& state) {
  nimbra::fakes::WebServer site;
  site.page("/long", nimbra::fakes::WebPage::html(big_page()));
  ::setenv("NIMBRA_TEST_PUBLIC_HOSTS", "pages.test", 1);
  tools::ToolContext ctx;
  ctx.root = "/tmp";
  ctx.permission_level = "full";
  std::string url = "http://pages.test:" + std::to_string(site.port()) + "/long";
  for (auto _ : state) {
    nimbra::Json r = tools::web_fetch(ctx, {{"url", url}});
    if (r["ok"] != true) state.SkipWithError(r.value("error", "failed").c_str());
  }
  ::unsetenv("NIMBRA_TEST_PUBLIC_HOSTS");
}
BENCHMARK(BM_WebFetchLoopback)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
