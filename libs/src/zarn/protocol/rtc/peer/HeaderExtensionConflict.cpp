/*
 * Looks for an RTP header extension id with two URIs inside one bundle, working on the raw session
 * description text. Find first reads all lines into bundle groups and media sections, with
 * ReadMapping parsing each section's extmap lines. Only then does it compare, group by group,
 * because the groups name sections that come later in the text.
 */
#include "zarn/protocol/rtc/peer/HeaderExtensionConflict.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

namespace zarn {

namespace {

struct Section {
  std::string mid;
  std::vector<std::pair<int, std::string>> mappings;  // id, extension URI
};

// "a=extmap:<id>[/<direction>] <uri> [<attributes>]": the id and the URI, or nothing.
std::optional<std::pair<int, std::string>> ReadMapping(const std::string& line) {
  constexpr std::string_view kPrefix = "a=extmap:";
  size_t at = kPrefix.size();
  int id = 0;
  size_t digits = 0;
  // Four digits at most keep the id small enough for int. A longer number such as 99999 stops
  // before its fifth digit, which is neither '/' nor a space, so the line is rejected below.
  while (at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 4) {
    id = id * 10 + (line[at++] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (at < line.size() && line[at] == '/') at = line.find(' ', at);
  if (at == std::string::npos || at >= line.size() || line[at] != ' ') return std::nullopt;
  const size_t start = at + 1;
  const size_t end = line.find(' ', start);
  std::string uri = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (uri.empty()) return std::nullopt;
  return std::make_pair(id, std::move(uri));
}

}  // namespace

std::optional<HeaderExtensionConflict> HeaderExtensionConflict::Find(const std::string& sdp) {
  std::vector<std::vector<std::string>> groups;
  std::vector<Section> sections;
  std::istringstream text(sdp);
  std::string line;
  while (std::getline(text, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      sections.emplace_back();
    } else if (sections.empty()) {
      // Before the first "m=" line only bundle groups are kept; 14 is the length of
      // "a=group:BUNDLE", so " a v" remains and splits into a and v.
      if (line.rfind("a=group:BUNDLE", 0) != 0) continue;
      std::istringstream mids(line.substr(14));
      std::vector<std::string>& group = groups.emplace_back();
      for (std::string mid; mids >> mid;) group.push_back(mid);
    } else if (line.rfind("a=mid:", 0) == 0) {
      sections.back().mid = line.substr(6);
    } else if (line.rfind("a=extmap:", 0) == 0) {
      if (auto mapping = ReadMapping(line)) sections.back().mappings.push_back(*mapping);
    }
  }
  for (const std::vector<std::string>& group : groups) {
    // A fresh map for each group lets separate bundles use the same id differently.
    std::map<int, std::string> meanings;
    for (const Section& section : sections) {
      if (section.mid.empty() || std::find(group.begin(), group.end(), section.mid) == group.end())
        continue;
      for (const auto& [id, uri] : section.mappings) {
        // emplace leaves an existing entry alone, so known holds the earlier URI. If audio maps 2
        // to A and video maps 2 to B, the result is {2, A, B}; a repeated A passes.
        auto [known, added] = meanings.emplace(id, uri);
        if (!added && known->second != uri) return HeaderExtensionConflict{id, known->second, uri};
      }
    }
  }
  return std::nullopt;
}

std::string HeaderExtensionConflict::Describe() const {
  return fmt::format("header extension id {} means both {} and {} in one bundle", id, first,
                     second);
}

}  // namespace zarn
