/*
 * Checks the forwarding macros and helpers against libraries that load and names that do not.
 * Forwarders for plain functions, members, constructors and destructors are defined first, so that
 * the tests call them with ordinary syntax. Each library handle and each forwarder's resolved
 * function is kept in a static, so a load failure is printed once per process: a test that looks
 * for that line must capture stderr before anything touches its missing library, and each of the
 * two missing names is used by one test only.
 */
#include "LazyLibrary.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "TestWords.h"

// Forwarders as a stand-in writes them: into zlib (not linked by this test, so the
// forwarders are the only way in), and into a library that does not exist.
namespace {

// The handle function called Missing does not clash with the fallback template, because the macros
// name zarn::lazy::Missing in full.
ZARN_LAZY_LIBRARY(Zlib, "libz.so.1")
ZARN_LAZY_LIBRARY(Missing, "libzarn-lazy-missing.so.0")
ZARN_LAZY_LIBRARY(WordsLibrary, ZARN_LAZY_TEST_WORDS)
ZARN_LAZY_LIBRARY(MissingWords, "libzarn-lazy-missing-words.so.0")

}  // namespace

// A class of the missing library, made here (no constructor of its own) to call its members.
namespace zarn_lazy_absent {
// The members return a number, a reference, an object and nothing, since each kind needs its own
// fallback when the library is absent.
struct Absent {
  int Count(int limit) const;
  Absent& Self();
  std::string Name() const;
  void Reset();
};
}  // namespace zarn_lazy_absent
namespace zarn_lazy_absent {
// A class of the missing library made in place: its constructor and destructor are the
// library's.
struct AbsentMade {
  explicit AbsentMade(int size);
  ~AbsentMade();
  static int Limit();
  // Stays unset when the constructor's forwarder finds no library, so it must not be read then.
  int size;
};
}  // namespace zarn_lazy_absent
using zarn_lazy_absent::Absent;
using zarn_lazy_absent::AbsentMade;

using zarn_lazy_test::Words;
// An empty `missing` turns the fallback of a void member into a plain return, while a reference
// falls back to *this because it cannot be null. Strings taken by value are moved on, so the
// library's function receives its own object without another copy of the text.
ZARN_LAZY_MEMBER(WordsLibrary, "_ZN14zarn_lazy_test5Words3AddENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
                 *this, Words&, Words, Add, (std::string word), , (std::move(word)))
ZARN_LAZY_MEMBER(WordsLibrary, "_ZNK14zarn_lazy_test5Words4JoinERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEm",
                 {}, std::string, Words, Join, (const std::string& separator, size_t from), const,
                 (separator, from))
ZARN_LAZY_MEMBER(WordsLibrary, "_ZN14zarn_lazy_test5Words5ClearEv", , void, Words, Clear, (), , ())
ZARN_LAZY_STATIC(WordsLibrary, "_ZN14zarn_lazy_test5Words8DescribeB5cxx11Em", "none",
                 std::string, Words, Describe, (size_t count), (count))
ZARN_LAZY_SPECIAL(WordsLibrary,
                  "_ZN14zarn_lazy_test5WordsC1ENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
                  (Words * object, std::string first), (object, std::move(first)))
ZARN_LAZY_SPECIAL(WordsLibrary, "_ZN14zarn_lazy_test5WordsD1Ev", (Words * object), (object))

ZARN_LAZY_MEMBER(MissingWords, "_ZNK16zarn_lazy_absent6Absent5CountEi", -7, int, Absent, Count,
                 (int limit), const, (limit))
ZARN_LAZY_MEMBER(MissingWords, "_ZN16zarn_lazy_absent6Absent4SelfEv", *this, Absent&, Absent, Self,
                 (), , ())
ZARN_LAZY_MEMBER(MissingWords, "_ZNK16zarn_lazy_absent6Absent4NameB5cxx11Ev", "none", std::string, Absent,
                 Name, (), const, ())
ZARN_LAZY_MEMBER(MissingWords, "_ZN16zarn_lazy_absent6Absent5ResetEv", , void, Absent, Reset, (), , ())
ZARN_LAZY_STATIC(MissingWords, "_ZN16zarn_lazy_absent10AbsentMade5LimitEv", -9, int, AbsentMade,
                 Limit, (), ())
ZARN_LAZY_SPECIAL(MissingWords, "_ZN16zarn_lazy_absent10AbsentMadeC1Ei",
                  (AbsentMade * object, int size), (object, size))
ZARN_LAZY_SPECIAL(MissingWords, "_ZN16zarn_lazy_absent10AbsentMadeD1Ev", (AbsentMade * object),
                  (object))

ZARN_LAZY_FORWARD(Zlib, 0, uLong, crc32, (uLong crc, const Bytef* buf, uInt len), (crc, buf, len))
ZARN_LAZY_FORWARD(Zlib, 0, const char*, zlibVersion, (), ())

extern "C" int zarn_lazy_missing_count(const char* text);
extern "C" const char* zarn_lazy_missing_name();
extern "C" void zarn_lazy_missing_reset();
// The same -5 is given to all the forwarders into this library, but only the int one returns it:
// the pointer comes back null and the void call just returns.
ZARN_LAZY_FORWARD(Missing, -5, int, zarn_lazy_missing_count, (const char* text), (text))
ZARN_LAZY_FORWARD(Missing, -5, const char*, zarn_lazy_missing_name, (), ())
ZARN_LAZY_FORWARD(Missing, -5, void, zarn_lazy_missing_reset, (), ())
struct MissingRecord {
  int number;
  const char* text;
};
extern "C" MissingRecord zarn_lazy_missing_record(int number);
// A record is a class type, so -5 is ignored here and the result is R{}: number 0, text null.
ZARN_LAZY_FORWARD(Missing, -5, MissingRecord, zarn_lazy_missing_record, (int number), (number))

