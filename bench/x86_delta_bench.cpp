// Side by side, for pairs of real x86-64 programs: the size, making time and
// applying time of the "bsdiff" and "x86-64" deltas the publishing tool
// makes, and the ratios of the second to the first. Applying is timed in this
// process (the best of three runs) twice: on files already in memory, and
// from files on disk as the bootstrapper applies them (digests of the
// reference, the delta and the result checked, the result written); each
// output is compared with the new file. With --misses, also counts the bytes
// where the x86-64 delta's prediction differs from the new file, by what the
// old file holds there. Also prints the compressed size of each stream of
// both deltas.
// Usage: x86_delta_bench [--misses] [--level N] OLD NEW [OLD NEW]...
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/cancel_token.h"
#include "base/error.h"
#include "codec/bsdiff_layout.h"
#include "codec/little_endian.h"
#include "codec/object_decoding.h"
#include "codec/pe_image.h"
#include "codec/predicted_bsdiff.h"
#include "codec/reference_prediction.h"
#include "codec/x86_delta_header.h"
#include "codec/x86_references.h"
#include "release/digest.h"
#include "tools/publish/bsdiff_delta.h"
#include "tools/publish/encoding_options.h"
#include "tools/publish/x86_delta.h"

using namespace ulvenor::boot;

namespace {

using Clock = std::chrono::steady_clock;

std::string readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const unsigned char> bytesOf(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The best of three applications of `delta`; throws when the output is not `expected`.
double applySeconds(DeltaMethod method, const std::string& delta, const std::string& reference,
                    const std::string& expected) {
  std::vector<unsigned char> out(expected.size());
  CancelToken cancel;
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    const Clock::time_point start = Clock::now();
    applyDeltaInto(method, bytesOf(delta), bytesOf(reference), out, cancel);
    best = std::min(best, secondsSince(start));
    if (!std::equal(out.begin(), out.end(), bytesOf(expected).begin())) {
      throw Error("the " + std::string(deltaMethodName(method)) + " delta does not rebuild the new file");
    }
  }
  return best;
}

void writeWhole(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw Error("cannot write " + path.string());
}

// The best of three applications of `delta` through applyDeltaFile, from
// files under `work`; throws when the output is not `expected`.
double applyFileSeconds(const std::filesystem::path& work, DeltaMethod method, const std::string& delta,
                        const std::string& reference, const std::string& expected) {
  const std::filesystem::path deltaPath = work / "delta", referencePath = work / "reference", out = work / "out";
  writeWhole(deltaPath, delta);
  writeWhole(referencePath, reference);
  const FileDelta entry{method, sha256Hex(reference), reference.size(), {sha256Hex(delta), delta.size()}};
  const std::string expectedSha256 = sha256Hex(expected);
  CancelToken cancel;
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    std::filesystem::remove(out);
    const Clock::time_point start = Clock::now();
    applyDeltaFile(deltaPath, entry, false, referencePath, out, expected.size(), expectedSha256, cancel);
    best = std::min(best, secondsSince(start));
  }
  if (readWhole(out.string().c_str()) != expected) throw Error("a delta file does not rebuild the new file");
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  return best;
}

// What the old file holds at a byte the prediction got wrong.
enum Category : std::size_t { kRelative, kAbsolute, kAddress, kCode, kData, kOutside, kCategoryCount };
constexpr std::array<const char*, kCategoryCount> kCategoryNames = {
    "rel32 operand", "relocated slot", "RVA in a table", "other code", "other section bytes", "headers/overlay"};

Category categoryOf(const PeImage& image, const std::vector<Reference>& references, std::uint32_t offset) {
  auto after = std::upper_bound(references.begin(), references.end(), offset,
                                [](std::uint32_t value, Reference r) { return value < r.offset(); });
  if (after != references.begin()) {
    const Reference r = *(after - 1);
    if (offset < r.offset() + r.width()) {
      return r.kind() == ReferenceKind::kRelative ? kRelative
             : r.kind() == ReferenceKind::kAbsolute ? kAbsolute
                                                    : kAddress;
    }
  }
  const std::optional<std::uint32_t> rva = image.rvaOf(offset);
  if (!rva) return kOutside;
  return image.sectionAt(*rva)->executable ? kCode : kData;
}

