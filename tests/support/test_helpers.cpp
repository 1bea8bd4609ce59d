#include "support/test_helpers.h"

namespace quarnel {

const char* kind_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Io:
      return "Io";
    case AppError::Kind::WavFormat:
      return "WavFormat";
    case AppError::Kind::Validation:
      return "Validation";
    case AppError::Kind::Audio:
      return "Audio";
    case AppError::Kind::Export:
      return "Export";
  }
  return "?";
}

void PrintTo(const AppError& e, std::ostream* os) {
  *os << "AppError " << kind_name(e.kind()) << " \"" << e.display() << "\"";
}

void PrintTo(AppError::Kind kind, std::ostream* os) { *os << kind_name(kind); }

}  // namespace quarnel
