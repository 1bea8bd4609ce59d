// Semantic versions ("1.2.3", "1.2.3-beta.1+build.5") as the update description and the
// configuration give them, ordered by the semantic-versioning precedence rules.
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::shell::updater {

class Version {
 public:
  /// Parses MAJOR.MINOR.PATCH with optional "-prerelease" and "+build" parts. A leading "v"
  /// is accepted. Numeric parts must not have leading zeros. Failure: a text saying why.
  static std::expected<Version, std::string> parse(std::string_view text);

  /// Precedence order: build metadata is ignored; a pre-release sorts before its release;
  /// pre-release identifiers compare numerically when both are numbers, else as ASCII text,
  /// and numbers sort before text.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }

  /// The canonical text without a leading "v" ("1.2.3-rc.1+b7").
  std::string text() const;

 private:
  unsigned long long major_ = 0, minor_ = 0, patch_ = 0;
  std::vector<std::string> pre_;
  std::string build_;
};

}  // namespace quarnel::shell::updater
