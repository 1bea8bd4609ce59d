/*
 * Builds and formats the back-end's error values. IoError turns an errno value into one of the
 * named kinds and keeps its strerror text. The program's own errors carry code 0, and display and
 * debug choose their form by that code. AppError's display puts a label for its kind in front of
 * the payload, and that display text is all the page receives as a JSON string.
 */
#include "core/error.h"

#include <fmt/format.h>

#include <cstring>

#include "core/json/writer.h"

namespace quarnel {

namespace {

// Only five errno values get a named kind, and EPERM and EACCES share PermissionDenied. Any other
// value, for example ENOSPC, becomes Other.
IoKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EINVAL:
      return IoKind::InvalidInput;
    default:
      return IoKind::Other;
  }
}

const char* kind_name(IoKind k) {
  switch (k) {
    case IoKind::NotFound:
      return "NotFound";
    case IoKind::PermissionDenied:
      return "PermissionDenied";
    case IoKind::AlreadyExists:
      return "AlreadyExists";
    case IoKind::InvalidInput:
      return "InvalidInput";
    case IoKind::InvalidData:
      return "InvalidData";
    case IoKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoKind::Other:
      return "Other";
  }
  // Reached only for a value outside the seven enumerators, all of which the switch handles.
  return "Other";
}

}  // namespace

IoError IoError::from_errno(int err) {
  // The strerror text is copied into message here, so a later strerror call cannot change it.
  return IoError{kind_of_errno(err), err, std::strerror(err)};
}

IoError IoError::unexpected_eof() {
  return IoError{IoKind::UnexpectedEof, 0, "failed to fill whole buffer"};
}

IoError IoError::custom(IoKind kind, std::string text) { return IoError{kind, 0, std::move(text)}; }

std::string IoError::display() const {
  // A from_errno error shows its strerror text followed by " (os error N)", with N the errno
  // value. Errors made with code 0 show the bare text.
  if (code != 0) return fmt::format("{} (os error {})", message, code);
  return message;
}

std::string IoError::debug() const {
  if (code != 0) {
    // The doubled braces are literal braces for fmt, and the message appears quoted and escaped.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, kind_name(kind),
                       json::quoted(message));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind), json::quoted(message));
}

AppError AppError::io(IoError err) { return AppError(std::move(err)); }
AppError AppError::wav_format(std::string text) {
  return AppError(Kind::WavFormat, std::move(text));
}
AppError AppError::validation(std::string text) {
  return AppError(Kind::Validation, std::move(text));
}
AppError AppError::audio(std::string text) { return AppError(Kind::Audio, std::move(text)); }
AppError AppError::export_error(std::string text) {
  return AppError(Kind::Export, std::move(text));
}

// An Io error keeps its text in io_ rather than text_, so the payload comes from io_.display().
std::string AppError::payload() const { return kind_ == Kind::Io ? io_.display() : text_; }

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "IO error: " + io_.display();
    case Kind::WavFormat:
      return "WAV format error: " + text_;
    case Kind::Validation:
      return "Validation error: " + text_;
    case Kind::Audio:
      return "Audio playback error: " + text_;
    case Kind::Export:
      return "Export error: " + text_;
  }
  return text_;
}

std::string AppError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + io_.debug() + ")";
    case Kind::WavFormat:
      return "WavFormat(" + json::quoted(text_) + ")";
    case Kind::Validation:
      return "Validation(" + json::quoted(text_) + ")";
    case Kind::Audio:
      return "Audio(" + json::quoted(text_) + ")";
    case Kind::Export:
      return "Export(" + json::quoted(text_) + ")";
  }
  return json::quoted(text_);
}

// For example, validation("No session loaded") becomes the JSON string "Validation error: No
// session loaded".
std::string AppError::to_json() const { return json::quoted(display()); }

std::string AppError::into_command_error() && { return to_json(); }

}  // namespace quarnel
