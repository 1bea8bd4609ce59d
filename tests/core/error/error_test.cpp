/*
 * Checks the text forms of AppError: each kind's display prefix, an OS error number kept with its
 * system message and kind, nested messages, and the quoting in JSON and debug output. Then checks
 * that PoisonLock is poisoned when an exception leaves a scope that holds its guard, but not when
 * a guard is taken during unwinding.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/sync.h"

namespace quarnel {
namespace {

TEST(AppError, DisplayTemplates) {
  EXPECT_EQ(AppError::io(IoError::custom(IoKind::UnexpectedEof, "Frame 5 is beyond total frames 5"))
                .display(),
            "IO error: Frame 5 is beyond total frames 5");
  EXPECT_EQ(AppError::io(IoError::unexpected_eof()).display(),
            "IO error: failed to fill whole buffer");
  EXPECT_EQ(AppError::wav_format("Not a RIFF file").display(), "WAV format error: Not a RIFF file");
  // An empty message still keeps the prefix and its ": ".
  EXPECT_EQ(AppError::validation("").display(), "Validation error: ");
  EXPECT_EQ(AppError::audio("x").display(), "Audio playback error: x");
  EXPECT_EQ(AppError::export_error("x").display(), "Export error: x");
}

TEST(AppError, OsErrorsKeepNumberAndText) {
  AppError e = AppError::io_errno(ENOENT);
  // The display keeps the system text and appends the number as "(os error N)".
  EXPECT_EQ(e.display(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(e.io_error().kind, IoKind::NotFound);
  EXPECT_EQ(e.debug(),
            "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
}

TEST(AppError, NestedMessagesKeepBothPrefixes) {
  AppError inner = AppError::io_errno(EIO);
  AppError outer = AppError::export_error("SD1 seek to frame 10 failed: " + inner.display());
  EXPECT_EQ(outer.display(),
            "Export error: SD1 seek to frame 10 failed: IO error: Input/output error (os error 5)");
}

TEST(AppError, SerialisesAsJsonStringOfDisplay) {
  EXPECT_EQ(AppError::validation("a \"b\" \\ \n\x01").to_json(),
            "\"Validation error: a \\\"b\\\" \\\\ \\n\\u0001\"");
  EXPECT_EQ(AppError::validation("No session loaded").into_command_error(),
            "\"Validation error: No session loaded\"");
  EXPECT_EQ(AppError::audio("q\"").debug(), "Audio(\"q\\\"\")");
}

TEST(PoisonLock, ExceptionWhileHeldPoisonsForever) {
  PoisonLock<int> lock(1);
  {
    auto g = lock.lock();
    ASSERT_TRUE(g.has_value());
    **g = 2;
  }
  EXPECT_FALSE(lock.is_poisoned());
  // Throwing while guard g is alive poisons the lock, even though the write of 3 went through.
  try {
    auto g = lock.lock();
    **g = 3;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  // Poisoning lasts: each later lock call returns the same error.
  for (int k = 0; k < 2; ++k) {
    auto g = lock.lock();
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), "poisoned lock: another task failed inside");
  }
}

TEST(PoisonLock, GuardTakenDuringUnwindingDoesNotPoison) {
  PoisonLock<int> lock(0);
  struct Cleanup {
    PoisonLock<int>& l;
    // This guard is taken and dropped while an exception is already in flight, so that exception
    // must not count as a failure under it.
    ~Cleanup() {
      auto g = l.lock();
      if (g) **g = 9;
    }
  };
  try {
    Cleanup c{lock};
    throw std::runtime_error("unwind");
  } catch (...) {
  }
  EXPECT_FALSE(lock.is_poisoned());
}

}  // namespace
}  // namespace quarnel
