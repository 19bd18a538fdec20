// The plain text form of reply values and the file names that a reply chooses.
#include "session/plain_text.hpp"

#include <gtest/gtest.h>

#include "session/attachment.hpp"

namespace zarn::session {
namespace {

// Checks the text PlainText gives JSON values, the titles TitleCase makes, and which file names
// are taken from an attachment header or refused. Each test walks a table of inputs, and
// SCOPED_TRACE names the row in a failure. Values are parsed into both the sorted and the ordered
// JSON type, so the sorted keys in the text cannot come from the order of the input. Numbers pass
// through a double: 9007199254740993 is 2^53 + 1, which a double cannot hold, so the text ends in
// 992.
TEST(PlainText, Values) {
  struct Case {
    const char* json;
    const char* text;
  };
  const std::vector<Case> cases = {
      {R"("a b")", "a b"},
      {"null", "<nil>"},
      {"true", "true"},
      {"false", "false"},
      {"1234567", "1.234567e+06"},
      {"1000000", "1e+06"},
      {"999999", "999999"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-2.5", "-2.5"},
      {"9007199254740993", "9.007199254740992e+15"},
      {"[]", "[]"},
      {R"(["a","b"])", "[a b]"},
      {R"([1,[null,"x"],{}])", "[1 [<nil> x] map[]]"},
      {R"({"k":"v","a":[true]})", "map[a:[true] k:v]"},
      {R"({"b":{"z":1,"y":2},"B":0})", "map[B:0 b:map[y:2 z:1]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(PlainText(nlohmann::json::parse(c.json)), c.text);
    // The device's member order is not the text's.
    EXPECT_EQ(PlainText(nlohmann::ordered_json::parse(c.json)), c.text);
  }
}

// A letter is raised at the start and after a separator. "_" does not separate, so "download_link"
// gives "Download_link", and a digit belongs to its word, so "z9a" keeps its small "a".
TEST(PlainText, TitleCase) {
  struct Case {
    const char* name;
    const char* title;
  };
  const std::vector<Case> cases = {
      {"filename", "Filename"},
      {"download_link", "Download_link"},
      {"last-modified", "Last-Modified"},
      {"size in bytes", "Size In Bytes"},
      {"x.y/z9a", "X.Y/Z9a"},
      {"2nd", "2nd"},
      {"", ""},
      {"Größe\xC2\xA0neu", "Größe\xC2\xA0Neu"},  // a no-break space separates, "ö" does not
      {"é", "é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TitleCase(c.name), c.title);
  }
}

// The last path component counts: "a/b/" loses its trailing slash and gives "b". One outer pair of
// quotes comes off, while an inner or a lone quote stays. An empty name, "." and ".." are refused,
// and so are the dotfile rows.
TEST(AttachmentName, DecidedRule) {
  struct Case {
    const char* header;
    const char* name;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"attachment; filename=report.txt", "report.txt"},
      {"attachment; filename=../../etc/report.txt", "report.txt"},
      {R"(attachment; filename="core.7"; size=12)", "core.7"},
      {"attachment; filename=a/b/", "b"},
      {"attachment; filename=x=y", "x=y"},
      {"attachment; name=f; filename=two.log", "two.log"},
      {R"(attachment; filename="a"b")", "a\"b"},
      {R"(attachment; filename=")", "\""},
      {"attachment", nullptr},
      {"attachment; name=x", nullptr},
      {"attachment; filename=", nullptr},
      {R"(attachment; filename="")", nullptr},
      {"attachment; filename=.", nullptr},
      {"attachment; filename=..", nullptr},
      {"attachment; filename=x/..", nullptr},
      {"attachment; filename=/", nullptr},
      {"attachment; filename=.bashrc", nullptr},
      {"attachment; filename=/home/u/.zarnctlcfg.yaml", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto name = AttachmentFileName(c.header);
    if (c.name == nullptr) {
      ASSERT_FALSE(name.ok()) << *name;
      EXPECT_NE(name.error().Text().find("Refused the attachment"), std::string::npos) << name.error().Text();
    } else {
      ASSERT_TRUE(name.ok()) << name.error().Text();
      EXPECT_EQ(*name, c.name);
    }
  }
  // The word is found behind other parts of the header too, but only in lower case.
  EXPECT_TRUE(IsAttachment("form; attachment"));
  EXPECT_FALSE(IsAttachment("Attachment; filename=x"));
  EXPECT_FALSE(IsAttachment(""));
}

TEST(AttachmentName, PlainNames) {
  // A leading dot passes this check, unlike the attachment rule above, which refuses ".bashrc".
  for (const char* ok : {"a1-YXBwLmxvZw==", "x-core.42", ".hidden-x", "a b"}) {
    SCOPED_TRACE(ok);
    EXPECT_FALSE(CheckPlainFileName(ok));
  }
  for (const char* refused : {"a1-Pz8/", "../x-datamount.tar.gz", "", ".", ".."}) {
    SCOPED_TRACE(refused);
    util::Error err = CheckPlainFileName(refused);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("\"" + std::string(refused) + "\""), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace zarn::session
