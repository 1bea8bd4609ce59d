// GoogleTest helpers shared by the core test suites.
//
//   class MyTest : public quarnel::fixture::TempDirTest {};   // dir() is a fresh folder
//   EXPECT_THAT(result, IsAppError(AppError::Kind::Validation, "Validation error: Empty path"));
//   auto value = QUARNEL_ASSERT_OK(some_result);             // fails the test with the
//                                                            // error's display text
//
// Results print as their value or their error's display text in failure messages.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/session/session.h"
#include "support/session_gen.h"

namespace quarnel {

/// "Io", "WavFormat", "Validation", "Audio", "Export".
const char* kind_name(AppError::Kind kind);

void PrintTo(const AppError& e, std::ostream* os);
void PrintTo(AppError::Kind kind, std::ostream* os);

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      *os << "ok";
    } else {
      *os << "ok: " << ::testing::PrintToString(*r);
    }
  } else {
    PrintTo(r.error(), os);
  }
}

}  // namespace quarnel

namespace quarnel::commands {
struct AppState;
}

namespace quarnel::fixture {

/// A test with its own temporary folder, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  const fs::path& dir() const { return tmp_.path(); }
  fs::path dir(std::string_view name) const { return tmp_.path() / name; }

 private:
  TempDir tmp_;
};

/// The names of every entry of `folder`, sorted: shows that no temporary file was left behind.
std::vector<std::string> folder_entries(const fs::path& folder);

/// What may stand where the program reads a file of its own (a store, a preset, a CSV list)
/// that it must not read: `place` puts it at a path, `error` is the bounded read's text for it.
struct UnreadableInPlace {
  const char* label;
  void (*place)(const fs::path& path);
  std::string error;
};
/// A named pipe, a link to an endless device and a (sparse) file one byte over the limit.
std::vector<UnreadableInPlace> unreadable_in_place();

/// Matches a failed Result (or an AppError) of `kind` whose display text equals `display`.
MATCHER_P2(IsAppError, kind, display,
           std::string(negation ? "is not" : "is") + " an AppError " + kind_name(kind) + " \"" +
               std::string(display) + "\"") {
  const AppError* err = nullptr;
  if constexpr (std::is_same_v<std::decay_t<arg_type>, AppError>) {
    err = &arg;
  } else {
    if (arg.has_value()) {
      *result_listener << "which succeeded";
      return false;
    }
    err = &arg.error();
  }
  if (err->kind() != kind) *result_listener << "whose kind is " << kind_name(err->kind());
  return err->kind() == kind && err->display() == std::string(display);
}

/// Matches a successful Result.
MATCHER(IsOk, negation ? "failed" : "succeeded") {
  if (!arg.has_value()) {
    *result_listener << "which failed with " << arg.error().display();
    return false;
  }
  return true;
}

/// Loads a generated session from its canonical folders, as the load command would; throws
/// (ending the test) when the load fails.
session::Session load_session(const BuiltSession& built);

/// Puts `session` into `state` the way a successful load does (without the player): the
/// waveform cache starts empty.
void install_session(commands::AppState& state, session::Session session);

}  // namespace quarnel::fixture

/// Asserts that a Result succeeded and yields its value (moved out).
#define QUARNEL_ASSERT_OK(expr)                                                      \
  ({                                                                                 \
    auto&& quarnel_ok_result_ = (expr);                                              \
    if (!quarnel_ok_result_.has_value()) {                                           \
      GTEST_FATAL_FAILURE_("Result failed") << quarnel_ok_result_.error().display(); \
    }                                                                                \
    std::move(quarnel_ok_result_).value();                                           \
  })
