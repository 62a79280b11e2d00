// Small PE32+ x86-64 programs for the tests of the reference-aware delta,
// written from a description so that a test can change one thing (insert a
// function, grow a section, add a relocation or a section) and know exactly
// which references exist.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ulvenor::boot::testing {

// One instruction of a fixture function.
struct FixtureOp {
  enum Kind { kFiller, kCall, kLoadData, kLoadPointer } kind = kFiller;
  std::uint32_t index = 0;  // filler pattern, called function, data item or pointer slot
};

struct PeFixture {
  std::vector<std::vector<FixtureOp>> functions;
  std::vector<std::uint32_t> dataItems;       // sizes of read-only data items, after the pointer table
  std::vector<std::uint32_t> pointerTargets;  // functions whose addresses the pointer table holds (relocated)
  // Functions with a C++ exception handler (the first function): each has
  // an UNWIND_INFO of its own naming it and a FuncInfo, whose unwind map
  // has one action (the next function) and whose table from instructions
  // to states has four addresses inside the function. The others share one plain UNWIND_INFO.
  std::vector<std::uint32_t> catchingFunctions;
  std::vector<std::uint32_t> exportedFunctions;  // listed by the export table, named "f<index>"
  std::vector<std::string> importedNames;        // imported by name from one library
  std::uint32_t extraSections = 0;            // empty-ish data sections placed before the read-only data
  std::uint64_t imageBase = 0x140000000;
  std::uint32_t seed = 1;
};

// A description with `functionCount` functions of a few dozen instructions
// each, calling each other, loading data items and pointer slots.
PeFixture samplePeFixture(std::uint32_t functionCount, std::uint32_t seed);

// The program the description stands for. Its filler instructions hold none
// of the opcodes the reference rules look for, so the references of the file
// are exactly: one per call and load, one per pointer slot, three per
// function in the exception directory; and from rules version 2 on, nine
// per catching function (handler, FuncInfo, the FuncInfo's two maps, one
// action, four instruction addresses), with exports four for the export
// directory and two per export (function and name), and with imports three
// for the import descriptor (lookup table, name, address table) and two
// per import (its lookup and address table entries).
std::string buildPe(const PeFixture& fixture);

// How many references buildPe's file holds by the reference rules of
// version `rules` (codec/x86_references.h).
std::size_t expectedReferenceCount(const PeFixture& fixture, std::uint32_t rules);

}  // namespace ulvenor::boot::testing
