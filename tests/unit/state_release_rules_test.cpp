/*
 * Pins the rules that decide whether a channel release is accepted and whether it is wanted, using
 * install states parsed from literal JSON and releases built in memory. The sequence and expiry
 * checks refuse by throwing, and the tests compare the exact message through failureOf.
 * recordExpiry changes the same state that checkExpiryKept reads, while wantsRelease answers with
 * a plain bool. Members of the wrong JSON type are fed in throughout, and the cases fix what each
 * of them counts as.
 */
#include "state/release_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "tests/unit/release_test_support.h"

namespace ulvenor::boot {
namespace {

using testing::failureOf;

ChannelRelease release(std::string version, std::uint64_t sequence = 1, std::string channel = "stable") {
  ChannelRelease result;
  result.channel = std::move(channel);
  result.version = std::move(version);
  result.sequence = sequence;
  return result;
}

InstallState state(const char* json) { return InstallState(Json::parse(json)); }

TEST(ReleaseRules, SequenceNeverGoesBack) {
  const InstallState seen12 = state(R"({"channelSequence":{"stable":12,"canary":40}})");
  EXPECT_EQ(failureOf([&] { checkSequence(seen12, release("2.0", 11)); }),
            "release channel file is older than one already seen (sequence 11 < 12)");
  // An equal sequence passes: only a strictly smaller one is refused, so reading the same channel
  // file twice is fine.
  EXPECT_NO_THROW(checkSequence(seen12, release("2.0", 12)));
  EXPECT_NO_THROW(checkSequence(seen12, release("2.0", 13)));
  EXPECT_NO_THROW(checkSequence(seen12, release("2.0", 0, "beta")));  // other channels are separate
  // The stored number is chosen by the release's own channel: 39 would pass against the 12 of
  // stable but fails against the 40 of canary.
  EXPECT_EQ(failureOf([&] { checkSequence(seen12, release("2.0", 39, "canary")); }),
            "release channel file is older than one already seen (sequence 39 < 40)");
}

TEST(ReleaseRules, UnreadableSequencesCountAsZero) {
  const char* documents[] = {
      R"({})",
      R"({"channelSequence":[12]})",
      R"({"channelSequence":{"stable":"12"}})",
      R"({"channelSequence":{"stable":-12}})",
      R"({"channelSequence":{"stable":12.5}})",
  };
  for (const char* document : documents) {
    // Sequence 0 is the lowest an unsigned value can be, so it passes only if the stored value was
    // read as 0. Had "12" or 12.5 been taken as 12, the check would throw because 0 < 12.
    EXPECT_NO_THROW(checkSequence(state(document), release("2.0", 0))) << document;
  }
}

ChannelRelease expiring(std::optional<std::uint64_t> expires, std::string channel = "stable") {
  ChannelRelease result = release("2.0", 1, std::move(channel));
  result.expires = expires;
  return result;
}

TEST(ReleaseRules, AFileWithoutExpiryIsRefusedOnceOneWithItWasAccepted) {
  const std::string refused = "release channel file for stable has no expiry";
  const std::string accepted = "(no failure)";
  struct Case {
    const char* state;
    std::optional<std::uint64_t> expires;
    // Demands an expiry even when the state has no record for the channel.
    bool alwaysRequired;
    std::string failure;
  };
  // Only the presence of an expiry varies, not its value. A missing one is refused when
  // alwaysRequired is set or when the state holds a JSON true for this channel; the string "true"
  // and the number 1 do not count.
  const Case cases[] = {
      // No record (an install.json from before the record existed, or a channel never seen with one).
      {R"({})", std::nullopt, false, accepted},
      {R"({})", 4102444800, false, accepted},
      {R"({})", std::nullopt, true, refused},
      {R"({})", 4102444800, true, accepted},
      // Recorded for this channel.
      {R"({"channelExpiry":{"stable":true}})", std::nullopt, false, refused},
      {R"({"channelExpiry":{"stable":true}})", 4102444800, false, accepted},
      {R"({"channelExpiry":{"stable":true}})", std::nullopt, true, refused},
      {R"({"channelExpiry":{"stable":true}})", 4102444800, true, accepted},
      // Recorded for another channel only, or unreadable: as if absent.
      {R"({"channelExpiry":{"canary":true}})", std::nullopt, false, accepted},
      {R"({"channelExpiry":{"stable":"true"}})", std::nullopt, false, accepted},
      {R"({"channelExpiry":{"stable":1}})", std::nullopt, false, accepted},
      {R"({"channelExpiry":["stable"]})", std::nullopt, false, accepted},
      {R"({"channelExpiry":true})", std::nullopt, false, accepted},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace is what names the failing row.
    SCOPED_TRACE(std::string(c.state) + (c.expires ? " expires" : " no expiry") +
                 (c.alwaysRequired ? " required" : ""));
    EXPECT_EQ(failureOf([&] { checkExpiryKept(state(c.state), expiring(c.expires), c.alwaysRequired); }),
              c.failure);
  }
}

TEST(ReleaseRules, TheExpiryIsRecordedPerChannelAndNeverForgotten) {
  InstallState recorded = state(R"({"channelExpiry":{"canary":true},"other":[1]})");
  // A release without an expiry records nothing, so stable stays unset although canary is already
  // true.
  recordExpiry(recorded, expiring(std::nullopt));
  EXPECT_FALSE(recorded.channelExpiry("stable"));
  recordExpiry(recorded, expiring(4102444800));
  EXPECT_TRUE(recorded.channelExpiry("stable"));
  // A later release without an expiry must not clear the flag, or checkExpiryKept would accept
  // such files again.
  recordExpiry(recorded, expiring(std::nullopt));
  EXPECT_TRUE(recorded.channelExpiry("stable"));
  // Comparing the whole document shows that the canary record and the unrelated member survive.
  EXPECT_EQ(recorded.document(), Json::parse(R"({"channelExpiry":{"canary":true,"stable":true},"other":[1]})"));

  InstallState unreadable = state(R"({"channelExpiry":"stable"})");
  // A channelExpiry that is not an object is replaced by a new one holding just this channel.
  recordExpiry(unreadable, expiring(4102444800, "beta"));
  EXPECT_EQ(unreadable.document(), Json::parse(R"({"channelExpiry":{"beta":true}})"));
}

struct WantsCase {
  const char* state;
  const char* version;
  bool wanted;
};

TEST(ReleaseRules, WantsRelease) {
  // Version parts compare as numbers, so 1.10 is newer than 1.9. Going back from 2.0 to 1.9 is
  // wanted only with channelChanged set to a JSON true, and the version already installed is not
  // wanted even then. A pending or skipped version is declined, also when no current version is
  // known; a skippedVersions that is not an array is ignored.
  const WantsCase cases[] = {
      {R"({"current":"2.0"})", "2.0", false},
      {R"({"current":"2.0"})", "2.1", true},
      {R"({"current":"1.9"})", "1.10", true},
      {R"({"current":"2.0"})", "1.9", false},
      {R"({"current":"2.0","channelChanged":true})", "1.9", true},
      {R"({"current":"2.0","channelChanged":"true"})", "1.9", false},
      {R"({"current":"2.0","channelChanged":true})", "2.0", false},
      {R"({"current":"2.0","pending":"2.1"})", "2.1", false},
      {R"({"current":"2.0","skippedVersions":["2.1"]})", "2.1", false},
      {R"({"current":"2.0","skippedVersions":"2.1"})", "2.1", true},
      {R"({"current":"2.0+a"})", "2.0+b", false},  // build metadata alone is no update
      {R"({})", "1.0", true},
      {R"({"current":7})", "1.0", true},
      {R"({"pending":"1.0"})", "1.0", false},
      {R"({"skippedVersions":["1.0"]})", "1.0", false},
      {R"({"current":"2.0-rc.1"})", "2.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wantsRelease(state(c.state), release(c.version)), c.wanted) << c.state << " " << c.version;
  }
}

}  // namespace
}  // namespace ulvenor::boot
