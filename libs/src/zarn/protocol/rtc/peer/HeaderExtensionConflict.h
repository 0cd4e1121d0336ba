#pragma once

#include <optional>
#include <string>

namespace zarn {

// An RTP header extension id that a session description gives two meanings inside one BUNDLE
// group, as a client does that numbers each media section's extensions from 1. The real-time
// engine keeps one id-to-extension map per bundled transport: it takes such a description, but
// cannot make a later one of its own on it, so the host refuses it at once.
struct HeaderExtensionConflict {
  int id = 0;
  std::string first;   // the extension the id names first, in section order
  std::string second;  // the other extension it names

  // The first conflict in the description text `sdp` (lines ending in "\r\n" or "\n"); none when
  // every BUNDLE group keeps one meaning per id. Only "a=extmap" lines of sections that a group
  // names count: sections outside any group have transports of their own, and session-level
  // mappings apply alike to every section. Lines that do not read as a mapping are left to the
  // engine, which refuses them itself.
  static std::optional<HeaderExtensionConflict> Find(const std::string& sdp);

  // "header extension id <id> means both <first> and <second> in one bundle"
  std::string Describe() const;
};

}  // namespace zarn
