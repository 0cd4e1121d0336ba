/*
 * Feeds literal JSON texts to the report parser and checks what its lookups return for complete,
 * broken, deeply nested and unexpected documents. The fixture gives each test a new parser that
 * logs to a captured component, so a test can count the logged errors as well as check results.
 * The tests of the selected pair start from a report with a complete chain from the transport to
 * both candidates; others cut that chain or send something that is not an array.
 */
#include "zarn/protocol/rtc/peer/StatsPeerConnectionJSON.h"

#include <gtest/gtest.h>

#include <string>

#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

// The transport selects CP1, the second pair. Taking the first pair instead would lead to L0 and
// R0, which have no entries, and so to an empty description.
const char* kReport = R"([
  {"type":"codec","id":"C1","mimeType":"video/VP8"},
  {"type":"transport","id":"T1","selectedCandidatePairId":"CP1"},
  {"type":"candidate-pair","id":"CP0","localCandidateId":"L0","remoteCandidateId":"R0"},
  {"type":"candidate-pair","id":"CP1","localCandidateId":"L1","remoteCandidateId":"R1"},
  {"type":"local-candidate","id":"L1","timestamp":1700000000000.5,"port":50000,
   "address":"192.0.2.1","candidateType":"host"},
  {"type":"remote-candidate","id":"R1","timestamp":1700000000000,"port":3478,
   "address":"198.51.100.7"}
])";

class StatsPeerConnectionJSONTest : public ::testing::Test {
 protected:
  // The parser logs nothing but parse failures on this component, so the number of messages is the
  // number of refused texts.
  std::vector<std::string> Errors() { return capture_->Messages("stats_json"); }

  test::ScopedLogCapture capture_;
  // Declared before stats_, whose constructor makes its child component from it.
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("stats_test", {});
  StatsPeerConnectionJSON stats_{log_};
};

