// Peak cache files: layout, round trip, and which damaged files are misses or errors.
#include "core/peak_cache/cache_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "support/fakes.h"
#include "support/test_helpers.h"

namespace quarnel::peak_cache {
namespace {

namespace fs = std::filesystem;
using fixture::FileSizeLimit;
using fixture::IsAppError;
using fixture::TestPlatform;

// Session hash shared by the saves and loads below; its 16-digit hex form is the folder name that
// file() builds by hand.
constexpr std::uint64_t kHash = 0x0123456789abcdefULL;

// Builds a pyramid whose level 0 holds level0_pairs min/max pairs, with non-positive minimums and
// maximums cycling through i % 37 so the data varies. Channel is 5, rate 48000 and total frames
// level0_pairs * 16 - 3, so 100 pairs gives 1597 frames.
ChannelPyramid sample_pyramid(std::size_t level0_pairs = 100) {
  std::vector<float> level0;
  for (std::size_t i = 0; i < level0_pairs; ++i) {
    level0.push_back(-0.001f * static_cast<float>(i));
    level0.push_back(0.002f * static_cast<float>(i % 37));
  }
  // Positional order, as the layout test confirms: levels, session hash, total frames, channel
  // index, sample rate.
  return ChannelPyramid{build_levels(std::move(level0)), kHash, level0_pairs * 16 - 3, 5, 48000};
}

// The hash is zero-padded to 16 lowercase hex digits, so 0xabc gives 0000000000000abc. The channel
// is padded to at least three digits, and wider indexes keep every digit (1234 gives ch1234).
TEST(ChannelCachePath, NamesTheSessionFolderAndChannelFile) {
  TestPlatform platform(fs::path("/var/cache/q"));
  EXPECT_EQ(QUARNEL_ASSERT_OK(channel_cache_path(platform, 0xabc, 5)),
            fs::path("/var/cache/q/peaks/0000000000000abc/ch005.qnch"));
  EXPECT_EQ(QUARNEL_ASSERT_OK(channel_cache_path(platform, kHash, 123)).filename(), "ch123.qnch");
  EXPECT_EQ(QUARNEL_ASSERT_OK(channel_cache_path(platform, kHash, 1234)).filename(), "ch1234.qnch");
  EXPECT_EQ(QUARNEL_ASSERT_OK(channel_cache_path(platform, ~0ULL, 0)).parent_path().filename(),
            "ffffffffffffffff");
}

// The platform's failure text is wrapped as a Validation error and tagged with app_cache_dir.
TEST(ChannelCachePath, AnUnresolvableCacheFolderIsAValidationError) {
  TestPlatform platform(std::unexpected(std::string("unknown path")));
  EXPECT_THAT(
      channel_cache_path(platform, kHash, 0),
      IsAppError(AppError::Kind::Validation, "Validation error: app_cache_dir: unknown path"));
}

// file() is channel 5 of session kHash under dir("peaks"), and load() asks for that same hash and
// channel, so an unpatched header always matches the request.
class CacheFile : public fixture::TempDirTest {
 protected:
  fs::path file() const { return dir("peaks") / "0123456789abcdef" / "ch005.qnch"; }
  std::vector<std::uint8_t> saved_bytes(const ChannelPyramid& p) {
    EXPECT_THAT(p.save(file()), fixture::IsOk());
    return fixture::read_file(file());
  }
  Result<std::optional<ChannelPyramid>> load() const {
    return ChannelPyramid::load(file(), kHash, 5);
  }
};

TEST_F(CacheFile, LayoutIsTheDocumentedOne) {
  ChannelPyramid p{{PyramidLevel{{-0.5f, 0.25f, -1.0f, 1.0f}, 16}, PyramidLevel{{-1.0f, 1.0f}, 64}},
                   kHash,
                   20,
                   5,
                   44100};
  const auto bytes = saved_bytes(p);
  // A 64-byte header, then one record per level: 8 bytes of samples-per-peak and pair count plus 4
  // bytes per float. Here that is 16 floating bytes for level 0 and 8 for level 1, 104 bytes in
  // all.
  ASSERT_EQ(bytes.size(), 64u + (8 + 16) + (8 + 8));
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u64 = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  // Header fields: magic, version 2, hash at 8, channel at 16, rate at 20, total frames at 24 and
  // level count at 32.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QNCH");
  EXPECT_EQ(u32(4), 2u);
  EXPECT_EQ(u64(8), kHash);
  EXPECT_EQ(u32(16), 5u);
  EXPECT_EQ(u32(20), 44100u);
  EXPECT_EQ(u64(24), 20u);
  EXPECT_EQ(u32(32), 2u);
  // Bytes 36 to 63 are zero padding that fills the header out to 64 bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 36, bytes.begin() + 64),
            std::vector<std::uint8_t>(28, 0));
  // Level 0 record: 16 samples per peak and 2 pairs, since four floats make two min/max pairs,
  // followed by the floats at 72.
  EXPECT_EQ(u32(64), 16u);
  EXPECT_EQ(u32(68), 2u);
  float f[4];
  std::memcpy(f, bytes.data() + 72, 16);
  EXPECT_EQ(f[0], -0.5f);
  EXPECT_EQ(f[3], 1.0f);
  // Level 1 starts at 64 + 8 + 16 = 88.
  EXPECT_EQ(u32(88), 64u);
  EXPECT_EQ(u32(92), 1u);
}

TEST_F(CacheFile, RoundTripsAndLeavesNoScratchFile) {
  const ChannelPyramid p = sample_pyramid(5000);
  ASSERT_THAT(p.save(file()), fixture::IsOk());
  auto loaded = QUARNEL_ASSERT_OK(load());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, p);
  // Only the final file may remain in the folder, so any scratch file used during the save was
  // renamed into place or removed.
  std::vector<fs::path> entries(fs::directory_iterator(file().parent_path()), {});
  EXPECT_EQ(entries, std::vector<fs::path>{file()});

