// Two builds of the program measured side by side, as two users would meet
// them on one machine: both launched fresh with data folders of their own
// and kept running, then called in turn over their bridges, the order
// switched each round (base, today, then today, base), each program getting
// the 10,000-node Clash file and then 10,000 share links parsed. Between two
// calls of one program the other program works, so each call meets what a
// user's call meets after a pause: the memory the program gave back in
// between, the other program's work on the machine. A row of calls on one
// program alone (bench_user_path) sees the pages of the call before still
// held instead.
//
//   side_by_side --base EXE --today EXE [--rounds N] [--launches N]
//
// Each launch prints its medians; then, over the launches, each program's
// median, p90 and slowest Clash call, the first call after each launch, and
// the ratio today/base of each launch's medians (median, with its spread).
// The same program on both sides shows the form's own spread: that is the
// floor beside the ratios. Nothing here fails on a figure.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clash_document.hpp"
#include "command_body.hpp"
#include "launched_program.hpp"
#include "quantiles.hpp"
#include "realistic_links.hpp"

namespace {

using namespace brevanto;
using bench::median;
using bench::quantile;

struct Options {
  std::filesystem::path base, today;
  int rounds = 8;
  int launches = 5;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "side_by_side: %s\nusage: side_by_side --base EXE --today EXE [--rounds N] [--launches N]\n",
               why);
  std::exit(2);
}

Options read_options(int argc, char** argv) {
  Options out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage("each option takes a value");
    const char* value = argv[++i];
    if (a == "--base") {
      out.base = value;
    } else if (a == "--today") {
      out.today = value;
    } else if (a == "--rounds" || a == "--launches") {
      const int n = std::atoi(value);
      if (n < 1) usage("--rounds and --launches take a whole number of at least 1");
      (a == "--rounds" ? out.rounds : out.launches) = n;
    } else {
      usage("unknown option");
    }
  }
  if (out.base.empty() || out.today.empty()) usage("name both programs");
  return out;
}

// Page faults the process has taken so far (its threads together).
long minor_faults(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // After "(comm)": state ppid pgrp session tty tpgid flags minflt.
  const char* at = std::strrchr(buf, ')');
  long minflt = 0;
  if (at == nullptr || std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %ld", &minflt) != 1) return 0;
  return minflt;
}

double load_now() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

// One program's calls over every launch, in ms.
struct Calls {
  const char* name;
  std::filesystem::path exe;
  std::vector<double> clash, links, first_clash, clash_faults;
  std::vector<double> launch_clash, launch_links;  // each launch's medians
};

}  // namespace

int main(int argc, char** argv) {
  const Options opts = read_options(argc, argv);
  const std::string clash = bench::content_argument(bench::clash_text());
  const std::string links = bench::content_argument(bench::realistic_links(10'000));
  Calls sides[2] = {{.name = "base", .exe = opts.base}, {.name = "today", .exe = opts.today}};
  std::vector<double> clash_ratios, links_ratios;
  std::printf("side by side: %d launches of %d rounds, the Clash file then the links, alternating; load %.1f\n",
              opts.launches, opts.rounds, load_now());
  for (int launch = 0; launch < opts.launches; ++launch) {
    bench::ScratchDir roots[2];
    std::optional<bench::LaunchedProgram> running[2];
    for (int s = 0; s < 2; ++s) {
      running[s].emplace(sides[s].exe, roots[s].path());
      if (!running[s]->ready()) usage(("the program printed no address line: " + sides[s].exe.string()).c_str());
    }
    std::vector<double> clash_ms[2], links_ms[2];
    for (int round = 0; round < opts.rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const int s = (round + launch) % 2 == 0 ? turn : 1 - turn;
        const long faults_before = minor_faults(running[s]->pid());
        auto c = running[s]->timed_call("parse_subscription_text", clash);
        sides[s].clash_faults.push_back(static_cast<double>(minor_faults(running[s]->pid()) - faults_before));
        auto l = running[s]->timed_call("parse_subscription_text", links);
        if (!c || !l) usage(("a call failed: " + (c ? l.error() : c.error())).c_str());
        clash_ms[s].push_back(*c * 1000);
        links_ms[s].push_back(*l * 1000);
      }
    }
    for (int s = 0; s < 2; ++s) {
      auto& side = sides[s];
      side.first_clash.push_back(clash_ms[s].front());
      side.clash.insert(side.clash.end(), clash_ms[s].begin(), clash_ms[s].end());
      side.links.insert(side.links.end(), links_ms[s].begin(), links_ms[s].end());
      side.launch_clash.push_back(median(clash_ms[s]));
      side.launch_links.push_back(median(links_ms[s]));
    }
    clash_ratios.push_back(sides[1].launch_clash.back() / sides[0].launch_clash.back());
    links_ratios.push_back(sides[1].launch_links.back() / sides[0].launch_links.back());
    std::printf("  launch %d (%s first): Clash %.1f / %.1f ms (%.2f), links %.1f / %.1f ms (%.2f); load %.1f\n",
                launch + 1, (launch % 2 == 0 ? "base" : "today"), sides[0].launch_clash.back(),
                sides[1].launch_clash.back(), clash_ratios.back(), sides[0].launch_links.back(),
                sides[1].launch_links.back(), links_ratios.back(), load_now());
  }
  std::printf("\n%-44s %12s %12s\n", "over every launch, ms", "base", "today");
  const auto row = [&](const char* what, auto figure) {
    std::printf("%-44s %12.1f %12.1f\n", what, figure(sides[0]), figure(sides[1]));
  };
  row("Clash file: median of the calls", [](const Calls& c) { return median(c.clash); });
  row("Clash file: p90 of the calls", [](const Calls& c) { return quantile(c.clash, 0.9); });
  row("Clash file: slowest call", [](const Calls& c) { return quantile(c.clash, 1.0); });
  row("Clash file: p90 of the launches' medians", [](const Calls& c) { return quantile(c.launch_clash, 0.9); });
  row("Clash file: first call of a launch, median", [](const Calls& c) { return median(c.first_clash); });
  row("Clash file: page faults a call, median", [](const Calls& c) { return median(c.clash_faults); });
  row("links: median of the calls", [](const Calls& c) { return median(c.links); });
  row("links: p90 of the calls", [](const Calls& c) { return quantile(c.links, 0.9); });
  std::printf("today/base of each launch's medians: Clash %.2f (%.2f–%.2f), links %.2f (%.2f–%.2f); load %.1f\n",
              median(clash_ratios), quantile(clash_ratios, 0), quantile(clash_ratios, 1), median(links_ratios),
              quantile(links_ratios, 0), quantile(links_ratios, 1), load_now());
  return 0;
}
