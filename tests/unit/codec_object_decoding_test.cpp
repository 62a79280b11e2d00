/*
 * Checks the decoders of compressed objects at two levels: decodeZstdInto and applyBsdiffInto from
 * memory into a buffer of the declared size, and decompressObjectFile and applyDeltaFile from
 * files into a target file. A Revision, one reference and its changed copy, feeds the delta cases;
 * writer helpers turn it into frames and deltas, and the tables then alter single parts of them.
 * In memory, decode() turns a thrown Error into text that a case can compare. With files, the
 * ObjectFiles fixture lays out the inputs, and the failing cases also require that no target stays
 * behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "codec/object_decoding.h"
#include "release/digest.h"
#include "tests/unit/codec_test_writer.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::BsdiffRecord;

std::string digestOf(const Bytes& bytes) {
  return sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
  testing::writeText(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Bytes readBytes(const fs::path& path) { return testing::bytesOf(testing::readText(path)); }

// A reference and a changed copy of it: a few bytes changed, a run inserted.
struct Revision {
  Bytes reference = testing::bytesOf(testing::randomBytes(100000, 1));
  // Built from `reference`, so it has to be declared after it: members are initialised in the
  // order of their declaration.
  Bytes target = changed(reference);

  static Bytes changed(const Bytes& reference) {
    Bytes target = reference;
    // XOR with a nonzero value makes sure that the byte really differs. Positions 0, 997, 1994 and
    // so on up to 99700 give 101 changed bytes with long equal stretches between them.
    for (std::size_t i = 0; i < target.size(); i += 997) target[i] ^= 0x5a;
    Bytes inserted = testing::bytesOf(testing::randomBytes(3000, 2));
    // Moves the rest back: from 43000 on, target byte t comes from reference byte t - 3000, and
    // the target is 103000 bytes long. The bsdiff records further down are built on these numbers
    // and must change with them.
    target.insert(target.begin() + 40000, inserted.begin(), inserted.end());
    return target;
  }
};

// What a decode gives: its bytes, or the message of its failure.
struct Outcome {
  Bytes bytes;
  std::string failure;
};

using Decoder = std::function<void(std::span<unsigned char> out, const CancelToken& cancel)>;

Outcome decode(std::size_t outSize, const Decoder& decoder) {
  Outcome outcome;
  // The fill is not zero so that a byte the decoder never wrote stands out, where a zero could
  // pass for decoded output.
  outcome.bytes.assign(outSize, 0xcc);
  CancelToken cancel;
  try {
    decoder(outcome.bytes, cancel);
  } catch (const Error& error) {
    // Only an Error becomes text to compare. An exception of an unrelated type leaves this
    // function and fails the test.
    outcome.failure = error.what();
  }
  return outcome;
}

struct ZstdCase {
  std::string name;
  Bytes encoded;
  Bytes prefix;
  // The decoder learns the declared size from the length of the output span. Some cases set it
  // apart from the real size on purpose.
  std::size_t outSize = 0;
  Bytes expected;      // when it decodes
  std::string error;   // a part of the message when it does not
};

std::vector<ZstdCase> zstdCases() {
  const Bytes text = testing::bytesOf(testing::randomBytes(200000, 3, 16));
  const Bytes other = testing::bytesOf(testing::randomBytes(70000, 4, 4));
  const Revision revision;
  const Bytes frame = testing::zstdFrame(text);
  // A window of 2^20 bytes is larger than the reference and the target together, 203000 bytes, so
  // matches can reach back to the start of the reference from anywhere in the target.
  const Bytes patch = testing::zstdFrame(revision.target, {.level = 19, .windowLog = 20, .prefix = revision.reference});
  const Bytes firstHalf(revision.target.begin(), revision.target.begin() + 50000);
  const Bytes secondHalf(revision.target.begin() + 50000, revision.target.end());
  // Both frames are compressed against the whole reference, so the decoder must offer it again for
  // the second frame instead of dropping it after the first.
  const Bytes twoFramePatch = testing::concat({testing::zstdFrame(firstHalf, {.prefix = revision.reference}),
                                               testing::zstdFrame(secondHalf, {.prefix = revision.reference})});
  const Bytes truncated(frame.begin(), frame.end() - 5);
  const Bytes garbage = testing::bytesOf(testing::randomBytes(5000, 5));
  // The messages keep two kinds of failure apart. Sound frames whose content is longer or shorter
  // than the output give "does not decode to the declared size"; broken, cut or foreign bytes give
  // "compressed data is damaged". Empty input counts as damaged even for an output of 0 bytes,
  // because an empty result still needs a frame that says so. The window rows set the limit at
  // 2^31 bytes: a frame that declares that much must decode its three bytes, and one that declares
  // 2^32 is refused.
  return {
      {"plain", frame, {}, text.size(), text, ""},
      {"empty frame into empty output", testing::zstdFrame({}), {}, 0, {}, ""},
      {"two frames", testing::concat({frame, testing::zstdFrame(other)}), {}, text.size() + other.size(),
       testing::concat({text, other}), ""},
      {"patch against its reference", patch, revision.reference, revision.target.size(), revision.target, ""},
      {"patch of two frames, each against the reference", twoFramePatch, revision.reference,
       revision.target.size(), revision.target, ""},
      {"patch without its reference", patch, {}, revision.target.size(), {}, "compressed data is damaged"},
      {"declared size one byte short", frame, {}, text.size() - 1, {}, "does not decode to the declared size"},
      {"declared size one byte long", frame, {}, text.size() + 1, {}, "does not decode to the declared size"},
      {"second frame beyond the declared size", testing::concat({frame, testing::zstdFrame(other)}), {},
       text.size(), {}, "does not decode to the declared size"},
      {"truncated", truncated, {}, text.size(), {}, "compressed data is damaged"},
      {"trailing bytes", testing::concat({frame, testing::bytesOf("xyz")}), {}, text.size(), {},
       "compressed data is damaged"},
      {"window of 2 GiB decodes into the output", testing::rawFrameWithWindow(31, "abc"), {}, 3,
       testing::bytesOf("abc"), ""},
      {"window above 2 GiB refused", testing::rawFrameWithWindow(32, "abc"), {}, 3, {},
       "compressed data is damaged"},
      {"garbage", garbage, {}, 5000, {}, "compressed data is damaged"},
      {"nothing", {}, {}, 0, {}, "compressed data is damaged"},
  };
}

TEST(DecodeZstdInto, Cases) {
  for (const ZstdCase& c : zstdCases()) {
    SCOPED_TRACE(c.name);
    Outcome outcome = decode(c.outSize, [&](std::span<unsigned char> out, const CancelToken& cancel) {
      decodeZstdInto(c.encoded, c.prefix, out, cancel);
    });
    // An empty error marks a case that must decode. Comparing the failure first prints the
    // decoder's own message when it does not.
    if (c.error.empty()) {
      EXPECT_EQ(outcome.failure, "");
      EXPECT_TRUE(outcome.bytes == c.expected);
    } else {
      // What the output holds after a failure is left open; only the message counts.
      EXPECT_NE(outcome.failure.find(c.error), std::string::npos) << outcome.failure;
    }
  }
}

TEST(DecodeZstdInto, HonoursCancel) {
  const Bytes text = testing::bytesOf(testing::randomBytes(1000, 6, 16));
  const Bytes frame = testing::zstdFrame(text);
  Bytes out(text.size());
  CancelToken cancel;
  cancel.cancel();
  // The frame and the size are both good, so the cancelled token is the one thing that can stop
  // this decode.
  EXPECT_THROW(decodeZstdInto(frame, {}, out, cancel), Cancelled);
}

struct BsdiffCase {
  std::string name;
  Bytes delta;
  std::size_t outSize = 0;
  bool decodes = false;  // to the revision's target
  std::string error;
};

// Varint bytes, low bits first, as written into a run stream.
Bytes varints(std::initializer_list<std::uint64_t> values) {
  Bytes bytes;
  // Each byte carries seven bits and its top bit says that another follows: 300 becomes 0xac 0x02.
  for (std::uint64_t value : values) testing::appendVarint(bytes, value);
  return bytes;
}

std::vector<BsdiffCase> bsdiffCases(const Revision& revision) {
  using Streams = testing::BsdiffStreams;
  const Bytes& reference = revision.reference;
  const Bytes& target = revision.target;
  // n is 103000. The first record adds 40000 bytes and copies 3000, then seeks from 40000 to 45000
  // in the reference. The second adds 1000 and goes from 46000 back to 40000. The third moves on
  // to 41000 without output. The last adds 59000 bytes and ends exactly at 100000, the end of the
  // reference. The output adds up to 40000 + 3000 + 1000 + 59000 = 103000. The second record pairs
  // target bytes with reference bytes they do not come from, which makes its difference bytes
  // dense.
  const std::uint64_t n = target.size();
  // Common part, the inserted run from the extra stream, a step forth and
  // back through the reference, then the rest.
  const std::vector<BsdiffRecord> records = {
      {40000, 3000, 5000}, {1000, 0, -6000}, {0, 0, 1000}, {n - 44000, 0, 0}};
  // The common part, then everything else from the extra stream.
  const std::vector<BsdiffRecord> addThenCopy = {{40000, n - 40000, 0}};
  const Streams streams = testing::bsdiffStreams(reference, target, records);
  // Replaces the control records and leaves the other streams as they were. The bad seeks start
  // from reference position 40000, after the first add: -40001 would land at -1 and 60001 at
  // 100001, each one step outside the 100000 bytes. INT64_MIN has no positive counterpart, so a
  // bounds check that negates the seek would overflow. In the row that reads past the reference,
  // the last add starts at 42000 and would end at 101000, though the output size still fits.
  auto withRecords = [&](const std::vector<BsdiffRecord>& changed) {
    Streams damaged = streams;
    damaged.control = testing::controlBytes(changed);
    return testing::bsdiffDelta(damaged, n);
  };
  // Swaps one stream before compression, so the frames and the header are built around the changed
  // bytes and the fault lies in the content alone. A lone 0x80 promises another varint byte. In
  // place of the last zero-runs byte it makes the stream end early; added after a complete
  // changed-runs stream it is never needed and counts as left over.
  auto withStream = [&](Bytes Streams::*member, Bytes bytes) {
    Streams damaged = streams;
    damaged.*member = std::move(bytes);
    return testing::bsdiffDelta(damaged, n);
  };
  // The runs of `streams` after a pair of raw varint bytes.
  auto withPairInFront = [&](const Bytes& zeroRun, const Bytes& changedRun) {
    // The runs are read in pairs, a zero run and then a changed run, so a pair in front is met
    // before any good one. Both streams must grow together, or the later runs would pair up
    // wrongly. A pair of 1 and n shows that the two lengths count together: n alone would still
    // fit the file.
    Streams damaged = streams;
    damaged.zeroRuns = testing::concat({zeroRun, streams.zeroRuns});
    damaged.changedRuns = testing::concat({changedRun, streams.changedRuns});
    return testing::bsdiffDelta(damaged, n);
  };
  // `addThenCopy` with `extraZeros` more zero difference bytes at the end
  // than its add record covers.
  auto addThenCopyWithZeros = [&](std::size_t extraZeros) {
    // With one extra zero the runs cover 40001 bytes. That is far below the file's 103000, so a
    // check against the file size would miss it; the limit has to be the 40000 bytes that the add
    // record covers.
    Streams changed = testing::bsdiffStreams(reference, target, addThenCopy);
    Bytes difference = testing::differenceOf(reference, target, addThenCopy);
    difference.insert(difference.end(), extraZeros, 0);
    testing::setDifference(changed, difference);
    return testing::bsdiffDelta(changed, n);
  };
  const Bytes valid = testing::bsdiffDelta(streams, n);
  const std::vector<Bytes> compressed = testing::compressedStreams(streams);
  // Works on the compressed frames, in contrast to withStream, and so can cut a frame, split a
  // stream in two or choose its window. Index 3 holds the changed bytes and index 4 the extra
  // stream.
  auto withCompressed = [&](std::size_t index, Bytes bytes) {
    std::vector<Bytes> changed = compressed;
    changed[index] = std::move(bytes);
    return testing::assembleBsdiff(changed, n);
  };
  const Bytes& changedBytes = compressed[3];
  // The declared window is 2 to the power of windowLog: 22 gives 4 MiB, which must be accepted,
  // and 23 gives 8 MiB, which must not. The content is the right one for its stream, so the window
  // alone decides. This limit is much lower than the one for whole zstd objects above.
  auto rawFrameOf = [](int windowLog, const Bytes& content) {
    return testing::rawFrameWithWindow(
        windowLog, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  };
  Bytes shortHeader = valid;
  // Byte 8 is the first one after the eight characters of the magic, so the header still gets past
  // that check and fails on its lengths.
  shortHeader[8] ^= 1;
  // Every changed byte of the revision as a run of its own, with empty
  // zero runs and a zero byte among the changed ones: still the same bytes.
  Streams byteByByte = streams;
  {
    // Writes one pair of runs for each difference byte: 0 and 1 for a changed byte, 1 and 0 for an
    // equal one. Byte 0 differs and gives (0, 1), bytes 1 to 6 give (1, 0), and byte 7, although
    // equal, is sent as (0, 1) with the value 0. The decoder must take empty runs and a changed
    // byte of zero without treating either as an end or an error.
    const Bytes difference = testing::differenceOf(reference, target, records);
    byteByByte.zeroRuns.clear();
    byteByByte.changedRuns.clear();
    byteByByte.changedBytes.clear();
    for (std::size_t i = 0; i < difference.size(); ++i) {
      const bool asChanged = difference[i] != 0 || i == 7;
      testing::appendVarint(byteByByte.zeroRuns, asChanged ? 0 : 1);
      testing::appendVarint(byteByByte.changedRuns, asChanged ? 1 : 0);
      if (asChanged) byteByByte.changedBytes.push_back(difference[i]);
    }
  }
  // Eleven bytes whose value is 0, so the length is the one thing wrong with it.
  const Bytes overlong = testing::concat({Bytes(10, 0x80), {0x00}});
  // Nine bytes of 0x80 stand for 63 zero bits, and the 1 in the tenth sets bit 63. Ten bytes are
  // within the length limit, so the value has to be refused by itself.
  const Bytes twoTo63 = testing::concat({Bytes(9, 0x80), {0x01}});

  // Each failing row names a part of the message particular enough to show which check stopped it.
  // The lengths of UINT64_MAX would wrap around if they were added to a position before the
  // comparison. The last row has a sound delta and an output one byte too small, so the size in
  // the delta must be compared with that of the span.
  return {
      {"add, copy and seeks both ways", valid, n, true, ""},
      {"extra stream in two frames",
       withCompressed(4, testing::concat({testing::zstdFrame(Bytes(streams.extra.begin(), streams.extra.begin() + 1000)),
                                          testing::zstdFrame(Bytes(streams.extra.begin() + 1000, streams.extra.end()))})),
       n, true, ""},
      {"runs that cross add records, empty runs and a zero changed byte", testing::bsdiffDelta(byteByByte, n), n,
       true, ""},
      {"add record, then copy to the end", testing::bsdiffDelta(testing::bsdiffStreams(reference, target, addThenCopy), n),
       n, true, ""},
      {"record reads past the reference",
       withRecords({{40000, 3000, 5000}, {1000, 0, -6000}, {0, 0, 2000}, {n - 44000, 0, 0}}), n, false,
       "reads past the end of the reference"},
      {"seek below the start", withRecords({{40000, 3000, -40001}}), n, false, "seeks before the start"},
      {"most negative seek", withRecords({{40000, 3000, INT64_MIN}}), n, false, "seeks before the start"},
      {"seek past the end", withRecords({{40000, 3000, 60001}}), n, false, "seeks past the end"},
      {"add longer than what is left", withRecords({{n + 1, 0, 0}}), n, false, "adds past the end of the file"},
      {"copy longer than what is left", withRecords({{40000, n, 0}}), n, false, "copies past the end of the file"},
      {"huge lengths", withRecords({{UINT64_MAX, UINT64_MAX, 0}}), n, false, "past the end"},
      {"records describe too few bytes", withRecords({{40000, 3000, 5000}}), n, false, "fewer bytes"},
      {"control stream ends inside a record",
       withStream(&Streams::control, Bytes(streams.control.begin(), streams.control.end() - 1)), n, false,
       "control stream ends early"},
      {"zero run longer than 10 bytes", withPairInFront(overlong, varints({0})), n, false,
       "zero-runs stream has a varint longer than 10 bytes"},
      {"changed run longer than 10 bytes", withPairInFront(varints({0}), overlong), n, false,
       "changed-runs stream has a varint longer than 10 bytes"},
      {"zero run of 2^63", withPairInFront(twoTo63, varints({0})), n, false, "zero-runs stream has a varint of 2^63"},
      {"zero run past the end of the file", withPairInFront(varints({n + 1}), varints({0})), n, false,
       "a run goes past the end of the difference bytes"},
      {"changed run past the end of the file", withPairInFront(varints({1}), varints({n})), n, false,
       "a run goes past the end of the difference bytes"},
      {"last run past the end of the difference bytes", addThenCopyWithZeros(1), n, false,
       "a run goes past the end of the difference bytes"},
      {"zero-runs stream ends inside a varint",
       withStream(&Streams::zeroRuns, testing::concat({Bytes(streams.zeroRuns.begin(), streams.zeroRuns.end() - 1),
                                                       {0x80}})),
       n, false, "zero-runs stream ends early"},
      {"run streams run out", withStream(&Streams::changedRuns,
                                         Bytes(streams.changedRuns.begin(), streams.changedRuns.end() - 1)),
       n, false, "changed-runs stream ends early"},
      {"zero-runs stream not used up", withStream(&Streams::zeroRuns, testing::concat({streams.zeroRuns, {0}})), n,
       false, "zero-runs stream has bytes left over"},
      {"changed-runs stream not used up",
       withStream(&Streams::changedRuns, testing::concat({streams.changedRuns, {0}})), n, false,
       "changed-runs stream has bytes left over"},
      {"changed-runs stream with half a varint left over",
       withStream(&Streams::changedRuns, testing::concat({streams.changedRuns, {0x80}})), n, false,
       "changed-runs stream has bytes left over"},
      {"changed-bytes stream not used up",
       withStream(&Streams::changedBytes, testing::concat({streams.changedBytes, {1}})), n, false,
       "changed-bytes stream has bytes left over"},
      {"changed-bytes stream too short",
       withStream(&Streams::changedBytes, Bytes(streams.changedBytes.begin(), streams.changedBytes.end() - 1)), n,
       false, "changed-bytes stream ends early"},
      {"extra stream not used up", withStream(&Streams::extra, testing::concat({streams.extra, {1}})), n, false,
       "extra stream has bytes left over"},
      {"extra stream too short", withStream(&Streams::extra, Bytes(streams.extra.begin(), streams.extra.end() - 1)),
       n, false, "extra stream ends early"},
      {"stream with a 4 MiB window accepted", withCompressed(3, rawFrameOf(22, streams.changedBytes)), n, true, ""},
      {"stream with an 8 MiB window refused", withCompressed(3, rawFrameOf(23, streams.changedBytes)), n, false,
       "changed-bytes stream does not decode"},
      {"extra stream with a 16 MiB window refused", withCompressed(4, rawFrameOf(24, streams.extra)), n, false,
       "extra stream does not decode"},
      {"stream cut inside its frame", withCompressed(3, Bytes(changedBytes.begin(), changedBytes.end() - 4)), n,
       false, "changed-bytes stream"},
      {"garbage stream", withCompressed(4, testing::bytesOf(testing::randomBytes(500, 7))), n, false,
       "extra stream does not decode"},
      {"wrong magic", testing::assembleBsdiff(compressed, n, "ULVBSD01"), n, false, "does not start with ULVBSD02"},
      {"lengths do not add up", shortHeader, n, false, "do not add up"},
      {"object longer than its streams", testing::concat({valid, {0}}), n, false, "do not add up"},
      {"header cut short", Bytes(valid.begin(), valid.begin() + 55), n, false, "shorter than its header"},
      {"another size than declared", valid, n - 1, false, "another size"},
  };
}

TEST(ApplyBsdiffInto, Cases) {
  const Revision revision;
  for (const BsdiffCase& c : bsdiffCases(revision)) {
    SCOPED_TRACE(c.name);
    Outcome outcome = decode(c.outSize, [&](std::span<unsigned char> out, const CancelToken& cancel) {
      // The reference is the very one from which the table's deltas were built; any other bytes
      // would turn the good rows into wrong output.
      applyBsdiffInto(c.delta, revision.reference, out, cancel);
    });
    if (c.decodes) {
      EXPECT_EQ(outcome.failure, "");
      EXPECT_TRUE(outcome.bytes == revision.target);
    } else {
      // rfind with position 0 tests for a prefix: the message has to begin with the common words,
      // and the part that names the cause may come anywhere after them.
      EXPECT_EQ(outcome.failure.rfind("delta is damaged: ", 0), 0u) << outcome.failure;
      EXPECT_NE(outcome.failure.find(c.error), std::string::npos) << outcome.failure;
    }
  }
}

TEST(ApplyBsdiffInto, HonoursCancel) {
  const Revision revision;
  // An unchanged piece of the reference makes a delta of one add record with zero differences. It
  // is valid, so nothing but the token can end the decode.
  const Bytes target(revision.reference.begin(), revision.reference.begin() + 50000);
  const Bytes delta =
      testing::bsdiffDelta(testing::bsdiffStreams(revision.reference, target, {{target.size(), 0, 0}}), target.size());
  Bytes out(target.size());
  CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(applyBsdiffInto(delta, revision.reference, out, cancel), Cancelled);
}

// Files of a compressed object and of both kinds of delta for one revision.
class ObjectFiles : public ::testing::Test {
 protected:
  // Writes the four inputs and leaves the target alone. FailuresRemoveTheTarget calls it again
  // before each case, so it must be able to overwrite files that an earlier case damaged.
  void SetUp() override {
    writeBytes(compressedPath, compressed);
    writeBytes(referencePath, revision.reference);
    writeBytes(patchPath, patchBytes);
    writeBytes(bsdiffPath, bsdiffBytes);
  }

  static EncodedObject describe(const Bytes& bytes) { return {digestOf(bytes), bytes.size()}; }
  FileDelta deltaOf(DeltaMethod method, const Bytes& bytes) const {
    // Ties the delta to one reference by digest and size, next to the digest and size of the
    // delta's own bytes.
    return {method, digestOf(revision.reference), revision.reference.size(), describe(bytes)};
  }

  // The order of these members matters: the paths need `dir`, the encoded bytes need `revision`,
  // and the two FileDelta values need both the revision and the encoded bytes.
  testing::TempDir dir;
  const Revision revision;
  const Bytes compressed = testing::zstdFrame(revision.target);
  const Bytes patchBytes = testing::zstdFrame(revision.target, {.prefix = revision.reference});
  // The reference position is already right after the first add, so no seek is needed: 40000
  // added, 3000 copied, then 103000 - 43000 = 60000 added up to the end of the reference.
  const Bytes bsdiffBytes = testing::bsdiffDelta(
      testing::bsdiffStreams(revision.reference, revision.target,
                             {{40000, 3000, 0}, {revision.target.size() - 43000, 0, 0}}),
      revision.target.size());
  const FileDelta patch = deltaOf(DeltaMethod::ZstdPatch, patchBytes);
  const FileDelta bsdiff = deltaOf(DeltaMethod::Bsdiff, bsdiffBytes);
  const std::string targetSha256 = digestOf(revision.target);
  const fs::path compressedPath = dir.path() / "compressed";
  const fs::path referencePath = dir.path() / "reference";
  const fs::path patchPath = dir.path() / "patch";
  const fs::path bsdiffPath = dir.path() / "bsdiff";
  const fs::path target = dir.path() / "target";
  CancelToken cancel;
};

TEST_F(ObjectFiles, DecompressWritesTheFile) {
  // The false says that the object has not been verified yet, so its digest is checked before it
  // is decoded.
  decompressObjectFile(compressedPath, describe(compressed), false, target, revision.target.size(), targetSha256,
                       cancel);
  EXPECT_TRUE(readBytes(target) == revision.target);
}

TEST_F(ObjectFiles, DeltasOfBothMethodsWriteTheFile) {
  for (const auto& [path, delta] : {std::pair{patchPath, patch}, std::pair{bsdiffPath, bsdiff}}) {
    SCOPED_TRACE(path.filename().string());
    // Without this the second method could pass on the file that the first one left.
    fs::remove(target);
    applyDeltaFile(path, delta, false, referencePath, target, revision.target.size(), targetSha256, cancel);
    EXPECT_TRUE(readBytes(target) == revision.target);
  }
}

TEST_F(ObjectFiles, EmptyResultIsAnEmptyFile) {
  const Bytes frame = testing::zstdFrame({});
  writeBytes(compressedPath, frame);
  // The object is a real frame and not an empty file; what is empty is the result, whose digest is
  // that of zero bytes. The target must be created all the same.
  decompressObjectFile(compressedPath, describe(frame), false, target, 0, kEmptySha256, cancel);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

// Each failure names what failed and leaves no target behind.
struct FileFailure {
  std::string name;
  std::function<void()> run;
  std::string error;
};

TEST_F(ObjectFiles, FailuresRemoveTheTarget) {
  // A damaged object whose listed digest is that of the good one: only the
  // digest check can report it, so its message proves no decoder ran.
  Bytes damaged = compressed;
  damaged[0] ^= 0xff;  // no longer a frame
  // The lambdas hold references to the fixture and to `damaged` and run later, in the loop. Each
  // one changes a file or an argument just before its call, so that the check it names is the one
  // that fails.
  const std::vector<FileFailure> failures = {
      {"tampered compressed object",
       [&] {
         writeBytes(compressedPath, damaged);
         decompressObjectFile(compressedPath, describe(compressed), false, target, revision.target.size(),
                              targetSha256, cancel);
       },
       "the compressed object does not match its SHA-256"},
      {"compressed object of another size",
       [&] {
         // The digest is right and the size is one too large, so the size check has to speak up.
         decompressObjectFile(compressedPath, {digestOf(compressed), compressed.size() + 1}, false, target,
                              revision.target.size(), targetSha256, cancel);
       },
       "the compressed object has"},
      {"damaged object trusted as verified",
       [&] {
         writeBytes(compressedPath, damaged);
         // With true the digest check is skipped, and the same bytes as in the first case now get
         // as far as the decoder, whose message appears instead.
         decompressObjectFile(compressedPath, describe(compressed), true, target, revision.target.size(),
                              targetSha256, cancel);
       },
       "compressed data is damaged"},
      {"result of another digest",
       [&] {
         // Sixty-four zeros have the form of a digest but do not match, so the decode itself
         // succeeds and the check of the result must fail.
         decompressObjectFile(compressedPath, describe(compressed), false, target, revision.target.size(),
                              std::string(64, '0'), cancel);
       },
       "the result does not match its SHA-256"},
      {"missing compressed object",
       [&] {
         decompressObjectFile(dir.path() / "missing", describe(compressed), false, target,
                              revision.target.size(), targetSha256, cancel);
       },
       "cannot map"},
      {"tampered delta",
       [&] {
         Bytes changed = bsdiffBytes;
         changed.back() ^= 1;
         writeBytes(bsdiffPath, changed);
         applyDeltaFile(bsdiffPath, bsdiff, false, referencePath, target, revision.target.size(),
                        targetSha256, cancel);
       },
       "the delta does not match its SHA-256"},
      {"reference changed on disk",
       [&] {
         Bytes changed = revision.reference;
         changed[500] ^= 1;
         writeBytes(referencePath, changed);
         // The true vouches for the delta alone: the reference is still checked, since a delta
         // applied to other bytes gives a wrong file.
         applyDeltaFile(patchPath, patch, true, referencePath, target, revision.target.size(), targetSha256,
                        cancel);
       },
       "the reference does not match its SHA-256"},
      {"reference of another size",
       [&] {
         writeBytes(referencePath, testing::bytesOf("short"));
         applyDeltaFile(bsdiffPath, bsdiff, true, referencePath, target, revision.target.size(),
                        targetSha256, cancel);
       },
       "the reference has 5 bytes"},
      {"delta that describes another size",
       [&] {
         // The delta passes its digest check, so it is the decoder that finds the declared size
         // one byte off.
         applyDeltaFile(bsdiffPath, bsdiff, false, referencePath, target, revision.target.size() + 1,
                        targetSha256, cancel);
       },
       "delta is damaged"},
  };
  for (const FileFailure& failure : failures) {
    SCOPED_TRACE(failure.name);
    // Puts back the good inputs, or the damage of one case would also be the cause of the next
    // failure.
    SetUp();
    // An old target must go as well, even in cases that fail before any output is written, such as
    // the missing object.
    testing::writeText(target, "left over from before");
    std::string message = testing::failureOf([&] { failure.run(); });
    EXPECT_EQ(message.rfind("cannot ", 0), 0u) << message;
    EXPECT_NE(message.find(failure.error), std::string::npos) << message;
    EXPECT_NE(message.find("target"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_F(ObjectFiles, CancelledDecodeStaysCancelledAndRemovesTheTarget) {
  testing::writeText(target, "left over from before");
  cancel.cancel();
  // The type must survive the file layer: a cancel turned into a "cannot ..." error would look
  // like a real failure to the caller.
  EXPECT_THROW(applyDeltaFile(bsdiffPath, bsdiff, true, referencePath, target, revision.target.size(), targetSha256,
                              cancel),
               Cancelled);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace ulvenor::boot
