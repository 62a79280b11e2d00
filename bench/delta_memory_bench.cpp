// Peak anonymous memory of applying a delta to a 100 MB file, for each delta
// method: makes a pseudo-random reference and a changed copy (runs
// inserted, a few % of bytes changed), encodes a "zstd-patch" delta with
// the publishing tool's compressor and a "bsdiff" delta with a trivial
// encoder (one add record over the common length, the tail as extra, packed by
// the publishing tool); for "x86-64", a generated program of the same size
// (a reference every 30 bytes or so, as in real programs) and a rebuild with
// calls retargeted, encoded against the decoder's own prediction with as
// many records as a reader accepts, the worst case of its address map, and a
// "bsdiff" delta of the same programs with the same records, differences
// taken against the old file, to compare applying times. Then applies each
// with applyDeltaFile in a child process while sampling the child's RssAnon,
// three times, and prints the highest peak and the best time of each and the
// ratio of the two programs' deltas.
// With --keep-programs, the two programs stay in WORK_DIR as program.old and
// program.new (for x86_delta_bench).
// Usage: delta_memory_bench [WORK_DIR] [MB] [--keep-programs]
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
#include "codec/object_decoding.h"
#include "codec/pe_image.h"
#include "codec/reference_prediction.h"
#include "codec/x86_delta_header.h"
#include "codec/x86_delta_layout.h"
#include "release/digest.h"
#include "tests/unit/codec_test_pe.h"
#include "tools/publish/bsdiff_delta.h"
#include "tools/publish/zstd_compression.h"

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

// A program description of about `bytes`: functions of 40 instructions on
// average, one in ten a call or a load, one in eight with a C++ handler.
testing::PeFixture programOfAbout(std::size_t bytes, std::mt19937_64& random) {
  testing::PeFixture fixture = testing::samplePeFixture(1, 1);
  const std::uint32_t functions = static_cast<std::uint32_t>(bytes / 146);
  fixture.functions.clear();
  for (std::uint32_t i = 0; i < 24; ++i) fixture.pointerTargets[i] = static_cast<std::uint32_t>(random() % functions);
  for (std::uint32_t f = 0; f < functions; ++f) {
    std::vector<testing::FixtureOp> ops(20 + random() % 40);
    for (auto& op : ops) {
      const std::uint64_t pick = random() % 30;
      if (pick == 0) {
        op = {testing::FixtureOp::kCall, static_cast<std::uint32_t>(random() % functions)};
      } else if (pick == 1) {
        op = {testing::FixtureOp::kLoadData, static_cast<std::uint32_t>(random() % 12)};
      } else if (pick == 2) {
        op = {testing::FixtureOp::kLoadPointer, static_cast<std::uint32_t>(random() % 24)};
      } else {
        op = {testing::FixtureOp::kFiller, static_cast<std::uint32_t>(random() % 6)};
      }
    }
    fixture.functions.push_back(std::move(ops));
  }
  // One function in eight with a C++ handler and its tables, as in C++ programs.
  fixture.catchingFunctions.clear();
  for (std::uint32_t f = 3; f < functions; f += 8) fixture.catchingFunctions.push_back(f);
  return fixture;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct ProgramDeltas {
  std::string x86, bsdiff;
};

// An "x86-64" delta from `reference` to `target` (programs of one layout)
// whose records each add the same few bytes, as many as a reader accepts; the
// differences are taken against the decoder's own prediction. And the
// "bsdiff" delta of the same records.
ProgramDeltas denseProgramDeltas(const Bytes& reference, const Bytes& target) {
  const std::optional<PeImage> oldImage = readPeImage(viewOf(reference));
  const std::optional<PeImage> newImage = readPeImage(viewOf(target));
  if (!oldImage || !newImage || reference.size() != target.size()) throw Error("the generated programs do not read");
  const std::uint64_t recordBytes = target.size() / (maxPredictedStretches(target.size()) - 4096) + 1;
  publish::BsdiffRecords records;
  std::vector<CopiedStretch> stretches;
  for (std::uint64_t at = 0; at < target.size(); at += recordBytes) {
    const std::uint64_t length = std::min<std::uint64_t>(recordBytes, target.size() - at);
    for (std::uint64_t field : {length, std::uint64_t{0}, std::uint64_t{0}}) {
      for (int i = 0; i < 8; ++i) records.control.push_back(static_cast<char>(field >> (8 * i)));
    }
    stretches.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at),
                         static_cast<std::uint32_t>(length)});
  }
  publish::BsdiffRecords plain = records;
  plain.difference.resize(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) plain.difference[i] = static_cast<char>(target[i] - reference[i]);
  const X86DeltaFormat format = *x86DeltaFormat(kX86DeltaVersion);
  const ReferencePredictor predictor(*oldImage, viewOf(reference), *newImage, stretches, format.rules);
  records.difference.resize(target.size());
  std::vector<unsigned char> predicted;
  for (const CopiedStretch& stretch : stretches) {
    predicted.assign(reference.begin() + stretch.oldStart, reference.begin() + stretch.oldStart + stretch.length);
    predictor.predict(stretch, 0, predicted);
    for (std::uint32_t i = 0; i < stretch.length; ++i) {
      records.difference[stretch.oldStart + i] = static_cast<char>(target[stretch.oldStart + i] - predicted[i]);
    }
  }
  std::printf("x86-64 delta: %zu records of %llu bytes\n", stretches.size(),
              static_cast<unsigned long long>(recordBytes));
  return {writeX86DeltaHeader(*newImage, kX86DeltaVersion) +
              publish::packBsdiffDelta(records, target.size(), kLevel, format.records, viewOf(reference)),
          publish::packBsdiffDelta(plain, target.size(), kLevel)};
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
  std::string label;  // names its files and its line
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
  DeltaMethod method = DeltaMethod::ZstdPatch;
  for (DeltaMethod known : {DeltaMethod::ZstdPatch, DeltaMethod::Bsdiff, DeltaMethod::X86_64}) {
    if (job.method == deltaMethodName(known)) method = known;
  }
  FileDelta delta{method, job.referenceSha256, job.referenceSize, {job.deltaSha256, job.deltaSize}};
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