TEST(LazyLibraryTest, APresentLibraryIsOpenedOnTheFirstCallAndEveryCallReachesIt) {
  const auto* abc = reinterpret_cast<const Bytef*>("abc");
  EXPECT_EQ(crc32(0, abc, 3), 0x352441c2u);
  // The checksum of "a" is passed in as the starting value for "bc", so both arguments and result
  // must survive two forwarded calls to match the checksum of "abc" in one go.
  EXPECT_EQ(crc32(crc32(0, abc, 1), abc + 1, 2), 0x352441c2u);
  // Holds only where the loaded zlib has the same version as the header this was compiled with.
  EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
}

TEST(LazyLibraryTest, AMissingLibraryIsReportedOnceAndItsCallsFailWithoutACrash) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(zarn_lazy_missing_count("x"), -5);
  EXPECT_EQ(zarn_lazy_missing_name(), nullptr);
  zarn_lazy_missing_reset();
  const MissingRecord record = zarn_lazy_missing_record(7);
  EXPECT_EQ(record.number, 0);
  EXPECT_EQ(record.text, nullptr);
  // A null handle gives null at once, before the process's global symbols are searched.
  EXPECT_EQ(zarn::lazy::ResolveData<const int>(Missing(), "zarn_lazy_missing_table"), nullptr);
  // The forwarder kept its null result from the first call, so this one neither tries the load
  // again nor prints.
  EXPECT_EQ(zarn_lazy_missing_count("y"), -5);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "Cannot load libzarn-lazy-missing.so.0: ";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // Searches from one character past the first match. The assertion above has to come first, as it
  // ensures that there is a match to start from.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "reported more than once";
}

TEST(LazyLibraryTest, AClassOfAPresentLibraryIsMadeAndCalledThroughItsMemberForwarders) {
  std::unique_ptr<Words> words(
      zarn::lazy::Construct<Words>(WordsLibrary(), "_ZN14zarn_lazy_test5WordsC1Ev"));
  ASSERT_NE(words, nullptr);
  std::string long_word(100, 'x');  // on the heap: the copy passed by value must be its own
  // Add's result must be the very object it was called on, which shows that `this` goes in and the
  // reference comes back unchanged.
  EXPECT_EQ(&words->Add("a").Add(long_word), words.get());
  // "start" was never added here: it comes from the library's default constructor, so its presence
  // shows that the constructor ran.
  EXPECT_EQ(words->Join(", "), "start, a, " + long_word);
  // Starting at index 1 leaves out "start", which shows that the second argument arrives too.
  EXPECT_EQ(words->Join("-", 1), "a-" + long_word);
  words->Clear();
  EXPECT_EQ(words->Join(","), "");
  words.reset();  // through the library's own virtual destructor
}

// An object made in place (on the stack, as a member) runs the library's constructor and
// destructor through their forwarders; a heap one may take constructor arguments.
TEST(LazyLibraryTest, ObjectsMadeInPlaceAndStaticMembersReachThePresentLibrary) {
  {
    // The inner scope ends this object's life before the heap object is made, so the destructor's
    // forwarder runs here as well as the constructor's.
    Words words(std::string(100, 'f'));  // a long argument: its copy must be the library's own
    EXPECT_EQ(words.Add("b").Join(","), std::string(100, 'f') + ",b");
  }
  // Construct deduces the constructor's parameter types from its arguments, so a std::string must
  // be passed: a bare literal would call the constructor through a type taking const char*, which
  // does not match the symbol.
  std::unique_ptr<Words> words(zarn::lazy::Construct<Words>(
      WordsLibrary(),
      "_ZN14zarn_lazy_test5WordsC1ENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
      std::string("first")));
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(words->Join(","), "first");
  EXPECT_EQ(Words::Describe(3), "3 words");
}

TEST(LazyLibraryTest, AMissingClassLibraryIsReportedOnceAndItsMembersFailWithoutACrash) {
  testing::internal::CaptureStderr();
  // This is the first use of the missing library, so the report is printed here. Construct returns
  // before allocating anything, and every later call finds the kept null handle.
  EXPECT_EQ(zarn::lazy::Construct<Words>(MissingWords(), "_ZN14zarn_lazy_test5WordsC1Ev"),
            nullptr);
  Absent absent;
  EXPECT_EQ(absent.Count(3), -7);
  EXPECT_EQ(&absent.Self(), &absent);
  EXPECT_EQ(absent.Name(), "none");
  absent.Reset();
  EXPECT_EQ(AbsentMade::Limit(), -9);
  { AbsentMade made(3); }  // neither made nor unmade: no crash
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "Cannot load libzarn-lazy-missing-words.so.0: ";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "reported more than once";
  // ResolveMember reports a missing symbol only when its library did load, so the failed members
  // above add no lines of their own.
  EXPECT_EQ(log.find("Cannot find"), std::string::npos) << log;
}

TEST(LazyLibraryTest, AMemberMissingFromALoadedLibraryIsReported) {
  testing::internal::CaptureStderr();
  using Join = zarn::lazy::MemberFunction<decltype(&Words::Join)>::Type;
  // The type is that of the real Join, but the symbol is one the library does not define. Calling
  // ResolveMember directly leaves the Join forwarder and its kept pointer untouched.
  EXPECT_EQ(zarn::lazy::ResolveMember<Join>(WordsLibrary(), "_ZNK14zarn_lazy_test5Words4JoinEv"),
            nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Cannot find _ZNK14zarn_lazy_test5Words4JoinEv: "), std::string::npos) << log;
}
