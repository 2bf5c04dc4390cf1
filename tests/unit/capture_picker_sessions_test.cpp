// Picker sessions: ids kept across re-listings, expiry 300 s after the last listing, the cap of 8.
#include <gtest/gtest.h>

#include <set>

#include "desktop_capture/desktop_capture_state.hpp"

namespace {

using namespace pelora::desktop_capture;
using namespace std::chrono_literals;

// The title follows from the handle, so handle 10 is listed as "w10". A `started` of nullopt
// stands for a process whose start time could not be read.
ListedSource window(std::uintptr_t handle, std::uint32_t pid, std::optional<std::uint64_t> started) {
  ListedSource source;
  source.handle = handle;
  source.process_id = pid;
  source.process_started_at = started;
  source.source_kind = SourceKind::Window;
  source.kind = "window";
  source.title = "w" + std::to_string(handle);
  return source;
}

// Sets neither kind field nor process data, so those keep the defaults of ListedSource.
ListedSource monitor(std::uintptr_t handle, bool primary) {
  ListedSource source;
  source.handle = handle;
  source.title = "Экран";
  source.primary = primary;
  return source;
}

// gtest builds a new fixture for each test, so state and the id counter start afresh. Time moves
// only through the `at` values given to list() and the prune calls.
struct PickerSessions : ::testing::Test {
  CaptureStateFields state;
  host::SteadyTime start{};
  int issued = 0;
  // The counter never repeats, so an id seen twice was kept by the store and not issued again.
  MakeId make_id = [this] { return "id-" + std::to_string(++issued); };

  DesktopCaptureSourceList list(std::optional<std::string> id, const std::vector<ListedSource>& sources,
                                host::SteadyTime at) {
    // Pruning has to come first: otherwise a listing under an expired id would still find its
    // session and renew it.
    prune_expired_picker_sessions(state, at);
    return store_picker_listing(state, id, sources, at, make_id);
  }
};

TEST_F(PickerSessions, ARelistingKeepsTheIdsOfSourcesStillThere) {
  auto first = list(std::nullopt, {monitor(1, true), window(10, 100, 5), window(11, 101, std::nullopt)}, start);
  ASSERT_EQ(first.sources.size(), 3u);
  std::set<std::string> ids;
  for (auto& s : first.sources) ids.insert(s.id);
  EXPECT_EQ(ids.size(), 3u);

  // Window 11 went; window 10's process restarted under the same pid; window 12 is new.
  auto second = list(first.picker_session_id,
                     {monitor(1, false), window(10, 100, 6), window(12, 102, 1)}, start + 299s);
  EXPECT_EQ(second.picker_session_id, first.picker_session_id);
  EXPECT_EQ(second.sources[0].id, first.sources[0].id);  // a monitor need not stay primary
  // Handle and pid are unchanged, but the start time went from 5 to 6, so this counts as another
  // window.
  EXPECT_NE(second.sources[1].id, first.sources[1].id);
  EXPECT_NE(second.sources[2].id, first.sources[2].id);
  // A source missing from the latest listing can no longer be looked up, even though its session
  // lives on.
  EXPECT_FALSE(find_picker_source(state, first.picker_session_id, first.sources[2].id));
  auto found = find_picker_source(state, second.picker_session_id, second.sources[1].id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->process_started_at, 6u);

  // A start time that became readable is another identity.
  auto third = list(second.picker_session_id, {window(12, 102, std::nullopt)}, start + 300s);
  EXPECT_EQ(third.picker_session_id, second.picker_session_id);  // renewed at 299 s
  EXPECT_NE(third.sources[0].id, second.sources[2].id);
}

TEST_F(PickerSessions, ExpireThreeHundredSecondsAfterTheirLastListing) {
  auto first = list(std::nullopt, {monitor(1, true)}, start);
  // At 299 s the session survives and at exactly 300 s it is gone. The lookup in between does not
  // renew it; only a listing does.
  prune_expired_picker_sessions(state, start + 299s);
  EXPECT_TRUE(find_picker_source(state, first.picker_session_id, first.sources[0].id));
  prune_expired_picker_sessions(state, start + 300s);
  EXPECT_FALSE(find_picker_source(state, first.picker_session_id, first.sources[0].id));
  // Its id now starts a fresh session, with fresh source ids.
  auto again = list(first.picker_session_id, {monitor(1, true)}, start + 301s);
  EXPECT_NE(again.picker_session_id, first.picker_session_id);
  EXPECT_NE(again.sources[0].id, first.sources[0].id);
}

TEST_F(PickerSessions, UnknownIdsStartFreshSessionsAndEmptyListingsAreStored) {
  // An id the store does not know is replaced by a generated one, never adopted.
  auto listed = list("never-issued", {}, start);
  EXPECT_NE(listed.picker_session_id, "never-issued");
  EXPECT_TRUE(listed.sources.empty());
  EXPECT_EQ(state.pickers.count(listed.picker_session_id), 1u);
}

TEST_F(PickerSessions, TheNinthSessionEvictsTheOneListedLongestAgo) {
  std::vector<std::string> ids;
  // The sessions are listed at 0 to 7 s, all far from expiry, so only the cap can remove one.
  // Session 0 is then renewed at 10 s, which leaves session 1, listed at 1 s, as the oldest when
  // the ninth arrives.
  for (int i = 0; i < 8; ++i) ids.push_back(list(std::nullopt, {monitor(1, true)}, start + std::chrono::seconds(i)).picker_session_id);
  // Re-listing the oldest renews it and evicts nothing.
  list(ids[0], {monitor(1, true)}, start + 10s);
  EXPECT_EQ(state.pickers.size(), 8u);
  auto ninth = list(std::nullopt, {monitor(1, true)}, start + 11s);
  EXPECT_EQ(state.pickers.size(), 8u);
  EXPECT_EQ(state.pickers.count(ids[1]), 0u);
  EXPECT_EQ(state.pickers.count(ids[0]), 1u);
  EXPECT_EQ(state.pickers.count(ninth.picker_session_id), 1u);
}

TEST(SourceIdentity, AbsentValuesEqualOnlyAbsentOnesAndHashAlike) {
  SourceIdentity a{std::nullopt, 7, 1, SourceKind::Window};
  SourceIdentity b{0, 7, 1, SourceKind::Window};
  // An absent value is not the same as zero, so an unreadable number cannot match a source that
  // really reports 0.
  EXPECT_NE(a, b);
  EXPECT_EQ(a, (SourceIdentity{std::nullopt, 7, 1, SourceKind::Window}));
  // Equal identities have to hash alike, or a hashed lookup would miss an entry that is there.
  EXPECT_EQ(SourceIdentityHash{}(a), SourceIdentityHash{}(SourceIdentity{std::nullopt, 7, 1, SourceKind::Window}));
  EXPECT_NE(SourceIdentity{}, (SourceIdentity{std::nullopt, std::nullopt, 0, SourceKind::Window}));
}

}  // namespace
