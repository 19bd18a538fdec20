/*
 * Checks the checksum and text helpers against exact expected values, so a change in format,
 * rounding or order shows up as a failed comparison. The tests share no state; those with several
 * inputs run a small table and name the failing row through SCOPED_TRACE. The response printer
 * writes to stdout, so its test captures the output around a call and checks the returned error
 * and the text separately.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "util/checksum.hpp"
#include "util/text.hpp"

namespace zarn::util {
namespace {

TEST(Checksum, DigestsAndHmac) {
  EXPECT_EQ(ComputeSHA256Checksum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::istringstream in("abc");
  EXPECT_EQ(*FileSHA256Checksum(in), ComputeSHA256Checksum("abc"));
  EXPECT_EQ(ComputeSHA256Checksum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  std::string mac = ComputeHmac256("what do ya want for nothing?", "Jefe");
  EXPECT_EQ(mac, "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  // A 32-byte MAC in base64 takes 11 groups of 4 characters, so 44, padding included.
  EXPECT_EQ(ComputeHmac256("", "").size(), 44u);
}

TEST(TextRoutines, CamelCaseSecondsAndVersions) {
  struct Camel {
    std::string in, want;
  };
  for (const auto& c : std::vector<Camel>{{"my-svc_name", "mySvcName"},
                                          {"foo-9bar", "foo9bar"},
                                          {"x--Y", "xY"},
                                          {"", ""},
                                          {"---", ""},
                                          {"é-a", "a"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CamelCase(c.in), c.want);
  }
  EXPECT_EQ(ConvertSeconds(183), "0d 0:3:3");
  EXPECT_EQ(ConvertSeconds(59), "0d 0:0:59");
  EXPECT_EQ(ConvertSeconds(86400), "1d 0:0:0");

  // The trailing empty string is the free slot and the last argument is its index. 2.10 goes after
  // 2.9, which a plain string comparison would not do.
  std::vector<std::string> s = {"2.2", "2.9", ""};
  InsertVersion(s, "2.10", 2);
  EXPECT_EQ(s, (std::vector<std::string>{"2.2", "2.9", "2.10"}));
  std::vector<std::string> t = {"2.0", ""};
  InsertVersion(t, "1.5", 1);
  EXPECT_EQ(t, (std::vector<std::string>{"1.5", "2.0"}));
  std::vector<std::string> u = {"2.2", ""};
  InsertVersion(u, "2.2", 1);
  EXPECT_EQ(u, (std::vector<std::string>{"2.2", "2.2"}));
}

TEST(TextRoutines, QuotesDuplicatesAndJsonObjects) {
  struct Q {
    nlohmann::json in, want;
  };
  for (const auto& c : std::vector<Q>{{"\"", "\""}, {"\"\"", ""}, {"\"a\"", "a"}, {5, 5}, {"a\"", "a\""}}) {
    SCOPED_TRACE(c.in.dump());
    nlohmann::json v = c.in;
    EXPECT_EQ(RemoveQuotes(v), c.want);
  }
  nlohmann::json list = {"\"x\"", "y"};
  RemoveQuotes(list);
  EXPECT_EQ(list, (nlohmann::json{"x", "y"})) << "a list changes in place";
  EXPECT_EQ(RemoveDuplicates({1, "1", 1, "1"}).size(), 2u);

  EXPECT_EQ(*ParseJSONObj("null"), nlohmann::json::object());
  EXPECT_FALSE(ParseJSONObj("[1]").ok());
  EXPECT_FALSE(ParseJSONObj("{").ok());
  EXPECT_EQ((*ParseJSONObj(R"({"n":1.5})"))["n"].get<double>(), 1.5);
  // The number is above the signed 64-bit maximum of 9223372036854775807, so it must be kept as
  // unsigned.
  EXPECT_EQ((*ParseJSONObj(R"({"n":12345678901234567891})"))["n"].get<uint64_t>(), 12345678901234567891ULL);

  Hashset<std::string> h;
  h.Add("a", "a", "b");
  EXPECT_EQ(h.size(), 2u);
}

TEST(TextRoutines, PrettyPrintHttpResponse) {
  ::testing::internal::CaptureStdout();
  // Text after the first JSON value is ignored, keys come out sorted and <, > and & are escaped.
  Error err = PrettyPrintHttpResponse(R"({"b":1,"a":[true],"c":"<&>"} trailing)");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err);
  EXPECT_EQ(out,
            "-------------HTTP Response----------------\n"
            "{\n \"a\": [\n  true\n ],\n \"b\": 1,\n \"c\": \"\\u003c\\u0026\\u003e\"\n}");
  ::testing::internal::CaptureStdout();
  // This is 2^53 + 1, which a double would round to 9007199254740992.
  EXPECT_FALSE(PrettyPrintHttpResponse(R"({"id":9007199254740993})"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "-------------HTTP Response----------------\n{\n \"id\": 9007199254740993\n}");
  ::testing::internal::CaptureStdout();
  // Input that fails to parse prints nothing, not even the header line.
  EXPECT_TRUE(PrettyPrintHttpResponse("not json"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace zarn::util
