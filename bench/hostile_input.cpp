// Hostile input benchmark: a page sends the real command dispatch a 10^6-deep argument, a
// 1 GiB JSON body and a 1 GiB raw body, straight to the bridge's scheme (as a page that
// bypasses the bridge's own checks would). Prints, per phase, how long the page waited for
// the refusal, the refusal, and the longest the GTK main loop was unavailable (a pinger
// thread asks it for an empty closure every 5 ms). Baselines: the idle phase before, and the
// same 1 GiB posted to a page of the program's own scheme instead of the bridge (WebKit
// hands a request's whole body to the shell process before any handler runs).
//
// Needs a display; without one it starts itself again under xvfb-run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "bench_window.hpp"
#include "app/acl.hpp"
#include "app/dispatch.hpp"
#include "file_drop/drops.hpp"
#include "shell/app.hpp"

using namespace corv;
using namespace corv::shell;

using corv::bench::status_kib;
static const char* kPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const direct = (cmd, body, kind) =>
    fetch('corv-ipc://localhost/' + cmd + '?' + kind, { method: 'POST', body }).then(r => r.text());
  const phase = p => { document.title = 'phase:' + p; return new Promise(r => setTimeout(r, 100)); };
  const out = {};
  const run = async (name, make, cmd, kind) => {
    let body = make();
    await phase(name);
    const t0 = performance.now();
    const text = await direct(cmd, body, kind);
    out[name] = [performance.now() - t0, text.slice(0, 160)];
    body = null;
  };
  await phase('idle');
  await new Promise(r => setTimeout(r, 1000));
  await run('deep', () => '{"printer":"p","request":' + '['.repeat(1000000) + ']'.repeat(1000000) + '}',
            'open_in_slicer', 'json');
  await run('json-1GiB', () => '{"name":"a.json","text":"' + 'x'.repeat(1 << 30) + '"}', 'save_component', 'json');
  await run('raw-1GiB', () => new Uint8Array(1 << 30), 'save_component', 'raw');
  // The same body to a page of the program's own scheme, which the bridge never sees.
  let sink = new Uint8Array(1 << 30);
  await phase('own-scheme');
  const s0 = performance.now();
  const st = await fetch('corv://localhost/sink', { method: 'POST', body: sink }).then(r => r.status);
  out['own-scheme-1GiB'] = [performance.now() - s0, st];
  sink = null;
  await phase('after');
  await new Promise(r => setTimeout(r, 500));
  document.title = 'done:' + JSON.stringify(out);
})().catch(e => { document.title = 'done:' + JSON.stringify({ error: String(e) }); });
</script></body></html>)HTML";

int main(int argc, char** argv) {
  corv::bench::rerun_under_xvfb(argc, argv);
  Context ctx;
  ctx.product_name = "Bench";
  ctx.identifier = "org.corvane.HostileInputBench";
  auto acl = app::app_acl_manifest();
  if (!acl) {
    std::fprintf(stderr, "%s\n", acl.error().c_str());
    return 1;
  }
  ctx.manifests.push_back(*acl);

  AppBuilder b;
  b.uri_scheme("corv", [](SchemeRequest, SchemeResponder r) {
    SchemeResponse resp;
    resp.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    resp.body.assign(kPage, kPage + std::strlen(kPage));
    r.respond(std::move(resp));
  });
  app::register_commands(b, std::make_shared<file_drop::SharedDrops>());

  std::string result;
  std::map<std::string, double> stall;  // longest main-loop wait per phase, ms
  std::vector<std::string> order;
  b.setup([&](AppHandle app) {
    std::thread([&, app] {
      Capability cap;
      cap.identifier = "bench";
      cap.windows = {"main"};
      cap.permissions = {"allow-open-in-slicer", "allow-save-component"};
      if (!app.add_capability(cap)) std::fprintf(stderr, "capability refused\n");
      WindowOptions o;
      o.label = "main";
      o.url = "corv://localhost/";
      o.inner_size = LogicalSize{400, 300};
      if (!app.build_window(o)) {
        (void)app.exit(1);
        return;
      }
      using Clock = std::chrono::steady_clock;
      auto give_up = Clock::now() + std::chrono::minutes(5);
      std::string phase = "load";
      while (result.empty() && Clock::now() < give_up) {
        auto t0 = Clock::now();
        auto t = corv::bench::main_window_title(app);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!stall.count(phase)) order.push_back(phase);
        stall[phase] = std::max(stall[phase], ms);
        if (t && t->rfind("phase:", 0) == 0) phase = t->substr(6);
        if (t && t->rfind("done:", 0) == 0) result = t->substr(5);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      (void)app.exit(0);
    }).detach();
  });
  auto app = b.build(ctx);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  int status = (*app)->run();
  if (status != 0 || result.empty()) {
    std::fprintf(stderr, "bench failed: %s\n", result.c_str());
    return 1;
  }
  std::printf("page results (ms to the answer, answer): %s\n", result.c_str());
  for (const auto& p : order) std::printf("longest main-loop wait in phase %-10s %8.1f ms\n", p.c_str(), stall[p]);
  std::printf("shell process peak RSS: %ld MiB\n", status_kib("VmHWM:") / 1024);
  return 0;
}
