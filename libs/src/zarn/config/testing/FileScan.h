#pragma once

#include <string>
#include <vector>

namespace zarn::test {

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// The files under `directory` that hold `text` as it is or hex-encoded (the registry stand-in
// keeps value data as hex), for checks that a secret is never stored in the clear.
std::vector<std::string> FilesHolding(const std::string& directory, const std::string& text);

}  // namespace zarn::test
