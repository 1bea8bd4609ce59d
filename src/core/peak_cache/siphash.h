// SipHash-1-3 (one compression round per word, three finalisation rounds), fed as a stream.
// The result depends only on the concatenated bytes, not on how they were split into calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarnel::peak_cache {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  void write_u8(std::uint8_t v) { write(&v, 1); }
  /// Little-endian forms of the integers.
  void write_u16(std::uint16_t v);
  void write_u32(std::uint32_t v);
  void write_u64(std::uint64_t v);

  /// The hash of everything written so far (the hasher stays usable).
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    ///< bytes not yet forming a whole word, little-endian
  std::size_t tail_len_ = 0;  ///< how many (0 ... 7)
  std::uint64_t length_ = 0;  ///< bytes written in total
};

}  // namespace quarnel::peak_cache
