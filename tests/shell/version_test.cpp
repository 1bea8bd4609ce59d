/*
 * Tests Version::parse and version ordering. Parameterized pairs check that the lower version
 * compares below the higher one in all three operators: numeric parts compare as numbers,
 * pre-releases sort before their release, and a "v" prefix is allowed. Equality ignores build
 * metadata and the prefix, while text() keeps metadata and drops the prefix. A second
 * parameterized suite checks the exact error message for each kind of malformed text.
 */
#include "shell/updater/version.h"

#include <gtest/gtest.h>

namespace quarnel::shell::updater {
namespace {

struct OrderCase {
  const char* lower;
  const char* higher;
};

class VersionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, LowerSortsBeforeHigher) {
  auto lower = Version::parse(GetParam().lower);
  auto higher = Version::parse(GetParam().higher);
  ASSERT_TRUE(lower) << lower.error();
  ASSERT_TRUE(higher) << higher.error();
  // Checked both ways and with != so a comparison that is only partly defined cannot pass.
  EXPECT_LT(*lower, *higher);
  EXPECT_GT(*higher, *lower);
  EXPECT_NE(*lower, *higher);
}

// Numeric parts compare as numbers (not text), pre-releases sort before their release, and
// the semantic-versioning example chain holds.
INSTANTIATE_TEST_SUITE_P(
    Precedence, VersionOrder,
    ::testing::Values(OrderCase{"1.1.1", "1.1.2"}, OrderCase{"1.1.9", "1.1.10"},
                      OrderCase{"1.9.0", "1.10.0"}, OrderCase{"1.99.99", "2.0.0"},
                      OrderCase{"1.2.0-rc.1", "1.2.0"}, OrderCase{"1.0.0-alpha", "1.0.0-alpha.1"},
                      OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                      OrderCase{"1.0.0-alpha.beta", "1.0.0-beta"},
                      OrderCase{"1.0.0-beta.2", "1.0.0-beta.11"},
                      OrderCase{"1.0.0-beta.11", "1.0.0-rc.1"}, OrderCase{"1.1.1", "v1.1.2"}));

TEST(Version, EqualIgnoringBuildMetadataAndPrefix) {
  EXPECT_EQ(*Version::parse("1.1.1+build.7"), *Version::parse("1.1.1"));
  EXPECT_EQ(*Version::parse("v1.1.1"), *Version::parse("1.1.1"));
  // The prefix is dropped from text(), but the pre-release and build metadata are kept as written.
  EXPECT_EQ(Version::parse("v1.2.3-rc.1+b7")->text(), "1.2.3-rc.1+b7");
}

struct BadCase {
  const char* text;
  const char* message;
};

class VersionParseFailure : public ::testing::TestWithParam<BadCase> {};

TEST_P(VersionParseFailure, SaysWhy) {
  auto v = Version::parse(GetParam().text);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), GetParam().message);
}

// Each message quotes the input, then names the part that failed: the count of numeric parts, a
// leading zero, a non-number, overflow, an empty pre-release identifier, or empty metadata.
INSTANTIATE_TEST_SUITE_P(
    Malformed, VersionParseFailure,
    ::testing::Values(
        BadCase{"1.2", "invalid version \"1.2\": expected MAJOR.MINOR.PATCH"},
        BadCase{"", "invalid version \"\": expected MAJOR.MINOR.PATCH"},
        BadCase{"1.2.3.4", "invalid version \"1.2.3.4\": expected MAJOR.MINOR.PATCH"},
        BadCase{"1.02.3", "invalid version \"1.02.3\": minor has a leading zero"},
        BadCase{"1.x.3", "invalid version \"1.x.3\": minor is not a number"},
        BadCase{"1.2.-3", "invalid version \"1.2.-3\": patch is not a number"},
        BadCase{"99999999999999999999.0.0",
                "invalid version \"99999999999999999999.0.0\": major is too large"},
        BadCase{"1.2.3-", "invalid version \"1.2.3-\": malformed pre-release"},
        BadCase{"1.2.3-rc..1", "invalid version \"1.2.3-rc..1\": malformed pre-release"},
        BadCase{"1.2.3-01", "invalid version \"1.2.3-01\": pre-release number has a leading zero"},
        BadCase{"1.2.3+", "invalid version \"1.2.3+\": malformed build metadata"}));

}  // namespace
}  // namespace quarnel::shell::updater
