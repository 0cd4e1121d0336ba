#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarn/base/Logger.h"

namespace zarn {

// One statistics report of a peer connection (the local library's, or the one a viewer sends),
// parsed, with the few lookups the session makes. A report is an array of entries, each an
// object with at least "type" and "id". Any JSON may arrive from a viewer: a document that is not
// an array has no entries, and no lookup throws. Not locked: one thread at a time.
class StatsPeerConnectionJSON {
 public:
  using Entry = nlohmann::json;
  // Member name and the text expected for it.
  using Conditions = std::vector<std::pair<std::string, std::string>>;

  // Documents nested deeper than this are refused as unparseable.
  static constexpr int kMaxDepth = 64;

  // Logs on a child "stats_json" of `log`.
  explicit StatsPeerConnectionJSON(const LogComponentPtr& log);

  // Replaces the document. A text that does not parse logs "Could not parse json: <error>" and
  // leaves no document. True when the document holds something: a non-empty array or object, or
  // a single value other than null.
  bool Parse(const std::string& text);

  // The entries of which every condition's member reads as the expected text, in document order.
  // The pointers stay valid until the next Parse.
  std::vector<const Entry*> FindEntries(const Conditions& conditions) const;

  // An object's member as text: a string as it is, an integer in decimal, a floating-point
  // number with six decimals; anything else (no object, no member, null, a boolean, an array or
  // an object) gives `fallback`.
  static std::string GetMemberText(const Entry& entry, const std::string& name,
                                   const std::string& fallback);

  // The whole document as compact JSON text; "null" when there is none.
  std::string Serialize() const;
  // `entries` as one compact JSON array.
  static std::string SerializeEntries(const std::vector<const Entry*>& entries);

  // "selectedCandidatePairId" of the first "transport" entry; empty when there is none.
  std::string GetSelectedCandidatePairId() const;
  // "Local:<candidate>, Remote: <candidate>" for the selected pair, each candidate entry in
  // compact JSON without its "timestamp"; empty when any link of the chain is missing.
  std::string GetSelectedCandidatePairInfo() const;

 private:
  nlohmann::json document_;
  LogComponentPtr log_;
};

}  // namespace zarn
