/*
 * Tests reflection-driven JSON mapping. Each struct lists its members through a constexpr
 * JsonFields overload, chosen by a pointer of the struct's type, that returns a tuple of Field
 * entries holding a key, a member pointer and options. ToJson writes the fields in tuple order.
 * ReadJson fills a struct from a parsed Boost.JSON value, resets absent fields to zero, and
 * reports type or range errors with a dotted path. The options cover leaving empty values out,
 * writing null while a bool member is set, and keeping a member as raw JSON text.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tw {
namespace {

struct Inner {
  std::string Name;
  int Count = 0;
};
// The pointer argument is unnamed and only selects this overload for Inner.
constexpr auto JsonFields(const Inner*) {
  return std::make_tuple(Field("name", &Inner::Name), Field("count", &Inner::Count));
}

struct Outer {
  uint64_t Sequence = 0;
  int32_t Small = 0;
  bool Flag = false;
  double Ratio = 0;
  std::string Text;
  std::vector<Inner> Items;
  std::map<std::string, int64_t> Totals;
  std::optional<Inner> Maybe;
  std::string Note;
  std::vector<int> Tags;
};
constexpr auto JsonFields(const Outer*) {
  return std::make_tuple(
      Field("sequence", &Outer::Sequence), Field("small", &Outer::Small),
      Field("flag", &Outer::Flag), Field("ratio", &Outer::Ratio), Field("text", &Outer::Text),
      Field("items", &Outer::Items), Field("totals", &Outer::Totals), Field("maybe", &Outer::Maybe),
      Field("note", &Outer::Note, kOmitEmpty), Field("tags", &Outer::Tags, kOmitEmpty));
}

// Parses with Boost.JSON and reads into out. The tests reuse one Outer across calls to check that
// fields are reset rather than kept.
Status Read(std::string_view json, Outer& out) { return ReadJson(boost::json::parse(json), out); }

// A list that a flag can stand in for, and a member kept as JSON text.
struct Stripped {
  std::vector<int> List;
  std::map<std::string, int64_t> Counts;
  bool Omitted = false;
  std::string Raw;
  int Tail = 0;
};
// NullWhen ties list and counts to Omitted: while Omitted is true they are written as null, and
// reading null for either sets it. kRawJson makes Raw hold JSON text that is embedded as a value.
constexpr auto JsonFields(const Stripped*) {
  return std::make_tuple(Field("list", &Stripped::List).NullWhen(&Stripped::Omitted),
                         Field("counts", &Stripped::Counts).NullWhen(&Stripped::Omitted),
                         Field("raw", &Stripped::Raw, kOmitEmpty | kRawJson),
                         Field("tail", &Stripped::Tail));
}

TEST(JsonFieldsTest, WriteInDeclarationOrder) {
  Outer o;
  // The largest uint64 must be written exactly, with no loss through double.
  o.Sequence = 18446744073709551615ull;
  o.Small = -3;
  o.Flag = true;
  o.Ratio = 0.25;
  o.Text = "<x>";
  o.Items = {{"a", 1}};
  // std::map orders its keys, so totals is written a before b whatever the insertion order.
  o.Totals = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(ToJson(o),
            R"({"sequence":18446744073709551615,"small":-3,"flag":true,"ratio":0.25,)"
            R"("text":"\u003cx\u003e","items":[{"name":"a","count":1}],"totals":{"a":1,"b":2},)"
            R"("maybe":null})");

  // Empty values: plain fields are written, kOmitEmpty ones left out.
  Outer zero;
  // An unset Maybe is written as null rather than left out, because it has no kOmitEmpty.
  EXPECT_EQ(ToJson(zero), R"({"sequence":0,"small":0,"flag":false,"ratio":0,"text":"","items":[],)"
                          R"("totals":{},"maybe":null})");
  zero.Note = "n";
  // A vector holding only a zero is not empty, so tags is written even though its one element is
  // zero.
  zero.Tags = {0};
  zero.Maybe = Inner{};
  EXPECT_EQ(ToJson(zero), R"({"sequence":0,"small":0,"flag":false,"ratio":0,"text":"","items":[],)"
                          R"("totals":{},"maybe":{"name":"","count":0},"note":"n","tags":[0]})");
}

TEST(JsonFieldsTest, IndentedMatchesWriter) {
  Inner in{"x", 2};
  // An indent of 2 puts each field on its own line and a space after each colon.
  EXPECT_EQ(ToJson(in, 2), "{\n  \"name\": \"x\",\n  \"count\": 2\n}");
}

TEST(JsonFieldsTest, ReadIsLenient) {
  Outer o;
  o.Text = "stale";
  ASSERT_TRUE(
      Read(R"({"small":7,"unknown":{"deep":[1,2]},"items":[{"name":"i","extra":1}]})", o).ok());
  EXPECT_EQ(o.Small, 7);
  EXPECT_EQ(o.Text, "");  // absent: zero, not the old value
  EXPECT_EQ(o.Sequence, 0u);
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].Name, "i");
  EXPECT_EQ(o.Items[0].Count, 0);

  ASSERT_TRUE(
      Read(R"({"text":null,"items":null,"maybe":null,"totals":{"k":-5},"ratio":3})", o).ok());
  EXPECT_EQ(o.Text, "");
  EXPECT_TRUE(o.Items.empty());
  EXPECT_FALSE(o.Maybe.has_value());
  EXPECT_EQ(o.Totals.at("k"), -5);
  EXPECT_EQ(o.Ratio, 3.0);

  ASSERT_TRUE(Read(R"({"sequence":18446744073709551615,"maybe":{"count":4}})", o).ok());
  EXPECT_EQ(o.Sequence, 18446744073709551615ull);
  ASSERT_TRUE(o.Maybe.has_value());
  EXPECT_EQ(o.Maybe->Count, 4);

  // A whole null record is the zero record.
  o.Small = 9;
  ASSERT_TRUE(Read("null", o).ok());
  EXPECT_EQ(o.Small, 0);
}

TEST(JsonFieldsTest, ReadRejectsWrongTypesAndRanges) {
  // Each input breaks a different rule: a string or fraction in an integer field, one past the
  // int32 or uint64 range, a negative unsigned, 1e30 for uint64, 1 for a bool, the wrong container
  // kind, or a top-level array.
  const char* bad[] = {
      R"({"small":"7"})",
      R"({"small":1.5})",
      R"({"small":2147483648})",
      R"({"small":-2147483649})",
      R"({"sequence":-1})",
      R"({"sequence":18446744073709551616})",
      R"({"sequence":1e30})",
      R"({"flag":1})",
      R"({"text":5})",
      R"({"ratio":"1"})",
      R"({"items":{}})",
      R"({"items":[{"count":"x"}]})",
      R"({"totals":[]})",
      R"({"totals":{"a":true}})",
      R"([])",
  };
  for (const char* j : bad) {
    Outer o;
    EXPECT_FALSE(Read(j, o).ok()) << j;
  }
  Outer o;
  Status s = Read(R"({"items":[{"name":"a"},{"count":"x"}]})", o);
  // The path joins levels with dots and names the array index, so index 1 points at the second
  // item.
  EXPECT_EQ(s.message(), "cannot decode items.1.count: expected integer");
}

TEST(JsonFieldsTest, NullWhenFlagAndRawText) {
  Stripped s;
  s.List = {1};
  s.Raw = R"({"a":[1,2.5]})";
  EXPECT_EQ(ToJson(s), R"({"list":[1],"counts":{},"raw":{"a":[1,2.5]},"tail":0})");
  s.Omitted = true;
  s.List.clear();
  s.Raw.clear();
  // With Omitted set, list and counts are written as null, while the cleared Raw is left out
  // through kOmitEmpty.
  EXPECT_EQ(ToJson(s), R"({"list":null,"counts":null,"tail":0})");

  struct Case {
    const char* json;
    bool omitted;
    std::string raw;
  } cases[] = {
      {R"({"list":null})", true, ""},
      {R"({"counts":null,"list":[]})", true, ""},
      {R"({"list":[],"counts":{}})", false, ""},
      {R"({"raw":null})", false, ""},
      // Re-emitted compact, in the writer's escaping and number forms.
      {R"({"raw":{ "b" : ["<", 1E2, true] }})", false, R"({"b":["\u003c",100,true]})"},
      {R"({"raw":"x"})", false, R"("x")"},
  };
  // Only a null list or counts sets Omitted; empty [] and {} leave it false. Raw never keeps its
  // stale value, and a null raw reads as empty.
  for (const Case& c : cases) {
    Stripped back;
    back.Raw = "stale";
    ASSERT_TRUE(ReadJson(boost::json::parse(c.json), back).ok()) << c.json;
    EXPECT_EQ(back.Omitted, c.omitted) << c.json;
    EXPECT_EQ(back.Raw, c.raw) << c.json;
    // list ends up empty whether its input was null, empty or absent.
    EXPECT_TRUE(back.List.empty()) << c.json;
  }

  // A wrong type after a null list still fails with its path.
  Stripped back;
  Status st = ReadJson(boost::json::parse(R"({"list":null,"tail":"x"})"), back);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "cannot decode tail: expected integer");
}

}  // namespace
}  // namespace tw
