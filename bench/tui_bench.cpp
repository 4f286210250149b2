// The host browser with a large vault: time of one filtering keystroke and of drawing one frame,
// and the memory the browser adds. Then the run results of 500 hosts with 100 output lines each,
// scrolled a line at a time and redrawn.
//
//   bench_tui [hosts=10000] [rounds=20]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "store/store.h"
#include "tui/kit/color.h"
#include "tui/kit/frame.h"
#include "tui/model.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace kit = cv::tui::kit;

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Stats {
  double median_ms, p95_ms, max_ms;
};

Stats summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time of this thread: on a loaded machine wall time mostly measures the scheduler.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

kit::Msg key(const std::string& k) { return kit::Msg(kit::KeyMsg{k, k.size() == 1 ? k : ""}); }

// The results screen of a run on 500 hosts, each with 100 lines of output: one "j" (scroll) and
// the redraw it causes, as the loop does it.
void resultsBench(int rounds) {
  auto st = cv::store::Load("/nonexistent-bench-dir/vault.yaml");
  if (!st.ok()) return;
  cv::tui::Model m = cv::tui::New(*st);
  (void)m.Update(kit::Msg(kit::WindowSizeMsg{200, 50}));
  m.mode = cv::tui::Mode::results;
  m.results.name = m.results.cmd = "journalctl -n 100";
  m.results.run = 1;
  m.results.pending = 500;
  std::vector<cv::tui::runResult> arriving;
  for (int h = 0; h < 500; ++h) {
    std::string out;
    for (int l = 0; l < 100; ++l) {
      out += "Dec 16 20:" + std::to_string(l % 60) + ":00 host-" + std::to_string(h) +
             " systemd[1]: Started session " + std::to_string(h * 100 + l) + " of user deploy.\n";
    }
    arriving.push_back({.hostID = "host-" + std::to_string(h),
                        .title = "host-" + std::to_string(h),
                        .output = std::move(out),
                        .duration = std::chrono::milliseconds(250 + h),
                        .run = 1});
  }
  // Results streaming in, in a scattered order: each is added, re-sorted and drawn.
  kit::FrameWriter writer;
  std::vector<double> stream_cpu;
  for (size_t i = 0; i < arriving.size(); ++i) {
    double c = cpuMs();
    (void)m.Update(kit::Msg(arriving[(i * 7919) % arriving.size()]));
    std::string out = writer.Render(m.View(), kit::WindowSize{200, 50});
    stream_cpu.push_back(cpuMs() - c);
  }
  Stats sc = summarize(stream_cpu);
  std::printf(
      "results arriving (add + sort + frame) CPU time: median %.2f ms, p95 %.2f ms, max "
      "%.2f ms\n",
      sc.median_ms, sc.p95_ms, sc.max_ms);
  std::vector<double> wall, cpu;
  for (int r = 0; r < rounds * 10; ++r) {
    auto t = Clock::now();
    double c = cpuMs();
    (void)m.Update(key(r % 20 < 15 ? "j" : "k"));
    std::string out = writer.Render(m.View(), kit::WindowSize{200, 50});
    wall.push_back(msSince(t));
    cpu.push_back(cpuMs() - c);
  }
  Stats w = summarize(wall), c = summarize(cpu);
  std::printf(
      "results, 500 hosts x 100 lines: scroll + frame median %.2f ms, p95 %.2f ms, max "
      "%.2f ms (budget 16 ms)\n",
      w.median_ms, w.p95_ms, w.max_ms);
  std::printf("results frame CPU time: median %.2f ms, p95 %.2f ms, max %.2f ms\n", c.median_ms,
              c.p95_ms, c.max_ms);
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  auto st = cv::store::Load("/nonexistent-bench-dir/vault.yaml");  // empty vault in memory
  if (!st.ok()) return 1;
  auto& v = st->Vault();
  for (int i = 0; i < 20; ++i) {
    v.Groups.push_back({.ID = "g" + std::to_string(i), .Identity = "shared"});
  }
  v.Identities.push_back({.ID = "shared", .Username = "deploy", .KeyPath = "/home/u/.ssh/id"});
  for (int i = 0; i < hosts; ++i) {
    std::string n = std::to_string(i);
    v.Hosts.push_back({.ID = "host-" + n,
                       .Address = "10." + std::to_string(i / 65536 % 256) + "." +
                                  std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                       .Label = (i % 3 == 0   ? "web-"
                                 : i % 3 == 1 ? "db-"
                                              : "cache-") +
                                n,
                       .Group = "g" + std::to_string(i % 20),
                       .Tags = {"prod", i % 2 ? "eu" : "us"},
                       .Endpoint = {{.Type = "ssh", .Port = 22}}});
  }

  long before = rssKiB();
  auto t0 = Clock::now();
  cv::tui::Model m = cv::tui::New(*st);
  double build_ms = msSince(t0);
  (void)m.Update(kit::Msg(kit::WindowSizeMsg{200, 50}));
  long after = rssKiB();

  // Typing a query one character at a time, then deleting it: every key runs the filter.
  const std::vector<std::string> typed = {"w", "e", "b", "-", "1", "2"};
  std::vector<double> keystroke, frame, keystroke_cpu, frame_cpu;
  kit::SetColorProfile(kit::ColorProfile::kAnsi256);
  kit::FrameWriter writer;
  for (int r = 0; r < rounds; ++r) {
    (void)m.Update(key("/"));
    std::vector<std::string> seq = typed;
    for (size_t i = 0; i < typed.size(); ++i) seq.push_back("backspace");
    for (const auto& k : seq) {
      auto t = Clock::now();
      double c = cpuMs();
      (void)m.Update(key(k));
      keystroke.push_back(msSince(t));
      keystroke_cpu.push_back(cpuMs() - c);
      t = Clock::now();
      c = cpuMs();
      std::string out = writer.Render(m.View(), kit::WindowSize{200, 50});
      frame.push_back(msSince(t));
      frame_cpu.push_back(cpuMs() - c);
    }
    (void)m.Update(key("esc"));
  }
  // Scattered matches are the slow path of the scorer: a query found nowhere as a substring.
  std::vector<double> scattered;
  for (int r = 0; r < rounds; ++r) {
    m.search.SetValue("wb9z");
    auto t = Clock::now();
    m.filter();
    scattered.push_back(msSince(t));
  }

  Stats k = summarize(keystroke), f = summarize(frame), s = summarize(scattered);
  Stats kc = summarize(keystroke_cpu), fc = summarize(frame_cpu);
  std::printf("hosts: %d, rounds: %d\n", hosts, rounds);
  std::printf("New (resolve + rows + filter): %.2f ms\n", build_ms);
  std::printf("keystroke (filter):  median %.2f ms, p95 %.2f ms, max %.2f ms (budget 16 ms)\n",
              k.median_ms, k.p95_ms, k.max_ms);
  std::printf("keystroke CPU time:  median %.2f ms, p95 %.2f ms, max %.2f ms\n", kc.median_ms,
              kc.p95_ms, kc.max_ms);
  std::printf("scattered-only query: median %.2f ms, p95 %.2f ms, max %.2f ms\n", s.median_ms,
              s.p95_ms, s.max_ms);
  std::printf("frame (View + diff): median %.2f ms, p95 %.2f ms, max %.2f ms (budget 16 ms)\n",
              f.median_ms, f.p95_ms, f.max_ms);
  std::printf("frame CPU time:      median %.2f ms, p95 %.2f ms, max %.2f ms\n", fc.median_ms,
              fc.p95_ms, fc.max_ms);
  std::printf("memory: RSS %.1f MiB with the vault, +%.1f MiB for the browser (budget 50 MiB)\n",
              after / 1024.0, (after - before) / 1024.0);
  resultsBench(rounds);
  return 0;
}
