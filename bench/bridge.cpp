// Bridge benchmark: 1,000 sequential no-op invocations from a page (median and 99th
// percentile round trip) and one 100 MiB raw-bytes answer (time, and how much the shell
// process's peak memory grew beyond the answer's own buffer).
//
// Needs a display; without one it starts itself again under xvfb-run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "bench_window.hpp"
#include "shell/app.hpp"
#include "shell/core_manifests.hpp"

using namespace corv::shell;

using corv::bench::status_kib;
// Measures the bridge by letting a page drive the shell. The page warms up with 50 no-ops, sends
// start, 1,000 more no-ops, then prepare, big and end, awaiting each answer before the next call.
// The command handler in main stamps those calls, while a detached thread opens the window and
// polls its title for the verdict: "done:{}" on success, or an error object if an invocation
// throws. main prints figures only once the loop has ended with a good verdict.
static const char* kPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const I = window.__CORV_IPC__;
  for (let i = 0; i < 50; i++) await I.invoke('noop', {});
  await I.invoke('start', {});
  for (let i = 0; i < 1000; i++) await I.invoke('noop', {});
  await I.invoke('prepare', {});
  const buf = await I.invoke('big', {});
  await I.invoke('end', { size: buf.byteLength });
  document.title = 'done:{}';
})().catch(e => { document.title = 'done:' + JSON.stringify({ error: String(e) }); });
</script></body></html>)HTML";

int main(int argc, char** argv) {
  corv::bench::rerun_under_xvfb(argc, argv);
  constexpr size_t kBig = 100u << 20;
  std::vector<uint8_t>* prepared = new std::vector<uint8_t>();
  long base_hwm = 0;

  Context ctx;
  ctx.product_name = "Bench";
  ctx.identifier = "org.corvane.BridgeBench";
  ctx.manifests.push_back(command_manifest("__app-acl__", "", "", {"noop", "start", "prepare", "big", "end"}));

  AppBuilder b;
  b.uri_scheme("corv", [](SchemeRequest, SchemeResponder r) {
    SchemeResponse resp;
    resp.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    resp.body.assign(kPage, kPage + std::strlen(kPage));
    r.respond(std::move(resp));
  });
  // Round trips are timed in the shell: from one call's arrival to the next one's, which
  // the page sends as soon as the answer reached it.
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> calls;
  Clock::time_point big_start, big_end;
  size_t received = 0;
  b.commands([&](AppHandle&, Invocation& call) {
    if (call.command == "start" || call.command == "noop") {
      // The start call is stamped as well, so the first timed no-op has a predecessor to be
      // measured from.
      calls.push_back(Clock::now());
      call.responder.resolve_json("null");
    } else if (call.command == "end") {
      big_end = Clock::now();
      received = call.body.json.value("size", size_t(0));
      call.responder.resolve_json("null");
    } else if (call.command == "prepare") {
      // Writing the bytes makes the 100 MiB resident before the baseline is read; otherwise the
      // buffer itself would count as growth.
      prepared->assign(kBig, 0x5a);
      // Peak memory from here on: the answer's buffer is already counted.
      std::ofstream("/proc/self/clear_refs") << "5";
      // The 5 written to clear_refs resets the recorded peak to the current resident size, so
      // VmRSS read now is the starting point for the VmHWM read after the run.
      base_hwm = status_kib("VmRSS:");
      call.responder.resolve_json("null");
    } else if (call.command == "big") {
      // The span closes when the page's end call arrives, so it includes that call's trip too.
      big_start = Clock::now();
      call.responder.resolve_bytes(std::move(*prepared));
    } else {
      return false;
    }
    return true;
  });
  std::string result;
  b.setup([&](AppHandle app) {
    std::thread([&, app] {
      Capability cap;
      cap.identifier = "bench";
      cap.windows = {"main"};
      cap.permissions = {"allow-noop", "allow-start", "allow-prepare", "allow-big", "allow-end"};
      if (!app.add_capability(cap)) std::fprintf(stderr, "capability refused\n");
      WindowOptions o;
      o.label = "main";
      o.url = "corv://localhost/";
      o.inner_size = LogicalSize{400, 300};
      if (!app.build_window(o)) {
        (void)app.exit(1);
        return;
      }
      // 6,000 polls with 10 ms sleeps give the page at least a minute. On a timeout result stays
      // empty and the exit status is still 0, so the check for "{}" after the loop is what reports
      // the failure.
      for (int i = 0; i < 6000 && result.empty(); ++i) {
        auto t = corv::bench::main_window_title(app);
        if (t && t->rfind("done:", 0) == 0) result = t->substr(5);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  long peak = status_kib("VmHWM:");
  if (status != 0 || result != "{}" || calls.size() < 1001) {
    std::fprintf(stderr, "bench failed: %s\n", result.c_str());
    return 1;
  }
  std::vector<double> rt;
  // A full run leaves 50 + 1 + 1,000 = 1,051 stamps, so i goes from 51 to 1,050 and calls[50], the
  // start call, is the first predecessor. The check above for 1,001 stamps keeps i - 1 in range.
  for (size_t i = calls.size() - 1000; i < calls.size(); ++i)
    rt.push_back(std::chrono::duration<double, std::milli>(calls[i] - calls[i - 1]).count());
  std::sort(rt.begin(), rt.end());
  std::printf("no-op invocation round trip: median %.3f ms, p99 %.3f ms (1000 sequential)\n",
              rt[rt.size() / 2], rt[rt.size() * 99 / 100]);
  std::printf("100 MiB raw-bytes answer: %.1f ms, %zu bytes received\n",
              std::chrono::duration<double, std::milli>(big_end - big_start).count(), received);
  std::printf("shell peak memory beyond the answer's buffer during the transfer: %.1f MiB\n",
              (peak - base_hwm) / 1024.0);
  return 0;
}
