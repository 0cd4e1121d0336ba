/*
 * Builds session descriptions and ICE candidates from text, returning null for text that fails a
 * light check. The SDP check looks at the shape of the lines and not at their meaning, and the
 * text is kept unchanged for ToString. A candidate line is split at white space and its fields are
 * taken by position, after CandidateLineType has made sure they are there.
 */
#include <sstream>
#include <vector>

#include "PcInternal.h"
#include "webrtc/Jsep.h"

namespace webrtc {
namespace {

std::vector<std::string> Tokens(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string token; in >> token;) out.push_back(token);
  return out;
}

class SessionDescription : public SessionDescriptionInterface {
 public:
  SessionDescription(std::string type, std::string sdp)
      : type_(std::move(type)), sdp_(std::move(sdp)) {}
  std::string type() const override { return type_; }
  bool ToString(std::string* out) const override {
    if (!out) return false;
    *out = sdp_;
    return true;
  }

 private:
  const std::string type_;
  const std::string sdp_;
};

class IceCandidate : public IceCandidateInterface {
 public:
  IceCandidate(std::string mid, int index, std::string line, cricket::Candidate candidate)
      : mid_(std::move(mid)),
        index_(index),
        line_(std::move(line)),
        candidate_(std::move(candidate)) {}
  std::string sdp_mid() const override { return mid_; }
  int sdp_mline_index() const override { return index_; }
  const cricket::Candidate& candidate() const override { return candidate_; }
  bool ToString(std::string* out) const override {
    if (!out) return false;
    *out = line_;
    return true;
  }

 private:
  const std::string mid_;
  const int index_;
  const std::string line_;
  const cricket::Candidate candidate_;
};

// Every line must be "<letter>=..."; the first one "v=0".
bool LooksLikeSdp(const std::string& sdp) {
  std::istringstream in(sdp);
  std::string line;
  bool first = true;
  bool any = false;
  while (std::getline(in, line)) {
    // getline splits at the line feed, so SDP with CRLF endings still has its carriage return
    // here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // "m=audio" passes; "M=audio", "m" and "m audio" do not.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return false;
    if (first && line != "v=0") return false;
    first = false;
    any = true;
  }
  // Text that is empty or has just blank lines is refused.
  return any;
}

}  // namespace

namespace internal {

// Returns the type word of a candidate line, with or without "a=", or an empty string if the line
// is not usable. Callers rely on a non-empty result meaning at least eight tokens.
std::string CandidateLineType(const std::string& line) {
  std::string text = line;
  if (text.rfind("a=", 0) == 0) text = text.substr(2);
  if (text.rfind("candidate:", 0) != 0) return {};
  const std::vector<std::string> tokens = Tokens(text);
  // Counting from 0, token 2 is the protocol, 4 the address, 5 the port, 6 the word "typ" and 7
  // the type.
  if (tokens.size() < 8 || tokens[6] != "typ") return {};
  if (OldCandidateTypeName(tokens[7]).empty()) return {};
  return tokens[7];
}

}  // namespace internal

// The caller owns the returned object. The type is matched exactly, so "Offer" gives null.
SessionDescriptionInterface* CreateSessionDescription(const std::string& type,
                                                      const std::string& sdp) {
  if (type != "offer" && type != "pranswer" && type != "answer") return nullptr;
  if (!LooksLikeSdp(sdp)) return nullptr;
  return new SessionDescription(type, sdp);
}

IceCandidateInterface* CreateIceCandidate(const std::string& sdpMid, int sdpMLineIndex,
                                          const std::string& line) {
  const std::string type = internal::CandidateLineType(line);
  if (type.empty()) return nullptr;
  // Drops the prefix just as CandidateLineType does. The candidate's ToString therefore gives the
  // line without "a=".
  std::string text = line.rfind("a=", 0) == 0 ? line.substr(2) : line;
  const std::vector<std::string> tokens = Tokens(text);
  int port = 0;
  try {
    // Throws if the token does not start with a number or does not fit an int; either way the line
    // is refused.
    port = std::stoi(tokens[5]);
  } catch (...) {
    return nullptr;
  }
  return new IceCandidate(
      sdpMid, sdpMLineIndex, text,
      cricket::Candidate(internal::OldCandidateTypeName(type), tokens[4], port, tokens[2]));
}

}  // namespace webrtc
