// Peak anonymous memory of applying a delta to a 100 MB file, for both delta
// methods: makes a pseudo-random reference and a changed copy (runs
// inserted, a few % of bytes changed), encodes a "zstd-patch" delta with
// the publishing tool's compressor and a "bsdiff" delta with a trivial
// encoder (one add record over the common length, the tail as extra, packed by
// the publishing tool), then applies each with
// applyDeltaFile in a child process while sampling the child's RssAnon.
// Usage: delta_memory_bench [WORK_DIR] [MB]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "release/digest.h"
#include "tools/publish/bsdiff_delta.h"
#include "tools/publish/zstd_compression.h"
#include "codec/object_decoding.h"

using namespace ulvenor::boot;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;
constexpr double kTargetMiB = 64;
constexpr int kLevel = 3;  // the bench measures applying, not compressing

Bytes randomBytes(std::size_t count, std::mt19937_64& random) {
  Bytes bytes(count);
  for (std::size_t i = 0; i + 8 <= count; i += 8) {
    std::uint64_t value = random();
    std::memcpy(&bytes[i], &value, 8);
  }
  return bytes;
}

// 2 % of the bytes changed one by one, and 20 runs of 4 KiB inserted.
Bytes changedCopy(const Bytes& reference, std::mt19937_64& random) {
  Bytes target = reference;
  for (std::size_t i = 0; i < target.size() / 50; ++i) target[random() % target.size()] ^= 0x5a;
  for (int run = 0; run < 20; ++run) {
    Bytes inserted = randomBytes(4096, random);
    std::size_t at = random() % target.size();
    target.insert(target.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
  }
  return target;
}

publish::Bytes viewOf(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

// One add record over the common length (the byte differences) and the tail
// as extra bytes: no matching, so a 100 MB pair encodes in seconds.
std::string trivialBsdiff(const Bytes& reference, const Bytes& target) {
  const std::size_t common = std::min(reference.size(), target.size());
  publish::BsdiffRecords records;
  for (std::uint64_t field : {std::uint64_t{common}, std::uint64_t{target.size() - common}, std::uint64_t{0}}) {
    for (int i = 0; i < 8; ++i) records.control.push_back(static_cast<char>(field >> (8 * i)));
  }
  records.difference.resize(common);
  for (std::size_t i = 0; i < common; ++i) records.difference[i] = static_cast<char>(target[i] - reference[i]);
  records.extra.assign(target.begin() + static_cast<std::ptrdiff_t>(common), target.end());
  return publish::packBsdiffDelta(records, target.size(), kLevel);
}

std::string zstdPatch(const Bytes& reference, const Bytes& target) {
  return publish::zstdCompress(viewOf(target), viewOf(reference), kLevel);
}

std::string digestOf(const Bytes& bytes) {
  return sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void writeBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw Error("cannot write " + path.string());
}

// A "kB" field of /proc/<pid>/status in MiB; negative when it cannot be read.
double statusMiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return -1;
}

// What the child is told to do, as its command line.
struct Job {
  std::string method, delta, reference, target, deltaSha256, referenceSha256, targetSha256;
  std::uint64_t deltaSize = 0, referenceSize = 0, targetSize = 0;

  std::vector<std::string> arguments() const {
    return {"--apply", method, delta, std::to_string(deltaSize), deltaSha256, reference, std::to_string(referenceSize),
            referenceSha256, target, std::to_string(targetSize), targetSha256};
  }
  static Job fromArguments(char** argv) {
    Job job;
    job.method = argv[2];
    job.delta = argv[3];
    job.deltaSize = std::stoull(argv[4]);
    job.deltaSha256 = argv[5];
    job.reference = argv[6];
    job.referenceSize = std::stoull(argv[7]);
    job.referenceSha256 = argv[8];
    job.target = argv[9];
    job.targetSize = std::stoull(argv[10]);
    job.targetSha256 = argv[11];
    return job;
  }
};

int runChild(const Job& job) {
  FileDelta delta{job.method == "bsdiff" ? DeltaMethod::Bsdiff : DeltaMethod::ZstdPatch, job.referenceSha256,
                  job.referenceSize, {job.deltaSha256, job.deltaSize}};
  CancelToken cancel;
  try {
    applyDeltaFile(job.delta, delta, false, job.reference, job.target, job.targetSize, job.targetSha256, cancel);
  } catch (const Error& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::printf("%-10s child's own VmHWM (anonymous and file pages): %.1f MiB\n", job.method.c_str(),
              statusMiB(getpid(), "VmHWM"));
  std::fflush(stdout);
  return 0;
}

// Whether the child runs the job already: its command line is the job's.
bool hasExecuted(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string commandLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return commandLine.find(std::string("\0--apply\0", 9)) != std::string::npos;
}

struct Measured {
  bool ok = false;
  double peakRssAnonMiB = 0;
  double seconds = 0;
};

// Runs the job in a fresh process (no pages inherited from this one) and
// samples its RssAnon every 2 ms until it exits.
Measured measureChild(const Job& job) {
  std::vector<std::string> arguments = job.arguments();
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe")};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  Measured measured;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    // Until its exec the child still maps this process's heap.
    if (hasExecuted(child)) {
      measured.peakRssAnonMiB = std::max(measured.peakRssAnonMiB, statusMiB(child, "RssAnon"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measured.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return measured;
}

void report(const char* method, std::uint64_t deltaBytes, const Measured& measured) {
  std::printf("%-10s delta %11llu bytes (%6.2f MiB)  peak RssAnon %6.1f MiB (target < %.0f MiB: %s)  %.2f s%s\n",
              method, static_cast<unsigned long long>(deltaBytes), deltaBytes / 1048576.0, measured.peakRssAnonMiB,
              kTargetMiB, measured.peakRssAnonMiB < kTargetMiB ? "met" : "MISSED", measured.seconds,
              measured.ok ? "" : "  (apply FAILED)");
  std::fflush(stdout);
}

int runBench(const fs::path& work, std::size_t bytes) {
  fs::create_directories(work);
  std::mt19937_64 random(20261216);
  Job common;
  {
    const Bytes reference = randomBytes(bytes, random);
    const Bytes target = changedCopy(reference, random);
    std::printf("reference %zu bytes, target %zu bytes\n", reference.size(), target.size());
    writeBytes(work / "reference", std::string_view(reinterpret_cast<const char*>(reference.data()), reference.size()));
    common.reference = (work / "reference").string();
    common.referenceSize = reference.size();
    common.referenceSha256 = digestOf(reference);
    common.targetSize = target.size();
    common.targetSha256 = digestOf(target);
    for (const char* method : {"zstd-patch", "bsdiff"}) {
      const std::string delta = std::strcmp(method, "bsdiff") == 0 ? trivialBsdiff(reference, target)
                                                                   : zstdPatch(reference, target);
      writeBytes(work / method, delta);
    }
  }
  bool allOk = true;
  for (const char* method : {"zstd-patch", "bsdiff"}) {
    Job job = common;
    job.method = method;
    job.delta = (work / method).string();
    job.deltaSize = fs::file_size(job.delta);
    job.deltaSha256 = sha256File(job.delta);
    job.target = (work / (std::string(method) + ".out")).string();
    Measured measured = measureChild(job);
    report(method, job.deltaSize, measured);
    allOk = allOk && measured.ok;
    fs::remove(job.target);
  }
  fs::remove_all(work);
  return allOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 12 && std::strcmp(argv[1], "--apply") == 0) return runChild(Job::fromArguments(argv));
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ulvenor-delta-bench";
  const std::size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 100;
  try {
    return runBench(work, megabytes * 1000 * 1000);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "delta_memory_bench: %s\n", error.what());
    return 1;
  }
}
