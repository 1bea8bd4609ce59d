// Splits a waveform answer into its JSON text without the peak values and the values
// themselves, so that they can travel to the page as binary 32-bit floats (measured: a
// million floats reach the page several times faster as base64 binary than as JSON text).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::shell {

struct SplitAnswer {
  std::string skeleton;       ///< the answer with the array replaced by null
  std::vector<float> values;  ///< the array's numbers; a null element becomes NaN
};

/// Takes the array of numbers under top-level key `key` out of the JSON object text `json`
/// (compact or not). Nullopt when `json` is not an object with such an array; then the answer
/// is sent as it is. Each number is read as the nearest 32-bit float, which is exact for
/// numbers written as the shortest text of a float.
std::optional<SplitAnswer> split_float_array(std::string_view json, std::string_view key);

}  // namespace quarnel::shell