// Reads the x86-64 delta's records back and counts, by category of the old
// byte each add record took, the new bytes its prediction missed, and the
// bytes copied as extra.
void printMisses(const std::string& oldFile, const std::string& newFile, int level) {
  const std::optional<PeImage> oldImage = readPeImage(bytesOf(oldFile));
  const std::optional<std::string> delta = publish::makeX86Delta(bytesOf(oldFile), bytesOf(newFile), level);
  if (!oldImage || !delta) return;
  const X86DeltaHeader header = readX86DeltaHeader(bytesOf(*delta), newFile.size());
  CancelToken cancel;
  const std::vector<CopiedStretch> stretches =
      readCopiedStretches(header.bsdiff, header.records, oldFile.size(), newFile.size(), cancel);
  const ReferencePredictor predictor(*oldImage, bytesOf(oldFile), header.newLayout, stretches, header.rules);
  const std::vector<Reference> references = findReferences(*oldImage, bytesOf(oldFile), header.rules);
  std::array<std::uint64_t, kCategoryCount> missed{}, taken{};
  std::uint64_t added = 0;
  std::vector<unsigned char> predicted;
  for (const CopiedStretch& stretch : stretches) {
    predicted.assign(oldFile.begin() + stretch.oldStart, oldFile.begin() + stretch.oldStart + stretch.length);
    predictor.predict(stretch, 0, predicted);
    for (std::uint32_t i = 0; i < stretch.length; ++i) {
      const Category category = categoryOf(*oldImage, references, stretch.oldStart + i);
      ++taken[category];
      if (predicted[i] != static_cast<unsigned char>(newFile[stretch.newStart + i])) ++missed[category];
    }
    added += stretch.length;
  }
  std::printf("  misses of the prediction, by what the old byte is (bytes missed / bytes taken):\n");
  for (std::size_t c = 0; c < kCategoryCount; ++c) {
    std::printf("    %-20s %9llu / %9llu\n", kCategoryNames[c], static_cast<unsigned long long>(missed[c]),
                static_cast<unsigned long long>(taken[c]));
  }
  std::printf("    %-20s %9llu bytes (not taken from the old file)\n", "extra",
              static_cast<unsigned long long>(newFile.size() - added));
}

// The compressed size of each stream of the "bsdiff" delta that starts at
// `bsdiff`, as its header gives them.
void printStreams(const char* name, std::span<const unsigned char> bsdiff) {
  std::printf("  %-7s streams:", name);
  for (std::size_t i = 0; i < kBsdiffStreamCount; ++i) {
    std::printf(" %s %llu", std::string(kBsdiffStreamNames[i]).c_str(),
                static_cast<unsigned long long>(readU64(&bsdiff[kBsdiffStreamSizesOffset + 8 * i])));
  }
  std::printf("\n");
}

void benchPair(const std::filesystem::path& work, const char* oldPath, const char* newPath, int level, bool misses) {
  const std::string oldFile = readWhole(oldPath), newFile = readWhole(newPath);
  std::printf("%s -> %s (%zu -> %zu bytes)\n", oldPath, newPath, oldFile.size(), newFile.size());
  Clock::time_point start = Clock::now();
  const std::string bsdiff = publish::makeBsdiffDelta(bytesOf(oldFile), bytesOf(newFile), level);
  const double bsdiffMake = secondsSince(start);
  start = Clock::now();
  const std::optional<std::string> x86 = publish::makeX86Delta(bytesOf(oldFile), bytesOf(newFile), level);
  const double x86Make = secondsSince(start);
  if (!x86) {
    std::printf("  not x86-64 programs (or too many records)\n");
    return;
  }
  const double bsdiffApply = applySeconds(DeltaMethod::Bsdiff, bsdiff, oldFile, newFile);
  const double x86Apply = applySeconds(DeltaMethod::X86_64, *x86, oldFile, newFile);
  const double bsdiffFile = applyFileSeconds(work, DeltaMethod::Bsdiff, bsdiff, oldFile, newFile);
  const double x86File = applyFileSeconds(work, DeltaMethod::X86_64, *x86, oldFile, newFile);
  for (const auto& [name, size, make, apply, file] :
       {std::tuple{"bsdiff", bsdiff.size(), bsdiffMake, bsdiffApply, bsdiffFile},
        std::tuple{"x86-64", x86->size(), x86Make, x86Apply, x86File}}) {
    std::printf("  %-7s %9zu bytes  make %7.2f s  apply %6.3f s in memory, %6.3f s from files\n", name, size, make,
                apply, file);
  }
  printStreams("bsdiff", bytesOf(bsdiff));
  printStreams("x86-64", readX86DeltaHeader(bytesOf(*x86), newFile.size()).bsdiff);
  std::printf("  x86-64 / bsdiff: size %.3f  make %.2f  apply %.2f in memory, %.2f from files\n",
              static_cast<double>(x86->size()) / static_cast<double>(bsdiff.size()), x86Make / bsdiffMake,
              x86Apply / bsdiffApply, x86File / bsdiffFile);
  if (misses) printMisses(oldFile, newFile, level);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool misses = false;
  int level = publish::kDefaultZstdLevel;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    if (std::strcmp(argv[first], "--misses") == 0) {
      misses = true;
    } else if (std::strcmp(argv[first], "--level") == 0 && first + 1 < argc) {
      level = std::stoi(argv[++first]);
    }
  }
  if (first >= argc || (argc - first) % 2 != 0) {
    std::fprintf(stderr, "usage: x86_delta_bench [--misses] [--level N] OLD NEW [OLD NEW]...\n");
    return 2;
  }
  const std::filesystem::path work = std::filesystem::temp_directory_path() / "ulvenor-x86-delta-bench";
  try {
    std::filesystem::create_directories(work);
    for (int i = first; i < argc; i += 2) benchPair(work, argv[i], argv[i + 1], level, misses);
    std::filesystem::remove_all(work);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "x86_delta_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
