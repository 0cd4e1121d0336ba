/*
 * Holds one parsed statistics report and answers lookups on it. Parse measures the nesting on the
 * raw text before it builds anything, and a refused or malformed text leaves a null document, in
 * which later lookups simply find nothing. FindEntries is the base of the other lookups: it
 * compares members as text through GetMemberText, and the selected pair is found by chaining such
 * searches from the transport to the pair and on to its two candidates.
 */
#include "zarn/protocol/rtc/peer/StatsPeerConnectionJSON.h"

#include <string_view>

namespace zarn {
namespace {

// Whether the text nests arrays and objects deeper than `limit` (brackets inside strings do not
// count). Copying and writing a document recurse once per level, so such a document is refused
// before it is built.
bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 64, the 64th open bracket still passes and the 65th ends the scan.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

StatsPeerConnectionJSON::StatsPeerConnectionJSON(const LogComponentPtr& log)
    : log_(log->CreateChild("stats_json")) {}

bool StatsPeerConnectionJSON::Parse(const std::string& text) {
  // Cleared first, so that the early return for deep nesting also drops the previous report.
  document_ = nullptr;
  if (NestsDeeperThan(text, kMaxDepth)) {
    log_->Log(Logger::Error, "Could not parse json: {}",
              "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    return false;
  }
  try {
    document_ = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    document_ = nullptr;
    log_->Log(Logger::Error, "Could not parse json: {}", e.what());
    return false;
  }
  // The text "null" parses without an error, so it gives false but logs nothing.
  if (document_.is_null()) return false;
  if (document_.is_array() || document_.is_object()) return !document_.empty();
  return true;
}

std::string StatsPeerConnectionJSON::Serialize() const {
  // An indent of -1 puts everything on one line; the replace handler substitutes invalid UTF-8,
  // where the default one would throw.
  return document_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StatsPeerConnectionJSON::SerializeEntries(const std::vector<const Entry*>& entries) {
  nlohmann::json array = nlohmann::json::array();
  for (const Entry* entry : entries) array.push_back(*entry);
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StatsPeerConnectionJSON::GetMemberText(const Entry& entry, const std::string& name,
                                                   const std::string& fallback) {
  if (!entry.is_object()) return fallback;
  const auto member = entry.find(name);
  if (member == entry.end()) return fallback;
  if (member->is_string()) return member->get_ref<const std::string&>();
  // Asked before is_number_integer, which is true for unsigned values too: read as int64_t,
  // 18446744073709551615 would come out as -1.
  if (member->is_number_unsigned()) return std::to_string(member->get<uint64_t>());
  if (member->is_number_integer()) return std::to_string(member->get<int64_t>());
  if (member->is_number_float()) return std::to_string(member->get<double>());
  return fallback;
}

std::vector<const StatsPeerConnectionJSON::Entry*> StatsPeerConnectionJSON::FindEntries(
    const Conditions& conditions) const {
  std::vector<const Entry*> found;
  // Needed because the loop below would also run over the member values of an object, or once over
  // a single value.
  if (!document_.is_array()) return found;
  for (const Entry& entry : document_) {
    bool matches = true;
    for (const auto& [name, expected] : conditions) {
      // A missing member reads as empty text, so an expected empty text also matches entries
      // without that member. The number 7 and the string "7" both match "7".
      if (GetMemberText(entry, name, {}) != expected) {
        matches = false;
        break;
      }
    }
    if (matches) found.push_back(&entry);
  }
  return found;
}

std::string StatsPeerConnectionJSON::GetSelectedCandidatePairId() const {
  const auto transports = FindEntries({{"type", "transport"}});
  if (transports.empty()) return {};
  // If there are several transports, the first in document order decides.
  return GetMemberText(*transports.front(), "selectedCandidatePairId", {});
}

std::string StatsPeerConnectionJSON::GetSelectedCandidatePairInfo() const {
  const auto transports = FindEntries({{"type", "transport"}});
  if (transports.empty()) return {};
  const std::string pairId = GetMemberText(*transports.front(), "selectedCandidatePairId", {});

  const auto pairs = FindEntries({{"type", "candidate-pair"}, {"id", pairId}});
  if (pairs.empty()) return {};
  const std::string localId = GetMemberText(*pairs.front(), "localCandidateId", {});
  const std::string remoteId = GetMemberText(*pairs.front(), "remoteCandidateId", {});

  const auto locals = FindEntries({{"type", "local-candidate"}, {"id", localId}});
  if (locals.empty()) return {};
  const auto remotes = FindEntries({{"type", "remote-candidate"}, {"id", remoteId}});
  if (remotes.empty()) return {};

  auto compact = [](const Entry& candidate) {
    // Works on a copy so that the document keeps its timestamps. The candidate is certain to be an
    // object, as erasing by key requires: it matched a non-empty "type", which only an object can
    // give.
    Entry copy = candidate;
    copy.erase("timestamp");
    return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return "Local:" + compact(*locals.front()) + ", Remote: " + compact(*remotes.front());
}

}  // namespace zarn
