#pragma once
// Errors are values: an empty text means success, any other text is the failure.
#include <string>

using Error = std::string;

template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return err.empty(); }
};
