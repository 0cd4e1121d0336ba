#pragma once

#include <initializer_list>
#include <string>

namespace zarn::test {

// Wire bytes written out one by one in a test.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace zarn::test
