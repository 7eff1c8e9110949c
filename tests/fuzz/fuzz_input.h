#pragma once
// Cuts one fuzz input into the pieces an entry point needs: a leading selector byte,
// then texts separated by NUL bytes, the last one running to the end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  unsigned char Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string Text() {
    const auto end = rest_.find('\0');
    std::string out(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return out;
  }
  std::string Rest() {
    std::string out(rest_);
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

// A broken property is a crash, so the fuzzer keeps the input that shows it.
inline void Require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace fuzz