  // A second save replaces the first.
  const ChannelPyramid q = sample_pyramid(7);
  ASSERT_THAT(q.save(file()), fixture::IsOk());
  EXPECT_EQ(*QUARNEL_ASSERT_OK(load()), q);
}

TEST_F(CacheFile, ASaveThatFailsHalfwayKeepsTheGoodFileAndLeavesNoScratchFile) {
  const ChannelPyramid good = sample_pyramid(10);
  ASSERT_THAT(good.save(file()), fixture::IsOk());
  {
    // The size limit makes the write fail partway with OS error 27. The earlier file still loads
    // afterwards, which shows the save never wrote over it directly.
    fixture::FileSizeLimit limit(100'000);  // the larger pyramid's file needs about 700 kB
    EXPECT_THAT(sample_pyramid(64'000).save(file()),
                IsAppError(AppError::Kind::Io, "IO error: File too large (os error 27)"));
  }
  std::vector<fs::path> entries(fs::directory_iterator(file().parent_path()), {});
  EXPECT_EQ(entries, std::vector<fs::path>{file()});
  EXPECT_EQ(*QUARNEL_ASSERT_OK(load()), good);
}

TEST_F(CacheFile, ASaveThatCannotTakeTheNameRemovesItsScratchFile) {
  // A directory holding the target name makes the final step fail after the scratch file has been
  // written.
  const fs::path blocked = dir("blocked") / "ch005.qnch";
  fs::create_directories(blocked);  // a folder where the file should go
  auto failed = sample_pyramid(10).save(blocked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Io);
  std::vector<fs::path> entries(fs::directory_iterator(dir("blocked")), {});
  // Only the blocking directory remains, so the failed save deleted its scratch file.
  EXPECT_EQ(entries, std::vector<fs::path>{blocked});
}

TEST_F(CacheFile, SaveIntoAFolderThatCannotBeCreatedIsAnIoError) {
  // A regular file named peaks stops the session folder from being created.
  fixture::write_file(dir("peaks"), std::vector<std::uint8_t>{1});
  auto r = sample_pyramid().save(file());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

/// How a damaged or foreign file is read.
struct LoadCase {
  const char* name;
  std::function<void(const fs::path&)> damage;
  bool hit;
};

// Overwrites the four bytes at offset at with v.
void put32(const fs::path& f, std::uint64_t at, std::uint32_t v) { fixture::patch_u32(f, at, v); }

class CacheFileLoad : public CacheFile, public ::testing::WithParamInterface<LoadCase> {};

// Every case must load without error; damage only decides between a hit and a miss.
TEST_P(CacheFileLoad, HitOrMiss) {
  saved_bytes(sample_pyramid(300));
  GetParam().damage(file());
  auto r = load();
  ASSERT_THAT(r, fixture::IsOk());
  EXPECT_EQ(r->has_value(), GetParam().hit);
}

// Offsets in a file of sample_pyramid(300): level 0 record at 64 (300 pairs, 2408 bytes),
// level 1 record at 2472.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheFileLoad,
    ::testing::Values(
        LoadCase{"Intact", [](const fs::path&) {}, true},
        LoadCase{"NoFile", [](const fs::path& f) { fs::remove(f); }, false},
        LoadCase{"ThreeBytes", [](const fs::path& f) { fixture::truncate_file(f, 3); }, false},
        // A save cut short is recomputed rather than failing every later run.
        LoadCase{"OnlyTheMagic", [](const fs::path& f) { fixture::truncate_file(f, 4); }, false},
        LoadCase{"CutInTheHeader", [](const fs::path& f) { fixture::truncate_file(f, 40); }, false},
        LoadCase{"CutInALevelRecord", [](const fs::path& f) { fixture::truncate_file(f, 64 + 6); },
                 false},
        LoadCase{"CutInTheFloats", [](const fs::path& f) { fixture::truncate_file(f, 1000); },
                 false},
        LoadCase{"CutInTheLastLevel",
                 [](const fs::path& f) { fixture::truncate_file(f, fs::file_size(f) - 1); }, false},
        LoadCase{"OtherMagic",
                 [](const fs::path& f) {
                   // Changing the first magic byte is enough to make the file foreign.
                   const std::uint8_t b[1] = {'X'};
                   fixture::patch_bytes(f, 0, b);
                 },
                 false},
        LoadCase{"VersionOne", [](const fs::path& f) { put32(f, 4, 1); }, false},
        LoadCase{"OtherSession", [](const fs::path& f) { put32(f, 8, 0xdead); }, false},
        LoadCase{"OtherChannel", [](const fs::path& f) { put32(f, 16, 6); }, false},
        LoadCase{"ZeroLevels", [](const fs::path& f) { put32(f, 32, 0); }, false},
        LoadCase{"ThirtyThreeLevels", [](const fs::path& f) { put32(f, 32, 33); }, false},
        LoadCase{"ZeroSamplesPerPeak", [](const fs::path& f) { put32(f, 64, 0); }, false},
        LoadCase{"PairCountBeyondTheFile", [](const fs::path& f) { put32(f, 68, 0x7fffffff); },
                 false},
        LoadCase{"OtherRateAndFramesAreNotChecked",
                 [](const fs::path& f) {
                   // Overwrites the rate and the low half of the frame count; the loader does not
                   // compare these with the request.
                   put32(f, 20, 1);
                   put32(f, 24, 1);
                 },
                 true},
        LoadCase{"FewerLevelsThanStored", [](const fs::path& f) { put32(f, 32, 1); }, true},
        LoadCase{"TrailingBytesIgnored",
                 [](const fs::path& f) {
                   // Bytes after the last level the header declares are ignored.
                   const std::uint8_t extra[5] = {1, 2, 3, 4, 5};
                   fixture::append_bytes(f, extra);
                 },
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheFile, ThirtyTwoCompleteLevelsAreAHit) {
  // Rate and frames keep their defaults; each of the 32 levels holds one pair, with k + 1 samples
  // per peak. Since 33 levels is a miss, this is the largest level count that loads.
  ChannelPyramid p;
  p.session_hash = kHash;
  p.channel_index = 5;
  for (std::uint32_t k = 0; k < 32; ++k) p.levels.push_back(PyramidLevel{{-0.5f, 0.5f}, k + 1});
  ASSERT_THAT(p.save(file()), fixture::IsOk());
  auto r = QUARNEL_ASSERT_OK(load());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, p);
}

TEST_F(CacheFile, AnUnreadableFileIsAnIoError) {
  // With a directory in place of the file, the read fails with OS error 21. That is reported as an
  // Io error, unlike a missing file, which is a miss.
  fs::create_directories(file());  // metadata readable, contents not
  EXPECT_THAT(load(), IsAppError(AppError::Kind::Io, "IO error: Is a directory (os error 21)"));
}

// A named pipe in place of the file would block its reader (and a worker thread) for ever: it is
// a miss, and the next save puts a real file in its place.
TEST_F(CacheFile, ANamedPipeInPlaceOfTheFileIsAMissThatASaveReplaces) {
  // mkfifo needs the session folder to exist first.
  fs::create_directories(file().parent_path());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Loading returns a miss at once instead of opening the pipe and waiting for a writer.
  EXPECT_EQ(QUARNEL_ASSERT_OK(load()), std::nullopt);
  const ChannelPyramid p = sample_pyramid(4);
  // The save puts a regular file where the pipe was.
  ASSERT_THAT(p.save(file()), fixture::IsOk());
  EXPECT_TRUE(fs::is_regular_file(file()));
  EXPECT_EQ(*QUARNEL_ASSERT_OK(load()), p);
}

TEST_F(CacheFile, LoadedValuesComeFromTheFileAndTheRequest) {
  ChannelPyramid p = sample_pyramid(3);
  p.sample_rate = 96000;
  p.total_frames = 47;
  ASSERT_THAT(p.save(file()), fixture::IsOk());
  // Rate and frames come from the file header, while hash and channel equal the request that the
  // header had to match.
  auto r = *QUARNEL_ASSERT_OK(load_cached_pyramid(file(), kHash, 5));
  EXPECT_EQ(r.sample_rate, 96000u);
  EXPECT_EQ(r.total_frames, 47u);
  EXPECT_EQ(r.session_hash, kHash);
  EXPECT_EQ(r.channel_index, 5u);
}

}  // namespace
}  // namespace quarnel::peak_cache
