// Extraction benchmark: the updater's extraction against `unzip -q` and
// `bsdtar -xf` on the same archive in the same run. Each extractor runs in
// its own child process, so wall time and peak memory (max RSS) are measured
// alike, into a fresh directory, after the written data of the previous run
// has been synced.
//
// usage: bench_extract ARCHIVE WORK_DIR [RUNS]   (bench/run.sh extract)
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "staging/extract.h"

namespace {

struct Measure {
  double seconds = 0;
  long max_rss_kib = 0;
};

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs argv in `dir`; exits the benchmark when the command fails.
Measure run(const std::vector<std::string>& argv, const std::string& dir) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const double start = now_seconds();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = now_seconds() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return {seconds, usage.ru_maxrss};
}

int extract_only(const char* archive, const char* dest) {
  bm::Platform& os = bm::system_platform(0, nullptr);
  bm::Status s = bm::extract_archive(os, nullptr, bm::Path(archive), bm::Path(dest));
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--extract") == 0) return extract_only(argv[2], argv[3]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE WORK_DIR [RUNS]\n", argv[0]);
    return 2;
  }
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  const std::string archive = argv[1];
  const std::string work = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;

  struct Tool {
    const char* name;
    std::vector<std::string> argv;
    Measure best{1e30, 0};
  };
  std::vector<Tool> tools = {
      {"updater", {self, "--extract", archive, "."}},
      {"bsdtar -xf", {"bsdtar", "-xf", archive}},
      {"unzip -q", {"unzip", "-q", archive}},
  };

  // Warm the page cache so that every extractor reads the archive alike.
  run({"dd", "if=" + archive, "of=/dev/null", "bs=1M", "status=none"}, "/");
  for (int r = 0; r < runs; ++r) {
    for (Tool& t : tools) {
      const std::string dest = work + "/out";
      run({"rm", "-rf", dest}, "/");
      run({"mkdir", "-p", dest}, "/");
      sync();
      Measure m = run(t.argv, dest);
      // Writeback of this run's data must not be charged to the next one.
      sync();
      t.best.seconds = std::min(t.best.seconds, m.seconds);
      t.best.max_rss_kib = std::max(t.best.max_rss_kib, m.max_rss_kib);
    }
  }
  run({"rm", "-rf", work + "/out"}, "/");

  const double updater = tools[0].best.seconds;
  std::printf("%-12s %10s %12s %16s\n", "extractor", "seconds", "peak RSS", "time / updater");
  for (const Tool& t : tools) {
    std::printf("%-12s %10.2f %9.1f MiB %15.2fx\n", t.name, t.best.seconds,
                static_cast<double>(t.best.max_rss_kib) / 1024.0, t.best.seconds / updater);
  }
  return 0;
}
