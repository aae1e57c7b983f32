// Which version of a memory a device keeps: the order of blobs, and what an arriving blob makes of
// what the vault holds.
#include "sync/versions.hpp"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace tovrel;
using namespace tovrel::sync;

// The five blobs are raised in every one of their 5! = 120 orders of arrival, each time into a
// fresh store, which must end at the same version. Clock 7 beats 6 and 5 whatever device sealed
// them, and between the two blobs at clock 7 "device-b" sorts after "device-a".
TEST(VersionOrder, EveryDeviceFindsTheSameGreatestWhateverTheOrderOfArrival) {
  // Blobs of one memory as three devices sealed them; the greatest is (7, "device-b").
  const std::vector<std::pair<std::uint64_t, std::string>> blobs = {
      {5, "device-c"}, {7, "device-a"}, {7, "device-b"}, {6, "device-c"}, {1, "device-a"}};
  // Ascending to begin with, because next_permutation returns false once it wraps round to sorted
  // order: starting from any other arrangement would skip the orders that come before it.
  std::vector<std::size_t> order = {0, 1, 2, 3, 4};
  do {
    KnownVersions known;
    for (std::size_t i : order) {
      // The version only views the device text in `blobs`, which outlives every store made in the
      // loop; raise copies the text it keeps.
      const Version version{blobs[i].first, blobs[i].second};
      if (is_newer(version, known.find("tvl_m"))) known.raise("tvl_m", version, false);
    }
    ASSERT_EQ(known.find("tvl_m"), (Version{7, "device-b"}));
  } while (std::next_permutation(order.begin(), order.end()));

  // With nothing known the clock alone decides, and the device id is not looked at. Against a
  // known version the comparison is strict, so a blob delivered a second time changes nothing.
  EXPECT_FALSE(is_newer(Version{0, "device-a"}, std::nullopt)) << "no blob carries clock 0";
  EXPECT_TRUE(is_newer(Version{1, "device-a"}, std::nullopt));
  EXPECT_FALSE(is_newer(Version{7, "device-b"}, Version{7, "device-b"})) << "the same blob again";
}

// One store is filled by raise and another by load, to show which push times each of them keeps:
// raise takes a time for any version it records, load only for deletions sealed by this device.
TEST(VersionOrder, TheVersionsTheVaultHoldsComeBackWithWhenThisDeviceSentItsDeletions) {
  KnownVersions known;
  known.raise("tvl_own", Version{4, "device-a"}, false, UtcTime{} + 1000h);
  known.raise("tvl_gone", Version{5, "device-a"}, true, UtcTime{} + 2000h);
  known.raise("tvl_theirs", Version{9, "device-b"}, false);
  known.raise("tvl_theirs", Version{8, "device-c"}, true);  // older: no change
  // Only one of the three memories qualifies: "tvl_own" has a push time but is no deletion, and
  // "tvl_theirs" stayed at the live version of clock 9, raised without a time.
  EXPECT_EQ(known.sent_deletions("device-a"), (std::map<std::string, UtcTime>{{"tvl_gone", UtcTime{} + 2000h}}));
  EXPECT_FALSE(known.deleted("tvl_theirs"));

  const std::vector<KnownVersion> held = {{"tvl_gone", 5, "device-a", true},
                                          {"tvl_own", 4, "device-a", false},
                                          {"tvl_theirs", 9, "device-b", false},
                                          {"tvl_unnamed", 9, std::string(kUnknownDevice), false}};
  KnownVersions loaded;
  // A time is handed over for "tvl_own" as well, though its held version is not a deletion; load
  // has to pass over it, which the check of sent_at below confirms.
  loaded.load(held, {{"tvl_gone", UtcTime{} + 2000h}, {"tvl_own", UtcTime{} + 3000h}}, "device-a");
  EXPECT_EQ(loaded.find("tvl_own"), (Version{4, "device-a"}));
  EXPECT_EQ(loaded.find("tvl_theirs"), (Version{9, "device-b"}));
  EXPECT_TRUE(loaded.deleted("tvl_gone"));
  // The highest clock comes from versions other devices sealed: this device's own reach only 5.
  EXPECT_EQ(loaded.largest_clock(), 9u);
  EXPECT_FALSE(loaded.sent_at("tvl_own")) << "a memory held here tells when it was made; its push is this process's";
  EXPECT_EQ(loaded.sent_at("tvl_gone"), UtcTime{} + 2000h) << "a deletion has nothing else that tells";
  EXPECT_EQ(known.sent_at("tvl_own"), UtcTime{} + 1000h);
  // A version an earlier version's file recorded without its sealer is met again, and compared
  // with what is held.
  EXPECT_TRUE(is_newer(Version{9, "device-b"}, loaded.find("tvl_unnamed")));
  // Clock 8 is below the held 9, so the order is settled before the devices are compared; only at
  // equal clocks, as in the check above, does the missing sealer matter.
  EXPECT_FALSE(is_newer(Version{8, "device-b"}, loaded.find("tvl_unnamed")));
}

