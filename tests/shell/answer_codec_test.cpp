// Splitting waveform answers into JSON without the peaks and the peaks as floats.
#ifdef QUARNEL_HAS_SHELL

#include "shell/answer_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/json/writer.h"

namespace quarnel::shell {
namespace {

// The peaks array is replaced in place by null and the other members stay as written. -0.0 is
// checked by its sign bit, because -0.0f compares equal to 0.0f.
TEST(SplitFloatArray, TakesThePeaksOutOfAWaveformAnswer) {
  auto parts = split_float_array(
      R"({"peaks":[-0.5,0.25,1e-7,-0.0,3],"total_frames":5,"sample_rate":48000,"duration_seconds":1.5})",
      "peaks");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->skeleton,
            R"({"peaks":null,"total_frames":5,"sample_rate":48000,"duration_seconds":1.5})");
  EXPECT_EQ(parts->values, (std::vector<float>{-0.5f, 0.25f, 1e-7f, -0.0f, 3.0f}));
  EXPECT_TRUE(std::signbit(parts->values[3]));
}

// The key is found by structure. A "peaks" inside a string or a nested object is skipped, and
// brackets inside strings are not counted. The whitespace around the replaced array is kept, and a
// null element becomes NaN.
TEST(SplitFloatArray, FindsTheKeyAfterOtherMembersOfAnyKind) {
  auto parts = split_float_array(
      R"( { "name" : "a \"peaks\": [1]", "nested": {"peaks": [9]}, "list": [[1,2],{"x":"]"}],
           "peaks" : [ 1.5 , null ] , "end": true } )",
      "peaks");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->values.size(), 2u);
  EXPECT_EQ(parts->values[0], 1.5f);
  EXPECT_TRUE(std::isnan(parts->values[1]));
  EXPECT_NE(parts->skeleton.find(R"("peaks" : null , "end": true)"), std::string::npos)
      << parts->skeleton;
  EXPECT_NE(parts->skeleton.find(R"("nested": {"peaks": [9]})"), std::string::npos);
}

TEST(SplitFloatArray, GivesBackEveryFloatTheWriterWrote) {
  // The fixed seed gives the same 20,000 values on every run. Comparing the vectors exactly proves
  // that each float the writer wrote, including the smallest subnormal and the largest finite
  // float, parses back to the same bits.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> peaks(20000);
  for (auto& v : peaks) v = value(random);
  peaks[0] = 1.0e-45f;  // the smallest subnormal
  peaks[1] = 3.4028235e38f;
  std::string json;
  json::Writer w(json);
  w.begin_object().key("peaks").f32_array(peaks.data(), peaks.size());
  w.key("total_frames").uint(1).end_object();
  auto parts = split_float_array(json, "peaks");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->values, peaks);
  EXPECT_EQ(parts->skeleton, R"({"peaks":null,"total_frames":1})");
}

TEST(SplitFloatArray, AnEmptyArrayIsSplitToo) {
  // An empty array still splits, into no values and a null skeleton, which is distinct from the
  // answers that are not split at all.
  auto parts = split_float_array(R"({"peaks":[]})", "peaks");
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->values.empty());
  EXPECT_EQ(parts->skeleton, R"({"peaks":null})");
}

class NotSplit : public ::testing::TestWithParam<const char*> {};

TEST_P(NotSplit, LeavesTheAnswerAsItIs) { EXPECT_FALSE(split_float_array(GetParam(), "peaks")); }

// Each case gives no split: not an object, no such key, a key that is not an array, a non-number
// or nested element, an unclosed array, a missing comma, a trailing comma, an unterminated string,
// or empty text.
INSTANTIATE_TEST_SUITE_P(Answers, NotSplit,
                         ::testing::Values("null", "[1,2]", R"({"other":[1]})",
                                           R"({"peaks":"text"})", R"({"peaks":[1,"a"]})",
                                           R"({"peaks":[[1,2]]})", R"({"peaks":[1,2)",
                                           R"({"peaks":[1 2]})", R"({"peaks":[1,]})",
                                           R"({"a":"unterminated)", ""));

}  // namespace
}  // namespace quarnel::shell

#endif  // QUARNEL_HAS_SHELL
