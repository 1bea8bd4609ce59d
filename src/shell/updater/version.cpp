/*
 * Parses version text into numeric core parts, pre-release identifiers and build metadata, orders
 * two versions by semantic-versioning precedence, and prints the canonical form back. parse()
 * peels the text from the right: the "+build" part first, then the "-pre-release" part, then the
 * three dot-separated numbers, each checked by the helpers here.
 */
#include "shell/updater/version.h"

#include <fmt/format.h>

#include <charconv>

namespace quarnel::shell::updater {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Always yields at least one part: "" gives {""} and "1..2" gives {"1", "", "2"}, so a stray or
// trailing separator shows up as an empty part that the callers' checks reject.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Leading zeros are refused before conversion, so "0" passes but "01" fails; from_chars reports
// values beyond unsigned long long as out of range, which comes back as "too large".
std::expected<unsigned long long, std::string> number(std::string_view part,
                                                      std::string_view what) {
  if (!all_digits(part)) return std::unexpected(fmt::format("{} is not a number", what));
  if (part.size() > 1 && part[0] == '0')
    return std::unexpected(fmt::format("{} has a leading zero", what));
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size())
    return std::unexpected(fmt::format("{} is too large", what));
  return value;
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  auto fail = [&](std::string why) {
    return std::unexpected(fmt::format("invalid version \"{}\": {}", text, why));
  };
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

  Version v;
  // '+' is searched before '-', so a hyphen inside build metadata stays there: "1.0.0+b-1" has
  // build "b-1" and no pre-release.
  if (auto plus = rest.find('+'); plus != rest.npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!identifier_chars(id)) return fail("malformed build metadata");
    v.build_ = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen splits, so "1.2.3-a-b" gets the single pre-release identifier "a-b",
  // which identifier_chars allows.
  if (auto dash = rest.find('-'); dash != rest.npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return fail("malformed pre-release");
      if (all_digits(id) && id.size() > 1 && id[0] == '0')
        return fail("pre-release number has a leading zero");
      v.pre_.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  // All three parts are parsed before any error is reported, and the major part's error wins.
  auto core = split(rest, '.');
  if (core.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
  auto major = number(core[0], "major");
  auto minor = number(core[1], "minor");
  auto patch = number(core[2], "patch");
  if (!major) return fail(major.error());
  if (!minor) return fail(minor.error());
  if (!patch) return fail(patch.error());
  v.major_ = *major;
  v.minor_ = *minor;
  v.patch_ = *patch;
  return v;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major_ <=> other.major_; c != 0) return c;
  if (auto c = minor_ <=> other.minor_; c != 0) return c;
  if (auto c = patch_ <=> other.patch_; c != 0) return c;
  // A release outranks any of its pre-releases.
  if (pre_.empty() != other.pre_.empty())
    return pre_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Example: "1.0.0-alpha.2" < "1.0.0-alpha.10", because the numeric identifiers differ in length
  // (1 < 2) before any text comparison.
  for (std::size_t i = 0; i < pre_.size() && i < other.pre_.size(); ++i) {
    const std::string& a = pre_[i];
    const std::string& b = other.pre_[i];
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
      // No leading zeros, so the longer number is the larger one.
      if (auto c = a.size() <=> b.size(); c != 0) return c;
      if (auto c = a <=> b; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a <=> b; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list is greater: "1.0.0-alpha" <
  // "1.0.0-alpha.1".
  return pre_.size() <=> other.pre_.size();
}

// Build metadata is printed even though comparison ignores it, so two equal versions can print
// differently.
std::string Version::text() const {
  std::string out = fmt::format("{}.{}.{}", major_, minor_, patch_);
  for (std::size_t i = 0; i < pre_.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += pre_[i];
  }
  if (!build_.empty()) {
    out += '+';
    out += build_;
  }
  return out;
}

}  // namespace quarnel::shell::updater
