// The one error type of the back-end.
//
// Every fallible operation returns `Result<T>` (std::expected<T, AppError>). An AppError is
// plain movable data: a kind and a payload. It crosses threads through queues unchanged and
// reaches the page only as its display text.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace quarnel {

/// What went wrong at the operating-system level; mirrors the kinds the messages need.
enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Other,
};

/// An I/O failure kept whole: its kind, the system error number (0 when the program made
/// the error itself) and its text.
struct IoError {
  IoKind kind = IoKind::Other;
  int code = 0;
  std::string message;

  /// From an errno value: "<strerror text> (os error N)".
  static IoError from_errno(int err);
  /// A short read: "failed to fill whole buffer".
  static IoError unexpected_eof();
  /// An error made by the program with a text of its own.
  static IoError custom(IoKind kind, std::string text);

  /// The text shown after "IO error: ".
  std::string display() const;
  /// The debug form, for diagnostics on standard error only.
  std::string debug() const;

  bool operator==(const IoError&) const = default;
};

class AppError {
 public:
  enum class Kind { Io, WavFormat, Validation, Audio, Export };

  static AppError io(IoError err);
  static AppError io_errno(int err) { return io(IoError::from_errno(err)); }
  static AppError wav_format(std::string text);
  static AppError validation(std::string text);
  static AppError audio(std::string text);
  static AppError export_error(std::string text);

  Kind kind() const { return kind_; }
  /// The text payload (for Io: the I/O error's display text).
  std::string payload() const;
  const IoError& io_error() const { return io_; }

  /// "IO error: {}", "WAV format error: {}", "Validation error: {}",
  /// "Audio playback error: {}" or "Export error: {}" with the payload in place.
  std::string display() const;
  /// Kind name and payload: Validation("text"), Io(Os { code: 2, ... }).
  std::string debug() const;
  /// The display text as one JSON string value (quoted and escaped).
  std::string to_json() const;
  /// Consumes the error into the JSON error value that rejects a command.
  std::string into_command_error() &&;

  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit AppError(IoError io) : kind_(Kind::Io), io_(std::move(io)) {}

  Kind kind_;
  std::string text_;
  IoError io_;
};

template <class T>
using Result = std::expected<T, AppError>;

/// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<AppError> fail(AppError err) { return std::unexpected(std::move(err)); }

}  // namespace quarnel

/// Evaluates a Result expression; on error returns it from the enclosing function,
/// otherwise yields the value. Usage: auto x = QTRY(parse(...));
#define QTRY(expr)                                                                            \
  ({                                                                                          \
    auto&& quarnel_try_result_ = (expr);                                                      \
    if (!quarnel_try_result_) return std::unexpected(std::move(quarnel_try_result_).error()); \
    std::move(quarnel_try_result_).value();                                                   \
  })

/// Same for Result<void>.
#define QTRY_VOID(expr)                                                                       \
  do {                                                                                        \
    auto&& quarnel_try_result_ = (expr);                                                      \
    if (!quarnel_try_result_) return std::unexpected(std::move(quarnel_try_result_).error()); \
  } while (0)
