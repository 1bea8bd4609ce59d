// Preparing a channel's pyramid: memory, cache file, computation, progress messages, and the
// state left behind by every failure.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/commands/app_state.h"
#include "core/commands/peak_commands.h"
#include "core/peak_cache/cache_file.h"
#include "support/fakes.h"
#include "support/test_helpers.h"

namespace quarnel::peak_cache {
namespace {

namespace fs = std::filesystem;
using commands::AppState;
using fixture::Card;
using fixture::IsAppError;
using fixture::RecordingChannel;
using fixture::SessionBuilder;
using fixture::TestPlatform;
using fixture::WavFormat;

// Builds the exact JSON text of one progress message, so key order, spacing and number format are
// compared literally. Percent is passed as text because the messages print it with one decimal,
// such as "0.0" or "100.0".
std::string message(std::uint32_t channel, std::string_view stage, std::uint64_t done,
                    std::uint64_t total, std::string_view percent, bool hit) {
  return fmt::format(
      R"({{"channel_index":{},"stage":"{}","frames_done":{},"total_frames":{},"percent":{},"cache_hit":{}}})",
      channel, stage, done, total, percent, hit);
}

class Prepare : public fixture::TempDirTest {
 protected:
  // Writes a two-channel 16-bit recording of 100,000 + 20,000 = 120,000 frames on the first card.
  // It is loaded and installed in state_, so every test starts with a session and an empty
  // waveform cache.
  void SetUp() override {
    built_ = SessionBuilder(dir("rec"))
                 .format(WavFormat::pcm(2, 48000, 16))
                 .sd1_files({100000, 20000})
                 .write();
    session_ = fixture::load_session(built_);
    fixture::install_session(state_, session_);
  }

  Result<void> ensure(AppState& state, std::uint64_t channel, RecordingChannel& progress) {
    // The no-op deleter lets the command hold a shared_ptr to a channel the test owns. The
    // progress object must outlive the call.
    std::shared_ptr<ProgressChannel> shared(&progress, [](ProgressChannel*) {});
    return commands::ensure_peak_cache_for_channel(state, platform_, channel, shared);
  }
  // Expected cache location: cache/peaks/, then the session hash as 16 lowercase hex digits, then
  // "ch" with the channel padded to three digits, such as ch001.qnch.
  fs::path cache_file(std::uint32_t channel) const {
    return dir("cache") / "peaks" / fmt::format("{:016x}", compute_session_hash(session_)) /
           fmt::format("ch{:03}.qnch", channel);
  }
  // Copies the stored pyramid out while the cache lock is held. nullopt means nothing was stored
  // for that channel.
  std::optional<ChannelPyramid> stored(AppState& state, std::uint32_t channel) {
    auto cache = state.waveform_cache.lock();
    auto it = (*cache)->pyramids.find(channel);
    if (it == (*cache)->pyramids.end()) return std::nullopt;
    return *it->second;
  }

  fixture::BuiltSession built_;
  session::Session session_;
  AppState state_;
  // platform_ reports dir("cache") as its cache directory, which is the root cache_file builds on.
  TestPlatform platform_{dir("cache")};
};

TEST_F(Prepare, ComputesOnceThenServesFromMemoryThenFromTheFileInALaterRun) {
  RecordingChannel first;
  ASSERT_THAT(ensure(state_, 1, first), fixture::IsOk());
  auto msgs = first.messages();
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs.front(), message(1, "loading", 0, 120000, "0.0", false));
  EXPECT_EQ(msgs[msgs.size() - 2], message(1, "computing", 120000, 120000, "100.0", false));
  EXPECT_EQ(msgs.back(), message(1, "done", 120000, 120000, "100.0", false));
  std::uint64_t last = 0;
  // Every message between the first and the last must be a computing report. Its frames_done never
  // goes down, and its percent equals frames_done / 120,000 × 100.
  for (std::size_t i = 1; i + 1 < msgs.size(); ++i) {
    auto m = *json::parse(msgs[i]);
    EXPECT_EQ(m.find("stage")->as_string(), "computing");
    const std::uint64_t done = m.find("frames_done")->as_uint();
    EXPECT_GE(done, last);  // the last chunk's report may repeat as the final one
    EXPECT_FLOAT_EQ(static_cast<float>(m.find("percent")->as_number()),
                    static_cast<float>(done) / 120000.0f * 100.0f);
    last = done;
  }
  const auto pyramid = stored(state_, 1);
  ASSERT_TRUE(pyramid);
  EXPECT_EQ(pyramid->total_frames, 120000u);
  EXPECT_EQ(pyramid->sample_rate, 48000u);
  EXPECT_EQ(pyramid->channel_index, 1u);
  EXPECT_EQ(pyramid->session_hash, compute_session_hash(session_));
  ASSERT_TRUE(fs::exists(cache_file(1)));

