#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "base/cancel_token.h"
#include "base/error.h"
#include "codec/object_decoding.h"
#include "codec/predicted_bsdiff.h"
#include "codec/little_endian.h"
#include "codec/reference_prediction.h"
#include "codec/x86_delta_header.h"
#include "codec/x86_delta_layout.h"
#include "codec/x86_references.h"
#include "release/digest.h"
#include "tests/unit/codec_test_pe.h"
#include "tests/unit/codec_test_writer.h"
#include "tests/unit/test_support.h"
#include "tools/publish/bsdiff_delta.h"
#include "tools/publish/x86_delta.h"

namespace ulvenor::boot {
namespace {

using publish::asBytes;
using testing::buildPe;
using testing::failureOf;
using testing::FixtureOp;
using testing::PeFixture;
using testing::samplePeFixture;

constexpr int kLevel = 19;

std::string applyX86(const std::string& delta, const std::string& reference, std::size_t size) {
  std::string out(size, '\0');
  CancelToken cancel;
  applyX86Into(asBytes(delta), asBytes(reference),
               {reinterpret_cast<unsigned char*>(out.data()), out.size()}, cancel);
  return out;
}

// One change a rebuild may bring, applied to the description of the old program.
struct Change {
  const char* name;
  std::function<void(PeFixture&)> apply;
};

const Change kChanges[] = {
    {"nothing", [](PeFixture&) {}},
    {"a function inserted",
     [](PeFixture& f) {
       f.functions.insert(f.functions.begin() + 3, {{FixtureOp::kFiller, 1}, {FixtureOp::kCall, 0},
                                                    {FixtureOp::kLoadData, 2}, {FixtureOp::kFiller, 4}});
       // Calls keep their callees: indexes past the new function move up by one.
       for (std::size_t i = 0; i < f.functions.size(); ++i) {
         if (i == 3) continue;
         for (FixtureOp& op : f.functions[i]) {
           if (op.kind == FixtureOp::kCall && op.index >= 3) ++op.index;
         }
       }
       for (auto* list : {&f.pointerTargets, &f.catchingFunctions, &f.exportedFunctions}) {
         for (std::uint32_t& function : *list) {
           if (function >= 3) ++function;
         }
       }
     }},
    {"a section grown past a page", [](PeFixture& f) { f.dataItems[0] += 5000; }},
    {"a relocation added", [](PeFixture& f) { f.pointerTargets.push_back(5); }},
    {"a section added", [](PeFixture& f) { f.extraSections = 1; }},
    {"a call changed", [](PeFixture& f) { f.functions[1][0] = {FixtureOp::kCall, 7}; }},
};

// A program of `functions` functions made from `seed`, the same with a
// function inserted, and the "x86-64" delta between the two.
struct InsertedFunction {
  std::string oldFile, newFile, delta;
};
InsertedFunction insertedFunction(std::uint32_t functions, std::uint32_t seed) {
  const PeFixture base = samplePeFixture(functions, seed);
  PeFixture changed = base;
  kChanges[1].apply(changed);
  InsertedFunction pair{buildPe(base), buildPe(changed), {}};
  pair.delta = *publish::makeX86Delta(asBytes(pair.oldFile), asBytes(pair.newFile), kLevel);
  return pair;
}

TEST(X86Delta, RoundTripsEachChangeOfAProgram) {
  const PeFixture base = samplePeFixture(40, 11);
  const std::string oldFile = buildPe(base);
  for (const Change& change : kChanges) {
    PeFixture changed = base;
    change.apply(changed);
    const std::string newFile = buildPe(changed);
    const std::optional<std::string> delta = publish::makeX86Delta(asBytes(oldFile), asBytes(newFile), kLevel);
    ASSERT_TRUE(delta) << change.name;
    EXPECT_EQ(applyX86(*delta, oldFile, newFile.size()), newFile) << change.name;
    const std::string plain = publish::makeBsdiffDelta(asBytes(oldFile), asBytes(newFile), kLevel);
    std::printf("%-28s x86-64 %6zu bytes, bsdiff %6zu bytes\n", change.name, delta->size(), plain.size());
  }
}

TEST(X86Delta, CodeThatMovedCostsLessThanWithoutPredictions) {
  const PeFixture base = samplePeFixture(60, 4);
  PeFixture changed = base;
  kChanges[1].apply(changed);
  const std::string oldFile = buildPe(base), newFile = buildPe(changed);
  const std::optional<std::string> delta = publish::makeX86Delta(asBytes(oldFile), asBytes(newFile), kLevel);
  ASSERT_TRUE(delta);
  EXPECT_LT(delta->size(), publish::makeBsdiffDelta(asBytes(oldFile), asBytes(newFile), kLevel).size());
}

// After a function inserted near the start every later function moves, and
// with it every address in the exception directory. Matching must align each
// entry with the old entry of the same function (not of the same index), so
// that the prediction rewrites it right: only the new function's entry, and
// at most one beside it, may be missed.
TEST(X86Delta, TablesOfMovedFunctionsArePredicted) {
  const PeFixture base = samplePeFixture(300, 6);
  PeFixture changed = base;
  kChanges[1].apply(changed);
  const std::string oldFile = buildPe(base), newFile = buildPe(changed);
  const std::optional<std::string> delta = publish::makeX86Delta(asBytes(oldFile), asBytes(newFile), kLevel);
  ASSERT_TRUE(delta);
  const std::optional<PeImage> oldImage = readPeImage(asBytes(oldFile));
  const std::optional<PeImage> newImage = readPeImage(asBytes(newFile));
  ASSERT_TRUE(oldImage && newImage);
  CancelToken cancel;
  const X86DeltaHeader header = readX86DeltaHeader(asBytes(*delta), newFile.size());
  const std::vector<CopiedStretch> stretches =
      readCopiedStretches(header.bsdiff, header.records, oldFile.size(), newFile.size(), cancel);
  const ReferencePredictor predictor(*oldImage, asBytes(oldFile), header.newLayout, stretches, header.rules);
  const std::uint64_t tableStart = newImage->exceptionOffset;
  const std::uint64_t tableEnd = tableStart + 12ull * newImage->exceptionCount;
  std::uint64_t predicted = 0, missed = 0;
  for (const CopiedStretch& stretch : stretches) {
    std::vector<unsigned char> bytes(oldFile.begin() + stretch.oldStart,
                                     oldFile.begin() + stretch.oldStart + stretch.length);
    predictor.predict(stretch, 0, bytes);
    for (std::uint32_t i = 0; i < stretch.length; ++i) {
      const std::uint64_t at = stretch.newStart + i;
      if (at < tableStart || at >= tableEnd) continue;
      ++predicted;
      missed += bytes[i] != static_cast<unsigned char>(newFile[at]);
    }
  }
  EXPECT_GE(predicted, tableEnd - tableStart - 2 * 12);
  EXPECT_LE(missed, 2u * 12) << "bytes of the exception directory predicted wrongly";
}

// The bytes of `file`'s address fields that only the rules of version 2
// find: those its data holds (unwind data, import and export tables).
std::vector<bool> dataAddressBytes(const std::string& file) {
  const std::optional<PeImage> image = readPeImage(asBytes(file));
  std::vector<bool> bytes(file.size());
  if (!image) return bytes;
  const std::vector<Reference> before = findReferences(*image, asBytes(file), kX86CodeAndTableRulesVersion);
  for (Reference reference : findReferences(*image, asBytes(file), kX86DataAddressRulesVersion)) {
    const bool old = std::binary_search(before.begin(), before.end(), reference,
                                        [](Reference a, Reference b) { return a.offset() < b.offset(); });
    for (std::uint32_t i = 0; !old && i < reference.width(); ++i) bytes[reference.offset() + i] = true;
  }
  return bytes;
}

// After code or data moved, the address fields in the new file's data hold
// moved addresses: the rules of version 2 predict them where version 1
// leaves the old values, missing at most the fields next to what changed.
TEST(X86Delta, AddressesInTheDataOfMovedCodeArePredicted) {
  const PeFixture base = samplePeFixture(300, 6);
  const std::string oldFile = buildPe(base);
  const std::optional<PeImage> oldImage = readPeImage(asBytes(oldFile));
  ASSERT_TRUE(oldImage);
  for (const Change& change : {kChanges[1], kChanges[2]}) {
    PeFixture changed = base;
    change.apply(changed);
    const std::string newFile = buildPe(changed);
    const std::optional<std::string> delta = publish::makeX86Delta(asBytes(oldFile), asBytes(newFile), kLevel);
    ASSERT_TRUE(delta) << change.name;
    const X86DeltaHeader header = readX86DeltaHeader(asBytes(*delta), newFile.size());
    CancelToken cancel;
    const std::vector<CopiedStretch> stretches =
        readCopiedStretches(header.bsdiff, header.records, oldFile.size(), newFile.size(), cancel);
    const std::vector<bool> fields = dataAddressBytes(newFile);
    const auto fieldBytes = static_cast<std::uint64_t>(std::count(fields.begin(), fields.end(), true));
    ASSERT_GT(fieldBytes, 4u * 9 * base.catchingFunctions.size()) << change.name;
    std::uint64_t missed[2] = {}, predicted = 0;
    for (std::uint32_t rules : {kX86CodeAndTableRulesVersion, kX86DataAddressRulesVersion}) {
      const ReferencePredictor predictor(*oldImage, asBytes(oldFile), header.newLayout, stretches, rules);
      for (const CopiedStretch& stretch : stretches) {
        std::vector<unsigned char> bytes(oldFile.begin() + stretch.oldStart,
                                         oldFile.begin() + stretch.oldStart + stretch.length);
        predictor.predict(stretch, 0, bytes);
        for (std::uint32_t i = 0; i < stretch.length; ++i) {
          if (!fields[stretch.newStart + i]) continue;
          predicted += rules == kX86DataAddressRulesVersion;
          missed[rules - 1] += bytes[i] != static_cast<unsigned char>(newFile[stretch.newStart + i]);
        }
      }
    }
    EXPECT_GE(predicted, fieldBytes * 3 / 4) << change.name;
    EXPECT_LE(missed[1], 4u * 4) << change.name << ": bytes of data address fields predicted wrongly";
    // A moved address differs from the old one in its low byte or two.
    EXPECT_GE(missed[0], fieldBytes / 8) << change.name << ": version 1 should miss them";
  }
}

// A delta's version names the rules its predictions were made with and how
// its extra bytes hold code: the same inner delta read as version 2 (rules
// 1, extra bytes as they are) rebuilds the new file but for the address
// fields in its data, which only version 3's rules predict, and the extra
// bytes in its code, which version 3 stores with operands as their targets.
TEST(X86Delta, EachVersionPredictsByItsOwnRules) {
  const auto [oldFile, newFile, delta] = insertedFunction(60, 4);
  ASSERT_EQ(readU32(asBytes(delta), kX86DeltaMagic.size()), kX86DeltaDataAddressVersion);
  EXPECT_EQ(applyX86(delta, oldFile, newFile.size()), newFile);
  std::string older = delta;
  for (int i = 0; i < 4; ++i) older[kX86DeltaMagic.size() + i] = static_cast<char>(kX86DeltaCompactRecordsVersion >> (8 * i));
  const std::string rebuilt = applyX86(older, oldFile, newFile.size());
  const std::vector<bool> fields = dataAddressBytes(newFile);
  // The bytes not taken from the old file, in the new file's code.
  const X86DeltaHeader header = readX86DeltaHeader(asBytes(delta), newFile.size());
  CancelToken cancel;
  std::vector<bool> extraCode(newFile.size(), true);
  for (const CopiedStretch& stretch : readCopiedStretches(header.bsdiff, header.records, oldFile.size(), newFile.size(), cancel)) {
    std::fill_n(extraCode.begin() + stretch.newStart, stretch.length, false);
  }
  const std::optional<PeImage> newImage = readPeImage(asBytes(newFile));
  for (std::size_t i = 0; i < newFile.size(); ++i) {
    const std::optional<std::uint32_t> rva = newImage->rvaOf(static_cast<std::uint32_t>(i));
    extraCode[i] = extraCode[i] && rva && newImage->sectionAt(*rva)->executable;
  }
  std::size_t inFields = 0;
  for (std::size_t i = 0; i < newFile.size(); ++i) {
    if (rebuilt[i] == newFile[i]) continue;
    inFields += fields[i];
    EXPECT_TRUE(fields[i] || extraCode[i]) << "byte " << i << " differs outside the data's address fields and extra code";
  }
  EXPECT_GT(inFields, 0u);
}

TEST(X86Delta, FilesThatAreNotProgramsGetNone) {
  const std::string program = buildPe(samplePeFixture(5, 2));
  const std::string text(program.size(), 'x');
  EXPECT_FALSE(publish::makeX86Delta(asBytes(text), asBytes(program), kLevel));
  EXPECT_FALSE(publish::makeX86Delta(asBytes(program), asBytes(text), kLevel));
}

TEST(X86Delta, TwoRunsWriteTheSameBytes) {
  const PeFixture base = samplePeFixture(30, 8);
  PeFixture changed = base;
  kChanges[2].apply(changed);
  const std::string oldFile = buildPe(base), newFile = buildPe(changed);
  EXPECT_EQ(publish::makeX86Delta(asBytes(oldFile), asBytes(newFile), kLevel),
            publish::makeX86Delta(asBytes(oldFile), asBytes(newFile), kLevel));
}

void setU32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST(X86Delta, DamagedDeltasAndWrongReferencesAreRefusedInWords) {
  const auto [oldFile, newFile, delta] = insertedFunction(20, 6);
  constexpr std::size_t kSectionCount = kX86DeltaMagic.size() + 16;
  constexpr std::size_t kFirstSection = kX86DeltaFixedSize;
  struct Row {
    const char* name;
    std::function<void(std::string& delta, std::string& reference)> apply;
    const char* message;
  };
  const Row rows[] = {
      {"cut inside the header", [](std::string& d, std::string&) { d.resize(10); }, "shorter than its header"},
      {"another magic", [](std::string& d, std::string&) { d[3] = 'Y'; }, "does not start with ULVX6401"},
      {"other rules", [](std::string& d, std::string&) { d[8] = 9; }, "of version 9"},
      {"too many sections", [](std::string& d, std::string&) { setU32(d, kSectionCount, 100000); },
       "section table is cut short"},
      {"sections overlap",
       [](std::string& d, std::string&) { setU32(d, kFirstSection + kX86DeltaSectionSize, 0x1000); },
       "sections do not fit"},
      {"section past the new file",
       [](std::string& d, std::string&) { setU32(d, kFirstSection + 12, 0x7fffffff); }, "sections do not fit"},
      {"inner delta cut", [](std::string& d, std::string&) { d.resize(d.size() - 3); }, "delta is damaged"},
      {"reference not a program", [](std::string&, std::string& r) { r[0] = 'X'; }, "not an x86-64 program"},
  };
  for (const Row& row : rows) {
    std::string damaged = delta, reference = oldFile;
    row.apply(damaged, reference);
    const std::string failure = failureOf([&] { applyX86(damaged, reference, newFile.size()); });
    EXPECT_NE(failure.find(row.message), std::string::npos) << row.name << ": " << failure;
  }
  // A reference that is a program, but another one, decodes to other bytes.
  const std::string other = buildPe(samplePeFixture(20, 7));
  std::string result;
  const std::string failure = failureOf([&] { result = applyX86(delta, other, newFile.size()); });
  EXPECT_TRUE(failure != "(no failure)" || result != newFile);
}

// The corrections and the search run on threads of their own: a cancelled
// apply, refused at its first record, leaves none of them behind or working
// on the caller's buffers.
TEST(X86Delta, CancelledApplyingLeavesNoThreadAtWork) {
  const auto [oldFile, newFile, delta] = insertedFunction(400, 6);
  for (int run = 0; run < 20; ++run) {
    std::string out(newFile.size(), '\0');
    CancelToken cancel;
    cancel.cancel();
    EXPECT_THROW(applyX86Into(asBytes(delta), asBytes(oldFile),
                              {reinterpret_cast<unsigned char*>(out.data()), out.size()}, cancel),
                 Cancelled);
  }
  EXPECT_EQ(applyX86(delta, oldFile, newFile.size()), newFile);
}

// The delta of version `version` whose inner records are `records` with
// zero differences and extra bytes taken from `reference`, for a new file
// laid out as `layout`.
std::string deltaOfRecords(const PeImage& layout, const std::string& reference,
                           const std::vector<testing::BsdiffRecord>& records, std::uint64_t newSize,
                           std::uint32_t version) {
  const BsdiffRecordForm form = x86DeltaFormat(version)->records;
  publish::BsdiffRecords streams;
  for (const testing::BsdiffRecord& record : records) {
    appendU64(streams.control, record.addLength);
    appendU64(streams.control, record.copyLength);
    appendU64(streams.control, static_cast<std::uint64_t>(record.seek));
    // Records outside the files only need to be read, not applied.
    streams.difference.append(std::min<std::uint64_t>(record.addLength, 1u << 20), '\0');
    // Extra bytes repeat the reference, as new code repeats bits of the old.
    for (std::uint64_t i = 0; i < record.copyLength; ++i) {
      streams.extra.push_back(reference[(0x400 + streams.extra.size()) % reference.size()]);
    }
  }
  return writeX86DeltaHeader(layout, version) +
         publish::packBsdiffDelta(streams, newSize, kLevel, form, asBytes(reference));
}

// Deltas of the first version (fixed records) still apply, and rebuild what
// the same records rebuild in the compact form of version 2 (both predict by
// the rules of version 1), with seeks either way and
// extra bytes that the compact form takes from the reference.
TEST(X86Delta, BothRecordFormsRebuildTheSameBytes) {
  const std::string oldFile = buildPe(samplePeFixture(40, 11));
  const std::optional<PeImage> image = readPeImage(asBytes(oldFile));
  ASSERT_TRUE(image);
  const std::int64_t n = static_cast<std::int64_t>(oldFile.size());
  ASSERT_GT(n, 0x2000);
  struct Row {
    const char* name;
    std::vector<testing::BsdiffRecord> records;
  };
  const Row rows[] = {
      {"one record over the file", {{std::uint64_t(n), 0, 0}}},
      {"extra bytes, then a stretch from further back", {{0x300, 0x40, 0x40 - 0x200}, {std::uint64_t(n - 0x340), 0, 0}}},
      {"extra first, a seek ahead and one back",
       {{0, 0x10, 0x80}, {0x1000, 0, -0x90}, {std::uint64_t(n - 0x1010), 0, 0}}},
      {"many extra bytes", {{0x200, 0x1000, 0x1000}, {std::uint64_t(n - 0x1200), 0, 0}}},
  };
  for (const Row& row : rows) {
    const std::string fixed = applyX86(deltaOfRecords(*image, oldFile, row.records, oldFile.size(), kX86DeltaFixedRecordsVersion),
                                       oldFile, oldFile.size());
    const std::string compact = applyX86(
        deltaOfRecords(*image, oldFile, row.records, oldFile.size(), kX86DeltaCompactRecordsVersion), oldFile, oldFile.size());
    EXPECT_EQ(fixed, compact) << row.name;
  }
  // The compact form's extra bytes refer to the reference instead of being stored.
  EXPECT_LT(deltaOfRecords(*image, oldFile, rows[3].records, oldFile.size(), kX86DeltaCompactRecordsVersion).size() + 1000,
            deltaOfRecords(*image, oldFile, rows[3].records, oldFile.size(), kX86DeltaFixedRecordsVersion).size());
  // Where nothing moved, the prediction is the old file itself, by every version's rules.
  for (std::uint32_t version : {kX86DeltaFixedRecordsVersion, kX86DeltaCompactRecordsVersion, kX86DeltaDataAddressVersion}) {
    EXPECT_EQ(applyX86(deltaOfRecords(*image, oldFile, rows[0].records, oldFile.size(), version), oldFile, oldFile.size()),
              oldFile)
        << "version " << version;
  }
}

// Compact records are checked as fixed ones are, and the inner delta must be
// of the form the header names.
TEST(X86Delta, CompactRecordsOutsideTheFilesAreRefusedInWords) {
  const std::string oldFile = buildPe(samplePeFixture(20, 3));
  const std::optional<PeImage> image = readPeImage(asBytes(oldFile));
  ASSERT_TRUE(image);
  const std::uint64_t n = oldFile.size();
  struct Row {
    const char* name;
    std::vector<testing::BsdiffRecord> records;
    const char* message;
  };
  const Row rows[] = {
      {"adds past the end", {{n + 1, 0, 0}}, "adds past the end of the file"},
      {"seeks before the start", {{16, 0, -17}, {n - 16, 0, 0}}, "seeks before the start of the reference"},
      {"seeks past the end", {{16, 0, std::int64_t(n)}, {n - 16, 0, 0}}, "seeks past the end of the reference"},
      {"a varint of 2^63", {{std::uint64_t{1} << 63, 0, 0}}, "varint of 2^63 or more"},
      {"too few bytes", {{n - 1, 0, 0}}, "fewer bytes than the file has"},
  };
  for (const Row& row : rows) {
    const std::string delta = deltaOfRecords(*image, oldFile, row.records, n, kX86DeltaVersion);
    const std::string failure = failureOf([&] { applyX86(delta, oldFile, n); });
    EXPECT_NE(failure.find(row.message), std::string::npos) << row.name << ": " << failure;
  }
  std::string otherForm = deltaOfRecords(*image, oldFile, {{n, 0, 0}}, n, kX86DeltaVersion);
  otherForm.replace(otherForm.find(kBsdiffCompactMagic), kBsdiffMagic.size(), kBsdiffMagic);
  EXPECT_NE(failureOf([&] { applyX86(otherForm, oldFile, n); }).find("does not start with ULVBSD03"),
            std::string::npos);
}

// Each old byte moves with the longest record holding it, the earliest of
// equally long ones; a byte no record holds has no new address.
TEST(X86Delta, AddressesMoveWithTheLongestRecordHoldingThem) {
  const std::string file = buildPe(samplePeFixture(60, 2));
  const std::optional<PeImage> image = readPeImage(asBytes(file));
  ASSERT_TRUE(image);
  const PeSection& code = image->sections.at(0);
  ASSERT_GE(code.rawSize, 4096u);
  const std::uint32_t o = code.rawOffset;
  const std::vector<CopiedStretch> records = {
      {o, o + 8, 1000}, {o + 200, o + 1500, 300}, {o + 900, o + 2500, 1000}, {o + 3000, o + 3100, 50}};
  const ReferencePredictor predictor(*image, asBytes(file), *image, records, kX86DataAddressRulesVersion);
  struct Row {
    std::uint32_t old;
    std::optional<std::uint32_t> now;  // file offsets
  };
  const Row rows[] = {
      {o + 100, o + 108},          // the first record alone
      {o + 300, o + 308},          // inside a shorter one too
      {o + 950, o + 958},          // inside one as long, made later
      {o + 1500, o + 2500 + 600},  // the later one where the first has ended
      {o + 2500, std::nullopt},    // no record
      {o + 3010, o + 3110},        // a short record alone
  };
  for (const Row& row : rows) {
    const std::optional<std::uint32_t> moved = predictor.mapAddress(*image->rvaOf(row.old));
    const std::optional<std::uint32_t> expected =
        row.now ? std::optional<std::uint32_t>(*image->rvaOf(*row.now)) : std::nullopt;
    EXPECT_EQ(moved, expected) << "old offset " << row.old - o;
  }
}

// The map is searched through an index of 4 KiB blocks: records of every
// length across block edges must map each address as a plain search of the
// longest record holding it (the earliest of equals) does.
TEST(X86Delta, AddressMapAgreesWithAPlainSearchAcrossBlocks) {
  const std::string file = buildPe(samplePeFixture(400, 4));
  const std::optional<PeImage> image = readPeImage(asBytes(file));
  ASSERT_TRUE(image);
  const PeSection& code = image->sections.at(0);
  ASSERT_GE(code.rawSize, 3 * 4096u);
  std::mt19937 random(7);
  std::vector<CopiedStretch> records;
  for (int i = 0; i < 60; ++i) {
    const std::uint32_t length = 1 + random() % (i % 3 == 0 ? 9000 : 300);
    const std::uint32_t oldStart = code.rawOffset + random() % (code.rawSize - length);
    const std::uint32_t newStart = code.rawOffset + random() % (code.rawSize - length);
    records.push_back({oldStart, newStart, length});
  }
  const ReferencePredictor predictor(*image, asBytes(file), *image, records, kX86DataAddressRulesVersion);
  for (std::uint32_t offset = code.rawOffset; offset < code.rawOffset + code.rawSize; offset += 3) {
    const CopiedStretch* best = nullptr;
    for (const CopiedStretch& record : records) {
      if (offset >= record.oldStart && offset - record.oldStart < record.length &&
          (best == nullptr || record.length > best->length)) {
        best = &record;
      }
    }
    const std::optional<std::uint32_t> expected =
        best ? image->rvaOf(best->newStart + (offset - best->oldStart)) : std::nullopt;
    ASSERT_EQ(predictor.mapAddress(*image->rvaOf(offset)), expected) << "old offset " << offset;
  }
}

// What mapAddress promises, searched plainly: an address with file bytes
// moves with the longest record holding them (the earliest of equals) to
// whatever address the new layout gives the new offset; an address of a
// section's zero-filled tail moves with the section of the same index.
std::optional<std::uint32_t> plainlyMapped(const PeImage& old, const PeImage& fresh,
                                           const std::vector<CopiedStretch>& records, std::uint32_t rva) {
  if (const std::optional<std::uint32_t> offset = old.offsetOf(rva)) {
    const CopiedStretch* best = nullptr;
    for (const CopiedStretch& record : records) {
      if (*offset >= record.oldStart && *offset - record.oldStart < record.length &&
          (best == nullptr || record.length > best->length)) {
        best = &record;
      }
    }
    if (best == nullptr) return std::nullopt;
    return fresh.rvaOf(best->newStart + (*offset - best->oldStart));
  }
  const PeSection* section = old.sectionAt(rva);
  if (section == nullptr) return std::nullopt;
  const std::size_t index = static_cast<std::size_t>(section - old.sections.data());
  if (index >= fresh.sections.size() || rva - section->virtualAddress >= fresh.sections[index].virtualSize) {
    return std::nullopt;
  }
  return fresh.sections[index].virtualAddress + (rva - section->virtualAddress);
}

// Every address of an image, headers, gaps and zero-filled tails included,
// maps as the plain search does, when the new layout differs (sections
// moved, resized, one more) and records reach across sections, into the
// headers and into the file alignment gaps of both files.
TEST(X86Delta, AddressMapAgreesWithAPlainSearchInEverySection) {
  PeFixture base = samplePeFixture(120, 5);
  base.extraSections = 2;
  PeFixture changed = base;
  kChanges[1].apply(changed);
  kChanges[2].apply(changed);
  changed.extraSections = 3;
  const std::string oldFile = buildPe(base), newFile = buildPe(changed);
  std::optional<PeImage> old = readPeImage(asBytes(oldFile));
  std::optional<PeImage> fresh = readPeImage(asBytes(newFile));
  ASSERT_TRUE(old && fresh);
  ASSERT_EQ(old->sections.size(), 6u);
  // Zero-filled tails: one up to the next section, one the new layout cuts short.
  for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    old->sections[i].virtualSize = old->sections[i + 1].virtualAddress - old->sections[i].virtualAddress;
  }
  fresh->sections[2].virtualSize = old->sections[2].rawSize + 100;
  ASSERT_TRUE(sectionsAreSound(*old, oldFile.size()) && sectionsAreSound(*fresh, newFile.size()));
  std::mt19937 random(11);
  std::vector<CopiedStretch> records;
  for (int i = 0; i < 90; ++i) {
    const std::uint32_t length = 1 + random() % (i % 4 == 0 ? 6000 : 400);
    records.push_back({static_cast<std::uint32_t>(random() % (oldFile.size() - length)),
                       static_cast<std::uint32_t>(random() % (newFile.size() - length)), length});
  }
  const ReferencePredictor predictor(*old, asBytes(oldFile), *fresh, records, kX86DataAddressRulesVersion);
  std::uint32_t mapped = 0;
  for (std::uint32_t rva = 0; rva < old->sizeOfImage + 0x2000; ++rva) {
    const std::optional<std::uint32_t> moved = predictor.mapAddress(rva);
    ASSERT_EQ(moved, plainlyMapped(*old, *fresh, records, rva)) << "old address " << rva;
    mapped += moved.has_value();
  }
  EXPECT_GT(mapped, old->sizeOfImage / 4);
  const PeSection& cut = old->sections[2];
  EXPECT_TRUE(predictor.mapAddress(cut.virtualAddress + cut.rawSize + 99));
  EXPECT_FALSE(predictor.mapAddress(cut.virtualAddress + cut.rawSize + 100));
}

// The bootstrapper's file form: the delta and the installed program are
// checked against the document's digests before either is parsed, and
// nothing is left at the target when a check fails.
TEST(X86Delta, FileFormChecksBothInputsBeforeReadingThem) {
  const auto [oldFile, newFile, delta] = insertedFunction(25, 9);
  const FileDelta described{DeltaMethod::X86_64, sha256Hex(oldFile), oldFile.size(), {sha256Hex(delta), delta.size()}};
  testing::TempDir dir;
  const auto deltaPath = dir.path() / "delta", referencePath = dir.path() / "reference",
             target = dir.path() / "target";
  struct Row {
    const char* name;
    std::function<void(std::string& delta, std::string& reference)> alter;
    const char* message;  // empty: the program is rebuilt
  };
  const Row rows[] = {
      {"as published", [](std::string&, std::string&) {}, ""},
      // Damage that would also make it no program: the digest speaks first.
      {"reference altered", [](std::string&, std::string& r) { r[0] = 'X'; },
       "the reference does not match its SHA-256"},
      {"delta altered", [](std::string& d, std::string&) { d[0] = 'X'; }, "the delta does not match its SHA-256"},
  };
  CancelToken cancel;
  for (const Row& row : rows) {
    std::string deltaBytes = delta, reference = oldFile;
    row.alter(deltaBytes, reference);
    testing::writeText(deltaPath, deltaBytes);
    testing::writeText(referencePath, reference);
    const std::string failure = failureOf(
        [&] { applyDeltaFile(deltaPath, described, false, referencePath, target, newFile.size(), sha256Hex(newFile), cancel); });
    if (row.message[0] == '\0') {
      EXPECT_EQ(failure, "(no failure)") << row.name;
      EXPECT_EQ(testing::readText(target), newFile) << row.name;
    } else {
      EXPECT_NE(failure.find(row.message), std::string::npos) << row.name << ": " << failure;
      EXPECT_FALSE(std::filesystem::exists(target)) << row.name;
    }
  }
}

}  // namespace
}  // namespace ulvenor::boot