TEST_F(StatsPeerConnectionJSONTest, ParseIsTrueOnlyForADocumentThatHoldsSomething) {
  // Only the outermost value counts: an array with one empty object holds something, and so do 0,
  // false and an empty string.
  const std::pair<const char*, bool> cases[] = {
      {"[]", false},       {"{}", false}, {"null", false}, {" [ {} ] ", true},
      {"{\"a\":1}", true}, {"0", true},   {"false", true}, {"\"\"", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(stats_.Parse(text), expected) << text;
  // Empty documents give false but are valid JSON, so none of them is logged as an error.
  EXPECT_TRUE(Errors().empty());
}

TEST_F(StatsPeerConnectionJSONTest, UnparseableTextLogsOneErrorAndLeavesNoDocument) {
  // A good report comes first, so that the empty lookups below prove that the failed Parse dropped
  // it.
  ASSERT_TRUE(stats_.Parse(kReport));
  EXPECT_FALSE(stats_.Parse("[{\"type\":\"transport\""));
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // JSON library's own wording open.
  EXPECT_EQ(errors[0].rfind("Could not parse json: ", 0), 0u) << errors[0];
  EXPECT_TRUE(stats_.FindEntries({}).empty());
  EXPECT_EQ(stats_.GetSelectedCandidatePairId(), "");
  EXPECT_EQ(stats_.GetSelectedCandidatePairInfo(), "");
}

TEST_F(StatsPeerConnectionJSONTest, DeeplyNestedTextIsRefusedWithoutBuildingIt) {
  // 100000 levels against a limit of 64: the scan gives up at the 65th bracket, before the parser
  // sees the text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(stats_.Parse(deep));
  EXPECT_EQ(Errors().size(), 1u);
  // Brackets inside strings do not count.
  const std::string quoted = "[\"" + std::string(1000, '[') + "\\\"\"]";
  // The 1000 brackets and the escaped quote all lie inside one string, so the real depth is 1.
  EXPECT_TRUE(stats_.Parse(quoted));
}

TEST_F(StatsPeerConnectionJSONTest, MemberTextByValueType) {
  // The value of "u" is the largest unsigned 64-bit number, which no signed type of that size can
  // hold; it checks that unsigned values are converted as such.
  const auto entry = nlohmann::json::parse(
      R"({"s":"text","i":-7,"u":18446744073709551615,"f":1.5,"n":null,"b":true,"a":[1],"o":{}})");
  const std::pair<const char*, const char*> cases[] = {
      {"s", "text"},     {"i", "-7"}, {"u", "18446744073709551615"},
      {"f", "1.500000"}, {"n", "fb"}, {"b", "fb"},
      {"a", "fb"},       {"o", "fb"}, {"missing", "fb"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(StatsPeerConnectionJSON::GetMemberText(entry, name, "fb"), text) << name;
  }
  // An entry that is not an object gives the fallback instead of throwing.
  EXPECT_EQ(StatsPeerConnectionJSON::GetMemberText(nlohmann::json::array(), "s", "fb"), "fb");
}

TEST_F(StatsPeerConnectionJSONTest, FindEntriesMatchesEveryConditionAsText) {
  ASSERT_TRUE(stats_.Parse(R"([{"type":"a","id":7},{"type":"a","id":"7"},{"type":"b","id":7},
                               {"id":7},"7",[7]])"));
  // The third entry fails on its type, and the fourth has none. The bare string and the inner
  // array have no members, so they read as empty text and fail too.
  const auto found = stats_.FindEntries({{"type", "a"}, {"id", "7"}});
  ASSERT_EQ(found.size(), 2u);
  // The entries found are the originals, so one id is still a number and the other a string.
  EXPECT_EQ((*found[0])["id"], 7);
  EXPECT_EQ((*found[1])["id"], "7");
  // Without conditions nothing can fail, so all six elements match, even the two that are not
  // objects.
  EXPECT_EQ(stats_.FindEntries({}).size(), 6u);
}

TEST_F(StatsPeerConnectionJSONTest, SelectedPairDescribesItsCandidatesWithoutTimestamps) {
  ASSERT_TRUE(stats_.Parse(kReport));
  EXPECT_EQ(stats_.GetSelectedCandidatePairId(), "CP1");
  // The JSON library keeps members sorted by name, so "address" leads although the report has it
  // after "port".
  EXPECT_EQ(stats_.GetSelectedCandidatePairInfo(),
            R"(Local:{"address":"192.0.2.1","candidateType":"host","id":"L1","port":50000,)"
            R"("type":"local-candidate"}, Remote: {"address":"198.51.100.7","id":"R1",)"
            R"("port":3478,"type":"remote-candidate"})");
  // The document itself keeps its timestamps.
  EXPECT_TRUE(stats_.FindEntries({{"id", "L1"}}).front()->contains("timestamp"));
}

TEST_F(StatsPeerConnectionJSONTest, BrokenChainsGiveEmptyTexts) {
  // No selectedCandidatePairId: the pair looked for has an empty (or no) id.
  ASSERT_TRUE(stats_.Parse(R"([{"type":"transport","id":"T1"},
      {"type":"candidate-pair","id":"CP1","localCandidateId":"L1","remoteCandidateId":"R1"}])"));
  EXPECT_EQ(stats_.GetSelectedCandidatePairId(), "");
  EXPECT_EQ(stats_.GetSelectedCandidatePairInfo(), "");
  // Local candidate missing, remote present.
  ASSERT_TRUE(stats_.Parse(R"([{"type":"transport","selectedCandidatePairId":"CP1"},
      {"type":"candidate-pair","id":"CP1","localCandidateId":"L1","remoteCandidateId":"R1"},
      {"type":"remote-candidate","id":"R1","address":"198.51.100.7"}])"));
  // The id is read from the transport alone, so it is still given when the description fails
  // further down the chain.
  EXPECT_EQ(stats_.GetSelectedCandidatePairId(), "CP1");
  EXPECT_EQ(stats_.GetSelectedCandidatePairInfo(), "");
}

// What a viewer may send instead of a report: no entries, nothing thrown.
TEST_F(StatsPeerConnectionJSONTest, DocumentsThatAreNotArraysHaveNoEntries) {
  // The first text has the members of a transport entry, but at the top level and not inside an
  // array, so it must not be taken for one.
  for (const char* text : {R"({"type":"transport","selectedCandidatePairId":"CP1"})",
                           R"("transport")", "42", "true"}) {
    // Parse is true for these, since they do hold a value; that alone does not mean there are
    // entries.
    ASSERT_TRUE(stats_.Parse(text)) << text;
    EXPECT_TRUE(stats_.FindEntries({}).empty()) << text;
    EXPECT_TRUE(stats_.FindEntries({{"type", "transport"}}).empty()) << text;
    EXPECT_EQ(stats_.GetSelectedCandidatePairId(), "") << text;
    EXPECT_EQ(stats_.GetSelectedCandidatePairInfo(), "") << text;
  }
}

}  // namespace
}  // namespace zarn