// Three runs of the job: the shortest time, the highest peak, and whether all
// succeeded. One run's time moves by 10 % or more on a shared machine.
Measured measureBestOfThree(const Job& job) {
  Measured best = measureChild(job);
  for (int run = 1; run < 3; ++run) {
    const Measured next = measureChild(job);
    best.ok = best.ok && next.ok;
    best.peakRssAnonMiB = std::max(best.peakRssAnonMiB, next.peakRssAnonMiB);
    best.seconds = std::min(best.seconds, next.seconds);
  }
  return best;
}

void report(const char* method, std::uint64_t deltaBytes, const Measured& measured) {
  std::printf("%-14s delta %11llu bytes (%6.2f MiB)  peak RssAnon %6.1f MiB (target < %.0f MiB: %s)  %.2f s%s\n",
              method, static_cast<unsigned long long>(deltaBytes), deltaBytes / 1048576.0, measured.peakRssAnonMiB,
              kTargetMiB, measured.peakRssAnonMiB < kTargetMiB ? "met" : "MISSED", measured.seconds,
              measured.ok ? "" : "  (apply FAILED)");
  std::fflush(stdout);
}

// The reference, target and delta of one method written under `work`.
Job writeJob(const fs::path& work, const std::string& label, const std::string& method, const Bytes& reference,
             const Bytes& target, const std::string& delta) {
  Job job;
  job.label = label;
  job.method = method;
  job.reference = (work / (label + ".reference")).string();
  writeBytes(job.reference, std::string_view(reinterpret_cast<const char*>(reference.data()), reference.size()));
  job.referenceSize = reference.size();
  job.referenceSha256 = digestOf(reference);
  job.targetSize = target.size();
  job.targetSha256 = digestOf(target);
  job.delta = (work / label).string();
  writeBytes(job.delta, delta);
  job.deltaSize = delta.size();
  job.deltaSha256 = sha256File(job.delta);
  job.target = (work / (label + ".out")).string();
  std::printf("%-14s reference %zu bytes, target %zu bytes\n", label.c_str(), reference.size(), target.size());
  return job;
}

int runBench(const fs::path& work, std::size_t bytes, bool keepPrograms) {
  fs::create_directories(work);
  std::mt19937_64 random(20261216);
  std::vector<Job> jobs;
  {
    const Bytes reference = randomBytes(bytes, random);
    const Bytes target = changedCopy(reference, random);
    jobs.push_back(writeJob(work, "zstd-patch", "zstd-patch", reference, target, zstdPatch(reference, target)));
    jobs.push_back(writeJob(work, "bsdiff", "bsdiff", reference, target, trivialBsdiff(reference, target)));
  }
  {
    testing::PeFixture description = programOfAbout(bytes, random);
    const Bytes reference = bytesOf(testing::buildPe(description));
    for (std::size_t f = 0; f < description.functions.size(); f += 1000) {
      for (auto& op : description.functions[f]) {
        if (op.kind == testing::FixtureOp::kCall) op.index = (op.index + 1) % description.functions.size();
      }
    }
    const Bytes target = bytesOf(testing::buildPe(description));
    const ProgramDeltas deltas = denseProgramDeltas(reference, target);
    jobs.push_back(writeJob(work, "x86-64", "x86-64", reference, target, deltas.x86));
    jobs.push_back(writeJob(work, "bsdiff-program", "bsdiff", reference, target, deltas.bsdiff));
    if (keepPrograms) {
      for (const auto& [name, bytes] : {std::pair{"program.old", &reference}, std::pair{"program.new", &target}}) {
        writeBytes(work / name, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      }
    }
  }
  bool allOk = true;
  double x86Seconds = 0, bsdiffSeconds = 0;
  for (const Job& job : jobs) {
    const Measured measured = measureBestOfThree(job);
    report(job.label.c_str(), job.deltaSize, measured);
    allOk = allOk && measured.ok;
    if (job.label == "x86-64") x86Seconds = measured.seconds;
    if (job.label == "bsdiff-program") bsdiffSeconds = measured.seconds;
    fs::remove(job.target);
  }
  std::printf("applying the programs' deltas, same records: x86-64 / bsdiff %.2f\n", x86Seconds / bsdiffSeconds);
  if (keepPrograms) {
    for (const Job& job : jobs) {
      fs::remove(job.delta);
      fs::remove(job.reference);
    }
  } else {
    fs::remove_all(work);
  }
  return allOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 12 && std::strcmp(argv[1], "--apply") == 0) return runChild(Job::fromArguments(argv));
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ulvenor-delta-bench";
  const std::size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 100;
  const bool keepPrograms = argc > 3 && std::strcmp(argv[3], "--keep-programs") == 0;
  try {
    return runBench(work, megabytes * 1000 * 1000, keepPrograms);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "delta_memory_bench: %s\n", error.what());
    return 1;
  }
}
