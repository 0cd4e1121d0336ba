/*
 * Reads files whole and searches a directory tree for a text, either as it is or as lower-case
 * hex.
 */
#include "zarn/config/testing/FileScan.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zarn::test {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> FilesHolding(const std::string& directory, const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Taking bytes as unsigned keeps the shift from giving a negative index; 'K' (0x4B) becomes
  // "4b". An empty text is found in every regular file.
  for (unsigned char c : text) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  std::vector<std::string> found;
  for (const auto& file : std::filesystem::recursive_directory_iterator(directory)) {
    if (!file.is_regular_file()) continue;
    const std::string content = ReadWholeFile(file.path().string());
    if (content.find(text) != std::string::npos || content.find(hex) != std::string::npos)
      found.push_back(file.path().string());
  }
  return found;
}

}  // namespace zarn::test
