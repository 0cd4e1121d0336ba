#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A C++ class of a small test library (libzarn_lazy_test_words.so) that zarn_sim_lazy_tests
// reaches only through member forwarders: a value parameter and a returned string that need
// copying, a const member, a reference returned, a virtual destructor, a constructor with an
// argument and a static member.
namespace zarn_lazy_test {

class Words {
 public:
  Words();
  explicit Words(std::string first);
  virtual ~Words();
  static std::string Describe(size_t count);
  Words& Add(std::string word);
  std::string Join(const std::string& separator, size_t from = 0) const;
  void Clear();

 private:
  std::vector<std::string> words_;
};

}  // namespace zarn_lazy_test