// Each row feeds settle one arrival, one state of the vault and, where given, the version sent
// from here. Times are seconds after t0: local changes and deletions stand at 10 and the push at
// 20, so arrivals at 9, 10, 11, 15 and 25 fall before, on or after the moment that decides the
// row.
TEST(Settle, AnArrivalMeetsWhatTheVaultHolds) {
  const UtcTime t0 = UtcTime{} + 100'000h;
  const auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  HeldHere absent;
  HeldHere unchanged{true, at(10), false, std::nullopt};
  HeldHere changed{true, at(10), true, std::nullopt};
  // A deletion waiting to be sent: nothing is stored any more, so its modification time is left at
  // the epoch and settle goes by the deletion time alone.
  HeldHere deleted_here{false, UtcTime{}, false, at(10)};
  // The clocks differ here, so only time tells whether the other device could have seen the push:
  // made at 15 it could not, made at 25 it could.
  const OwnVersion sent_at_20{false, at(20)};
  // No push time is given, so the equal clock alone must mark the two versions as concurrent, even
  // for a copy made at 25.
  const OwnVersion same_clock{true, std::nullopt};
  struct Case {
    std::string name;
    Arrival arrival;
    HeldHere here;
    std::optional<OwnVersion> own;
    Settlement expected;
  };
  const auto copy = [&](int made, bool sealed_here = false) { return Arrival{false, sealed_here, at(made)}; };
  const auto deletion = [&](int sealed, bool sealed_here = false) { return Arrival{true, sealed_here, at(sealed)}; };
  // The tie at 10 goes to the arriving copy, since a local change is kept only when it is strictly
  // later. The row with a copy sealed here shows the exception: made at 11 it is later than the
  // change at 10, yet the change stands.
  const std::vector<Case> cases = {
      {"a copy of a memory new here", copy(5), absent, std::nullopt, {Settle::Apply, Lost::None}},
      {"a copy over an unchanged memory, however old", copy(5), unchanged, std::nullopt,
       {Settle::Apply, Lost::None}},
      {"a later copy over a change not sent", copy(11), changed, std::nullopt,
       {Settle::Apply, Lost::ChangeReplaced}},
      {"an earlier copy over a change not sent", copy(9), changed, std::nullopt, {Settle::Keep, Lost::None}},
      {"a copy made at the same time as a change not sent", copy(10), changed, std::nullopt,
       {Settle::Apply, Lost::ChangeReplaced}},
      {"this device's own older copy over a change since", copy(11, true), changed, std::nullopt,
       {Settle::Keep, Lost::None}},
      {"a later copy over a deletion not sent", copy(11), deleted_here, std::nullopt,
       {Settle::Restore, Lost::DeletionUndone}},
      {"an earlier copy over a deletion not sent", copy(9), deleted_here, std::nullopt,
       {Settle::Keep, Lost::None}},
      {"a copy over the version sent from here, made before it left", copy(15), unchanged, sent_at_20,
       {Settle::Apply, Lost::SentReplaced}},
      {"a copy over the version sent from here, made after it left", copy(25), unchanged, sent_at_20,
       {Settle::Apply, Lost::None}},
      {"a copy sealed at the clock of the version sent from here", copy(25), unchanged, same_clock,
       {Settle::Apply, Lost::SentReplaced}},
      {"a copy over this device's sent deletion, made before it left", copy(15), absent, sent_at_20,
       {Settle::Apply, Lost::SentReplaced}},
      {"a deletion of a memory not held", deletion(5), absent, std::nullopt, {Settle::Apply, Lost::None}},
      {"a deletion of an unchanged memory", deletion(5), unchanged, std::nullopt, {Settle::Apply, Lost::None}},
      {"a deletion sealed after a change not sent", deletion(11), changed, std::nullopt,
       {Settle::Apply, Lost::ChangeDeleted}},
      {"a deletion sealed before a change not sent", deletion(9), changed, std::nullopt,
       {Settle::Keep, Lost::None}},
      {"a deletion of the version sent from here, sealed before it left", deletion(15), unchanged, sent_at_20,
       {Settle::Apply, Lost::SentReplaced}},
      {"a deletion of the version sent from here, sealed after it left", deletion(25), unchanged, sent_at_20,
       {Settle::Apply, Lost::None}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settlement settled = settle(c.arrival, c.here, c.own);
    EXPECT_EQ(settled.settle, c.expected.settle);
    EXPECT_EQ(settled.lost, c.expected.lost);
  }
}

}  // namespace
