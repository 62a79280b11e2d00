#include "codec/unwind_addresses.h"

#include <algorithm>

namespace ulvenor::boot {
namespace {

constexpr std::uint32_t kExceptionEntrySize = 12;
constexpr unsigned kHandlerFlags = 0x3;  // UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER
constexpr unsigned kChainFlag = 0x4;     // UNW_FLAG_CHAININFO
constexpr std::uint32_t kFuncInfoMagicMask = 0x1fffffff;  // the top bits are flags
constexpr std::uint32_t kFuncInfoMagicFirst = 0x19930520;
constexpr std::uint32_t kFuncInfoMagicLast = 0x19930522;
constexpr std::uint32_t kUnwindMapEntrySize = 8;  // the state it leads to, the action's address
constexpr std::uint32_t kTryBlockSize = 20;       // states, catch count, the catches' address
constexpr std::uint32_t kHandlerTypeSize = 20;    // adjectives, type, catch object, catch block, frame
constexpr std::uint32_t kIpStateEntrySize = 8;    // an instruction's address, its state
constexpr std::uint32_t kScopeEntrySize = 16;     // begin, end, filter, target

// The size of a FuncInfo of `magic`: later versions add fields.
constexpr std::uint32_t funcInfoSize(std::uint32_t magic) {
  return magic == kFuncInfoMagicFirst ? 32 : magic == kFuncInfoMagicFirst + 1 ? 36 : 40;
}

class UnwindWalker {
 public:
  explicit UnwindWalker(AddressFields& fields) : fields_(fields), file_(fields.file()) {}

  // Every entry's UNWIND_INFO, however many share one (each field is taken
  // once however often), then each FuncInfo once.
  void run() {
    const PeImage& image = fields_.image();
    for (std::uint32_t i = 0; i < image.exceptionCount; ++i) {
      const std::uint32_t at = image.exceptionOffset + kExceptionEntrySize * i;
      unwindInfo(readU32(file_, at + 8), readU32(file_, at), readU32(file_, at + 4));
    }
    std::sort(funcInfos_.begin(), funcInfos_.end());
    funcInfos_.erase(std::unique(funcInfos_.begin(), funcInfos_.end()), funcInfos_.end());
    for (std::uint32_t funcInfo : funcInfos_) readFuncInfo(funcInfo);
  }

 private:
  // UNWIND_INFO: version and flags, prolog size, code count, frame register;
  // the codes (an even count of 2 bytes each), then a chained entry or a
  // handler's address and its data. The function it unwinds is [begin, end).
  void unwindInfo(std::uint32_t rva, std::uint32_t begin, std::uint32_t end) {
    const std::optional<std::uint32_t> offset = fields_.entries(rva, 1, 4);
    if (!offset) return;
    const unsigned version = file_[*offset] & 0x7, flags = file_[*offset] >> 3;
    if (version != 1 && version != 2) return;
    const std::uint64_t after = std::uint64_t{rva} + 4 + 2 * ((file_[*offset + 2] + 1u) & ~1u);
    if ((flags & kChainFlag) != 0) {
      // The entry this one continues is in the directory too, and its own
      // UNWIND_INFO is read from there.
      for (std::uint32_t field = 0; field < 3; ++field) fields_.take(after + 4 * field);
    } else if ((flags & kHandlerFlags) != 0) {
      fields_.take(after);
      handlerData(after + 4, begin, end);
    }
  }

  void handlerData(std::uint64_t rva, std::uint32_t begin, std::uint32_t end) {
    const std::optional<std::uint32_t> first = fields_.u32At(rva);
    if (!first) return;
    if (isFuncInfo(*first)) {
      fields_.take(rva);
      funcInfos_.push_back(*first);
    } else {
      scopeTable(rva, *first, begin, end);
    }
  }

  bool isFuncInfo(std::uint32_t rva) {
    const std::optional<std::uint32_t> magic = fields_.u32At(rva);
    if (!magic) return false;
    const std::uint32_t plain = *magic & kFuncInfoMagicMask;
    return plain >= kFuncInfoMagicFirst && plain <= kFuncInfoMagicLast &&
           fields_.entries(rva, 1, funcInfoSize(plain)).has_value();
  }

  // `count` scopes after the count at `rva`: taken only when every one lies
  // inside the function, which other data seldom does.
  void scopeTable(std::uint64_t rva, std::uint32_t count, std::uint32_t begin, std::uint32_t end) {
    const std::optional<std::uint32_t> table = fields_.entries(rva + 4, count, kScopeEntrySize);
    if (count == 0 || !table) return;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t from = readU32(file_, *table + kScopeEntrySize * i);
      const std::uint32_t to = readU32(file_, *table + kScopeEntrySize * i + 4);
      if (from < begin || from >= to || to > end) return;
    }
    for (std::uint32_t field = 0; field < kScopeEntrySize; field += 4) {
      fields_.takeEach(rva + 4, count, kScopeEntrySize, field);
    }
  }

  // FuncInfo: magic, state count, unwind map, try block count and map,
  // count and table of instructions to states, the frame's unwind help,
  // then (later versions) the throw list (the types the function may throw)
  // and flags.
  void readFuncInfo(std::uint32_t rva) {
    const std::optional<std::uint32_t> magic = fields_.u32At(rva);
    if (!magic) return;
    const std::uint32_t plain = *magic & kFuncInfoMagicMask;
    const std::optional<std::uint32_t> at = fields_.entries(rva, 1, funcInfoSize(plain));
    if (!at) return;
    const auto field = [&](std::uint32_t inside) { return readU32(file_, *at + inside); };
    for (std::uint32_t inside : {8u, 16u, 24u}) fields_.take(std::uint64_t{rva} + inside);
    fields_.takeEach(field(8), field(4), kUnwindMapEntrySize, 4);
    readTryBlocks(field(16), field(12));
    fields_.takeEach(field(24), field(20), kIpStateEntrySize, 0);
    if (plain > kFuncInfoMagicFirst && field(32) != 0) {
      fields_.take(std::uint64_t{rva} + 32);
      readThrowList(field(32));
    }
  }

  void readTryBlocks(std::uint32_t rva, std::uint32_t count) {
    const std::optional<std::uint32_t> blocks = fields_.entries(rva, count, kTryBlockSize);
    if (!blocks) return;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t block = *blocks + kTryBlockSize * i;
      fields_.take(std::uint64_t{rva} + kTryBlockSize * i + 16);
      readHandlerTypes(readU32(file_, block + 16), readU32(file_, block + 12));
    }
  }

  // A count and the address of as many HandlerTypes.
  void readThrowList(std::uint32_t rva) {
    const std::optional<std::uint32_t> at = fields_.entries(rva, 1, 8);
    if (!at) return;
    fields_.take(std::uint64_t{rva} + 4);
    readHandlerTypes(readU32(file_, *at + 4), readU32(file_, *at));
  }

  void readHandlerTypes(std::uint32_t rva, std::uint32_t count) {
    fields_.takeEach(rva, count, kHandlerTypeSize, 4);
    fields_.takeEach(rva, count, kHandlerTypeSize, 12);
  }

  AddressFields& fields_;
  std::span<const unsigned char> file_;
  std::vector<std::uint32_t> funcInfos_;
};

}  // namespace

void takeUnwindAddresses(AddressFields& fields) { UnwindWalker(fields).run(); }

}  // namespace ulvenor::boot
