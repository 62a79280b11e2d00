// The splitting of a pack range's body into its objects (transfer), fed a
// listing of objects and a body that may hold them, damage them, start
// elsewhere or run long: an object is taken only whole, in order, and with
// exactly the bytes its digest names; nothing past the range is accepted.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "fuzz/fuzz_support.h"
#include "release/digest.h"
#include "transfer/pack_reading.h"

using namespace ulvenor::boot;

namespace {

struct Listing {
  Pack pack;
  std::vector<std::string> contents;  // what each listed digest names
};

Listing listing(FuzzedDataProvider& input) {
  Listing made;
  std::uint64_t offset = 0;
  const int count = input.ConsumeIntegralInRange(1, 6);
  for (int i = 0; i < count; ++i) {
    std::string bytes = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(1, 64));
    if (bytes.empty()) bytes = "x";
    made.pack.objects.push_back(PackedObject{Chunk{sha256Hex(bytes), bytes.size(), std::nullopt}, offset});
    offset += bytes.size();
    made.contents.push_back(std::move(bytes));
  }
  made.pack.object = EncodedObject{sha256Hex("pack"), offset};
  return made;
}

// The objects from `first` on as listed, with some bytes flipped, or bytes of the fuzzer's own.
std::string body(FuzzedDataProvider& input, const Listing& made, std::size_t first) {
  if (input.ConsumeBool()) return input.ConsumeRandomLengthString(512);
  std::string text;
  for (std::size_t i = first; i < made.contents.size(); ++i) text += made.contents[i];
  const int flips = input.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < flips && !text.empty(); ++i) {
    text[input.ConsumeIntegralInRange<std::size_t>(0, text.size() - 1)] ^= 0x01;
  }
  if (input.ConsumeBool()) text += input.ConsumeRandomLengthString(16);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Listing made = listing(input);
  PackRange range{&made.pack, {}};
  for (const PackedObject& object : made.pack.objects) range.objects.push_back(&object);
  const std::size_t first = input.ConsumeIntegralInRange<std::size_t>(0, range.objects.size() - 1);
  const ByteRange asked = range.bytes(first);
  const std::uint64_t start = input.ConsumeBool() ? asked.offset : input.ConsumeIntegral<std::uint8_t>();
  const std::string sent = body(input, made, first);

  const std::string url = "https://releases.test/objects/pack";
  std::size_t expected = first;
  std::uint64_t arrived = 0;
  PackSink sink(
      range, first, url, ThroughputFloor(url, [] { return std::chrono::steady_clock::time_point(); }),
      [&](const PackedObject& object, std::span<const unsigned char> stored) {
        const std::size_t index = static_cast<std::size_t>(&object - made.pack.objects.data());
        fuzz::check(index == expected++, "objects taken in order, none skipped");
        fuzz::check(std::string(stored.begin(), stored.end()) == made.contents[index], "taken bytes are the object");
      },
      [&](const PackedObject& object, const std::string&) {
        const std::size_t index = static_cast<std::size_t>(&object - made.pack.objects.data());
        fuzz::check(index == expected++, "objects rejected in order");
      },
      [&](std::size_t bytes) { arrived += bytes; });
  try {
    sink.begin(start, input.ConsumeBool() ? std::optional<std::uint64_t>(sent.size()) : std::nullopt);
    std::size_t at = 0;
    while (at < sent.size()) {
      const std::size_t piece = input.ConsumeIntegralInRange<std::size_t>(1, sent.size() - at);
      sink.write(sent.data() + at, piece);
      at += piece;
    }
  } catch (const NetworkError&) {
  }
  fuzz::check(sink.next() == expected, "next is the first object not handed on");
  fuzz::check(arrived <= *asked.length, "nothing accepted past the range");
  return 0;
}