  // Again in this run: one message, and no file is touched.
  fs::rename(cache_file(1), dir("moved.qnch"));
  // The cache file was moved away first. A single done message with zero counts and cache_hit true
  // therefore proves the call was served from memory without reading the file. The file is then
  // moved back for the next step.
  RecordingChannel second;
  ASSERT_THAT(ensure(state_, 1, second), fixture::IsOk());
  EXPECT_EQ(second.messages(), std::vector<std::string>{message(1, "done", 0, 0, "100.0", true)});
  fs::rename(dir("moved.qnch"), cache_file(1));

  // A later run of the same recording loads the file.
  AppState later;
  // A fresh AppState has an empty cache, so the pyramid can only come from the file. Expect
  // loading, then done with cache_hit true and no computing messages, and a pyramid equal to the
  // computed one.
  fixture::install_session(later, fixture::load_session(built_));
  RecordingChannel third;
  ASSERT_THAT(ensure(later, 1, third), fixture::IsOk());
  EXPECT_EQ(third.messages(),
            (std::vector<std::string>{message(1, "loading", 0, 120000, "0.0", false),
                                      message(1, "done", 120000, 120000, "100.0", true)}));
  EXPECT_EQ(stored(later, 1), pyramid);
}

TEST_F(Prepare, ACacheFileCutShortIsComputedAgainAndRewritten) {
  RecordingChannel progress;
  ASSERT_THAT(ensure(state_, 0, progress), fixture::IsOk());
  const auto good = stored(state_, 0);
  // Cuts the file to 4, 64 and 1000 bytes in turn. Each time a fresh state must recompute
  // (cache_hit false) and get the same pyramid. It must also rewrite the file, so that
  // ChannelPyramid::load succeeds and holds a value again.
  for (std::uint64_t size : {4u, 64u, 1000u}) {
    fixture::truncate_file(cache_file(0), size);
    AppState later;
    fixture::install_session(later, session_);
    RecordingChannel again;
    ASSERT_THAT(ensure(later, 0, again), fixture::IsOk()) << size;
    EXPECT_EQ(again.parsed().back().find("cache_hit")->as_bool(), false);
    EXPECT_EQ(stored(later, 0), good);
    auto reloaded = ChannelPyramid::load(cache_file(0), good->session_hash, 0);
    ASSERT_TRUE(reloaded && reloaded->has_value()) << size;
    EXPECT_EQ(**reloaded, *good);
  }
}

TEST_F(Prepare, AnUnreadableCacheFileFailsWithoutStoringAnything) {
  // A directory at the cache file's path makes the read fail with an Io error instead of counting
  // as a miss. Only the loading message goes out, and nothing is stored.
  fs::create_directories(cache_file(0));  // a folder where the file should be
  RecordingChannel progress;
  EXPECT_THAT(ensure(state_, 0, progress),
              IsAppError(AppError::Kind::Io, "IO error: Is a directory (os error 21)"));
  EXPECT_EQ(progress.messages(),
            std::vector<std::string>{message(0, "loading", 0, 120000, "0.0", false)});
  EXPECT_FALSE(stored(state_, 0));
}

TEST_F(Prepare, RefusalsBeforeAnyMessage) {
  struct Case {
    std::function<void(AppState&, TestPlatform*&)> setup;
    std::uint64_t channel;
    AppError::Kind kind;
    std::string text;
  };
  TestPlatform no_cache_dir{std::unexpected(std::string("unknown path"))};
  // Index 2^32 + 1 would become 1, a valid channel of this two-channel recording, if narrowed to
  // 32 bits. The range check must see the full 64-bit value. An emptied session slot, either
  // poisoned lock, and a platform without a cache directory each give their own Validation text.
  const std::vector<Case> cases = {
      {[](AppState&, TestPlatform*&) {}, 2, AppError::Kind::Validation,
       "Validation error: Channel index 2 out of range"},
      {[](AppState&, TestPlatform*&) {}, (1ULL << 32) + 1, AppError::Kind::Validation,
       "Validation error: Channel index 4294967297 out of range"},
      {[](AppState& s, TestPlatform*&) {
         auto session = s.session.lock();
         (*session)->reset();
       },
       0, AppError::Kind::Validation, "Validation error: No session loaded"},
      {[](AppState& s, TestPlatform*&) { fixture::poison(s.session); }, 0,
       AppError::Kind::Validation,
       "Validation error: Lock error: poisoned lock: another task failed inside"},
      {[](AppState& s, TestPlatform*&) { fixture::poison(s.waveform_cache); }, 0,
       AppError::Kind::Validation,
       "Validation error: Lock error: poisoned lock: another task failed inside"},
      {[&](AppState&, TestPlatform*& p) { p = &no_cache_dir; }, 0, AppError::Kind::Validation,
       "Validation error: app_cache_dir: unknown path"},
  };
  // A new AppState per case keeps a poisoned lock or a reset session from leaking into the next
  // case. Each case must fail before any progress message is sent.
  for (const Case& c : cases) {
    AppState state;
    fixture::install_session(state, session_);
    TestPlatform* platform = &platform_;
    c.setup(state, platform);
    RecordingChannel progress;
    std::shared_ptr<ProgressChannel> shared(&progress, [](ProgressChannel*) {});
    EXPECT_THAT(commands::ensure_peak_cache_for_channel(state, *platform, c.channel, shared),
                IsAppError(c.kind, c.text));
    EXPECT_TRUE(progress.messages().empty()) << c.text;
  }
}

TEST_F(Prepare, JobsThatDoNotCompleteFailTheCommand) {
  RecordingChannel progress;
  // The first failure is reported as the cache-load job's and the second as the compute job's.
  // Each is wrapped as a Validation error carrying the runtime's text, and after both nothing is
  // stored.
  platform_.runtime().fail_job(1, "task 7 panicked with message \"boom\"");
  EXPECT_THAT(
      ensure(state_, 0, progress),
      IsAppError(AppError::Kind::Validation,
                 "Validation error: Cache load task: task 7 panicked with message \"boom\""));
  platform_.runtime().fail_job(2, "task 9 panicked");
  EXPECT_THAT(
      ensure(state_, 0, progress),
      IsAppError(AppError::Kind::Validation, "Validation error: Compute task: task 9 panicked"));
  EXPECT_FALSE(stored(state_, 0));
}

TEST_F(Prepare, AReaderErrorFailsTheCommandAndKeepsTheProgressSent) {
  // With the second file removed, reading fails partway through. The Io error comes back
  // unchanged, the loading message already sent stays recorded, and no pyramid is stored.
  fs::remove(built_.sd1_files[1]);
  RecordingChannel progress;
  EXPECT_THAT(ensure(state_, 0, progress),
              IsAppError(AppError::Kind::Io, "IO error: No such file or directory (os error 2)"));
  EXPECT_EQ(progress.messages(),
            std::vector<std::string>{message(0, "loading", 0, 120000, "0.0", false)});
  EXPECT_FALSE(stored(state_, 0));
}

TEST_F(Prepare, AnUnwritableCacheIsReportedOnStandardErrorAndThePyramidStillUsed) {
  fs::create_directories(dir("cache"));
  // A one-byte file named peaks sits where the directory should go, so saving fails with "Not a
  // directory". The failure is printed once on standard error with the cache path. The command
  // still succeeds, stores the pyramid and ends with done.
  fixture::write_file(dir("cache") / "peaks", std::vector<std::uint8_t>{1});
  RecordingChannel progress;
  ::testing::internal::CaptureStderr();
  auto r = ensure(state_, 1, progress);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_THAT(r, fixture::IsOk());
  EXPECT_EQ(err, "peak cache save failed (" + cache_file(1).string() +
                     "): Io(Os { code: 20, kind: Other, message: \"Not a directory\" })\n");
  EXPECT_TRUE(stored(state_, 1));
  EXPECT_EQ(progress.parsed().back().find("stage")->as_string(), "done");
}

TEST_F(Prepare, AnEmptyCardIsSavedAndStoredWithoutComputingMessages) {
  // A card of zero frames: loading and done both report totals of 0, there are no computing
  // messages, and cache_hit stays false. The stored pyramid still has eight levels, the first with
  // no pairs.
  auto empty =
      SessionBuilder(dir("empty")).format(WavFormat::pcm(2, 48000, 16)).sd1_files({0}).write();
  AppState state;
  fixture::install_session(state, fixture::load_session(empty));
  RecordingChannel progress;
  ASSERT_THAT(ensure(state, 0, progress), fixture::IsOk());
  EXPECT_EQ(progress.messages(),
            (std::vector<std::string>{message(0, "loading", 0, 0, "0.0", false),
                                      message(0, "done", 0, 0, "100.0", false)}));
  const auto p = stored(state, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->levels.size(), 8u);
  EXPECT_EQ(p->levels[0].pair_count(), 0u);
}

// A session load that completes while the pyramid is being prepared must not receive the old
// session's pyramid; reloading the same recording may.
TEST_F(Prepare, APyramidOfAReplacedSessionIsNotStored) {
  // A different recording of 3000 frames, so its session differs from session_.
  auto other =
      SessionBuilder(dir("other")).format(WavFormat::pcm(2, 48000, 16)).sd1_files({3000}).write();
  const session::Session other_session = fixture::load_session(other);
  for (bool same_recording : {false, true}) {
    AppState state;
    fixture::install_session(state, session_);
    RecordingChannel progress;
    // Replaces the session while the command is between its loading message and storing the
    // result. A different recording must leave channel 1 unstored, while the same recording loaded
    // again allows storing. Both runs must still end with done.
    progress.on_send = [&](const std::string& m) {
      if (m.find("\"loading\"") != std::string::npos)
        fixture::install_session(state, same_recording ? session_ : other_session);
    };
    ASSERT_THAT(ensure(state, 1, progress), fixture::IsOk());
    EXPECT_EQ(stored(state, 1).has_value(), same_recording);
    EXPECT_EQ(progress.parsed().back().find("stage")->as_string(), "done");
  }
}

}  // namespace
}  // namespace quarnel::peak_cache
