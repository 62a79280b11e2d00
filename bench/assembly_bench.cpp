// Places whole-file objects two ways in one run, alternating rounds so a busy
// machine slows both alike: assembleFile (read, hash and write a copy) against
// moveWholeFileObject (read and hash, then rename). Prints both and their ratio.
// Usage: assembly_bench WORK_DIR [FILES] [MIB_PER_FILE] [ROUNDS]
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "release/digest.h"
#include "transfer/file_assembly.h"
#include "transfer/object_cache.h"

using namespace ulvenor::boot;
namespace fs = std::filesystem;

namespace {

using Placer = void (*)(const FileEntry&, const fs::path&, const fs::path&);

// Random contents, one whole-file object each, written into objectsDir.
std::vector<FileEntry> makeObjects(const fs::path& objectsDir, int files, std::size_t bytes, std::mt19937_64& random) {
  std::vector<FileEntry> entries;
  std::string content(bytes, '\0');
  for (int i = 0; i < files; ++i) {
    // Each byte is the low 8 bits of its own draw. Differing contents give differing digests, so
    // files do not share an object that the first move would take away.
    for (char& byte : content) byte = static_cast<char>(random());
    const std::string digest = sha256Hex(content);
    const fs::path object = objectPath(objectsDir, digest);
    createDirectories(object.parent_path());
    writeFileAtomic(object, content);
    std::string name = "f";
    name += std::to_string(i);
    // The single chunk repeats the file's own digest and size, which is what makes this a
    // whole-file object.
    entries.push_back(FileEntry{name + ".bin", bytes, digest, false, {Chunk{digest, bytes, std::nullopt}}, {}});
  }
  return entries;
}

// Returns the wall-clock seconds for placing all entries. Making the objects happens before the
// call and is not counted.
double placeAll(Placer place, const std::vector<FileEntry>& entries, const fs::path& objectsDir,
                const fs::path& target) {
  const auto start = std::chrono::steady_clock::now();
  for (const FileEntry& entry : entries) place(entry, target / entry.path, objectsDir);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: assembly_bench WORK_DIR [FILES] [MIB_PER_FILE] [ROUNDS]\n");
    return 2;
  }
  // This directory is itself passed to removeTree before each pass and again at the end, so name
  // one that holds nothing worth keeping.
  const fs::path work = pathFromUtf8(argv[1]);
  const int files = argc > 2 ? std::stoi(argv[2]) : 100;
  // Shifting by 20 turns MiB into bytes: the default 4 becomes 4194304.
  const std::size_t bytes = (argc > 3 ? std::stoul(argv[3]) : 4) << 20;
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
  try {
    // The fixed seed repeats the same sequence in each run of the program, while the generator
    // carries on between passes, so each pass gets new contents.
    std::mt19937_64 random(7);
    double copying = 0;
    double moving = 0;
    for (int round = 0; round < rounds; ++round) {
      // Lambdas without captures convert to plain function pointers. That gives both ways one
      // signature, and lets the loop compare pointers to tell which total a time belongs to.
      const Placer assemble = [](const FileEntry& entry, const fs::path& target, const fs::path& objectsDir) {
        assembleFile(entry, target, objectsDir);
      };
      const Placer move = [](const FileEntry& entry, const fs::path& target, const fs::path& objectsDir) {
        moveWholeFileObject(entry, target, objectsDir);
      };
      for (Placer place : {assemble, move}) {
        // Each pass starts from an emptied directory with new objects, since moving uses up the
        // ones it places.
        removeTree(work);
        const auto entries = makeObjects(work / "objects", files, bytes, random);
        const double seconds = placeAll(place, entries, work / "objects", work / "version");
        (place == assemble ? copying : moving) += seconds;
      }
    }
    removeTree(work);
    // MiB placed by one way over all rounds, the same for both: by default 100 files * 3 rounds *
    // 4 MiB = 1200.
    const double mib = static_cast<double>(files) * rounds * (bytes >> 20);
    std::printf("%d rounds of %d files of %zu MiB\n", rounds, files, bytes >> 20);
    std::printf("copy (assembleFile)          %.2f s  %.0f MiB/s\n", copying, mib / copying);
    std::printf("move (moveWholeFileObject)   %.2f s  %.0f MiB/s\n", moving, mib / moving);
    // Above 1 means moving took less time than copying.
    std::printf("ratio copy/move  %.2f\n", copying / moving);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "assembly_bench: %s\n", failure.what());
    return 1;
  }
}
