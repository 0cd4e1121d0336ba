/*
 * Builds a mutable, null-terminated argc/argv pair for tests, and the same arguments as a
 * QStringList, from one list of strings.
 */
#pragma once

#include <QStringList>

#include <initializer_list>
#include <string>
#include <vector>

namespace zarn::test {

// An argument vector as the host passes it, the program name first.
class Arguments {
 public:
  Arguments(std::initializer_list<std::string> arguments) : strings_{"ZarnConnect"} {
    strings_.insert(strings_.end(), arguments);
    // Taken only after the last insert, since a reallocation of strings_ would leave the pointers
    // dangling.
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings_.size()); }
  char** argv() { return pointers_.data(); }
  QStringList List() const {
    QStringList list;
    for (const auto& s : strings_) list << QString::fromStdString(s);
    return list;
  }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

}  // namespace zarn::test
