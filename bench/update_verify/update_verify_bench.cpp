// Verifying a 100 MB update package: our verifier against `minisign -V` on the
// same file, signature and key, in the same run.
//
//   baseline  minisign -V (a process that reads the file and verifies it)
//   file      ours: map the file into memory, then verify (like for like)
//   memory    ours: verify the package already in memory, as the updater does
//
// Peak memory is measured in a fresh process of each kind (ru_maxrss of a
// child forked while this process holds no package).
#include "platform/updater/minisign.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kavro::updater;

constexpr std::size_t package_size = 100u << 20;

std::string read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  struct stat st {};
  ::fstat(fd, &st);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The file's bytes, mapped read-only and read in at once.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error("cannot open " + path.string());
    size_ = static_cast<std::size_t>(st.st_size);
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (data_ == MAP_FAILED) throw std::runtime_error("cannot map " + path.string());
  }
  ~MappedFile() { ::munmap(data_, size_); }
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(data_), size_};
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Verifies package file against signature and public-key files; true if good.
bool verify_file(const fs::path& package, const fs::path& sig, const fs::path& pub) {
  auto key = parse_public_key(read_whole(pub));
  auto signature = parse_signature(read_whole(sig));
  if (!key || !signature) return false;
  MappedFile data(package);
  return static_cast<bool>(verify(*key, *signature, data.bytes()));
}

struct Outcome {
  int status = -1;
  long peak_kib = 0;
};

// Runs a program with output discarded. A forked child starts from this
// process's current memory, not its peak, so its ru_maxrss is its own as long
// as this process holds no package at the time.
Outcome run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) < 0) return {};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

struct Fixture {
  fs::path folder;
  fs::path package, sig, legacy_sig, pub, key;
  std::string self;

  explicit Fixture(std::string self_path) : self(std::move(self_path)) {
    std::string pattern = (fs::temp_directory_path() / "kavro-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    folder = pattern;
    package = folder / "package.exe";
    sig = folder / "package.exe.minisig";
    legacy_sig = folder / "package.exe.legacy.minisig";
    pub = folder / "bench.pub";
    key = folder / "bench.key";

    std::string data(package_size, '\0');
    randombytes_buf(data.data(), data.size());
    data[0] = 'M';
    data[1] = 'Z';
    std::ofstream(package, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    if (run({"minisign", "-G", "-W", "-f", "-p", pub, "-s", key}).status != 0 ||
        run({"minisign", "-S", "-s", key, "-m", package, "-x", sig}).status != 0 ||
        run({"minisign", "-S", "-l", "-s", key, "-m", package, "-x", legacy_sig}).status != 0)
      throw std::runtime_error("minisign could not make the key or the signatures");
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Fixture* fixture = nullptr;

void tool(benchmark::State& state, const fs::path* sig) {
  for (auto _ : state)
    if (run({"minisign", "-V", "-q", "-p", fixture->pub, "-m", fixture->package, "-x", *sig})
            .status != 0)
      state.SkipWithError("minisign -V failed");
}

void ours_from_file(benchmark::State& state, const fs::path* sig) {
  for (auto _ : state)
    if (!verify_file(fixture->package, *sig, fixture->pub)) state.SkipWithError("verify failed");
}

void ours_in_memory(benchmark::State& state, const fs::path* sig) {
  auto key = *parse_public_key(read_whole(fixture->pub));
  auto signature = *parse_signature(read_whole(*sig));
  auto data = read_whole(fixture->package);
  for (auto _ : state)
    if (!verify(key, signature, bytes_of(data))) state.SkipWithError("verify failed");
}

// Keeps the median of each benchmark's repetitions.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> median_ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        median_ms[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A fresh process that verifies once, so that its peak memory can be read.
  if (argc == 5 && std::string(argv[1]) == "--verify-once")
    return verify_file(argv[2], argv[3], argv[4]) ? 0 : 1;

  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  Fixture f(fs::canonical("/proc/self/exe"));
  fixture = &f;

  for (auto [form, sig] : {std::pair{"prehashed", &f.sig}, std::pair{"legacy", &f.legacy_sig}}) {
    for (auto [name, fn] :
         {std::pair{"baseline_minisign_tool", &tool}, std::pair{"ours_from_file", &ours_from_file},
          std::pair{"ours_in_memory", &ours_in_memory}})
      benchmark::RegisterBenchmark((std::string(name) + "/" + form).c_str(), fn, sig)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(2)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true);
  }
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf(
      "\n100 MiB package, median wall time, speed relative to `minisign -V` (higher is faster):\n");
  for (const char* form : {"prehashed", "legacy"}) {
    double base = reporter.median_ms["baseline_minisign_tool/" + std::string(form)];
    for (const char* name : {"ours_from_file", "ours_in_memory"}) {
      double ours = reporter.median_ms[std::string(name) + "/" + form];
      std::printf("  %-9s %-15s %8.1f ms   minisign %8.1f ms   speed %.2fx\n", form, name, ours,
                  base, ours > 0 ? base / ours : 0.0);
    }
  }

  std::printf("\nPeak memory of one verification in a fresh process (package %zu KiB):\n",
              package_size / 1024);
  for (auto [form, sig] : {std::pair{"prehashed", &f.sig}, std::pair{"legacy", &f.legacy_sig}}) {
    auto ours = run({f.self, "--verify-once", f.package, *sig, f.pub});
    auto theirs = run({"minisign", "-V", "-q", "-p", f.pub, "-m", f.package, "-x", *sig});
    double limit = 1.10 * static_cast<double>(package_size / 1024);
    std::printf("  %-9s ours %7ld KiB (%.3f of the package, limit 1.100) %s   minisign %7ld KiB\n",
                form, ours.peak_kib, static_cast<double>(ours.peak_kib) / (package_size / 1024.0),
                ours.status == 0 && ours.peak_kib <= limit ? "ok" : "OVER", theirs.peak_kib);
  }
  benchmark::Shutdown();
  return 0;
}
