#include "zarn/net/FileInputStream.h"

#include "zarn/base/FileSystem.h"

namespace zarn {

FileInputStream::~FileInputStream() {
  if (file) std::fclose(file);
}

std::unique_ptr<StaticMemoryStream> ReadWholeFile(const std::string& path) {
  FileInfo info;
  if (!GetFileInfo(path, info)) return nullptr;
  const auto size = static_cast<uint64_t>(info.size);
  if (size > kMaxWholeFileSize) return nullptr;
  auto stream = StaticMemoryStream::CreateOwned(size);
  if (!stream) return nullptr;
  FileInputStream input(std::fopen(path.c_str(), "rb"));
  if (!input.file) return nullptr;
  // The stream's buffer is its own and still unwritten: the input side exposes all of it.
  auto* buffer = const_cast<uint8_t*>(stream->Data());
  if (size > 0 && std::fread(buffer, static_cast<size_t>(size), 1, input.file) != 1) return nullptr;
  return stream;
}

}  // namespace zarn
