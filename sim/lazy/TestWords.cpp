/*
 * Keeps words in the order added, duplicates included, and joins them on request; a default-made
 * list already holds one word.
 */
#include "TestWords.h"

namespace zarn_lazy_test {

Words::Words() { words_.emplace_back("start"); }

Words::Words(std::string first) { words_.push_back(std::move(first)); }

Words::~Words() = default;

std::string Words::Describe(size_t count) { return std::to_string(count) + " words"; }

Words& Words::Add(std::string word) {
  words_.push_back(std::move(word));
  return *this;
}

std::string Words::Join(const std::string& separator, size_t from) const {
  std::string text;
  // The separator precedes each word except the one at `from`: start, a, b from 1 with "-" gives
  // "a-b". A `from` at or past the end gives empty text.
  for (size_t i = from; i < words_.size(); ++i) text += (i == from ? "" : separator) + words_[i];
  return text;
}

void Words::Clear() { words_.clear(); }

}  // namespace zarn_lazy_test
