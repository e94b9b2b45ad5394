// The input of a generating fuzzer, read as a stream of choices: each pick takes one
// byte, and an input that has run out keeps answering 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzing {

class Bytes {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool empty() const { return i_ >= n_; }
  unsigned next() { return i_ < n_ ? d_[i_++] : 0; }
  unsigned pick(unsigned n) { return next() % n; }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

}  // namespace fuzzing
