/*
 * Checks the XHTML page that RenderGuidePage makes from Markdown, first on small inputs and then
 * on the guide embedded in the tool. The tests get their pages mostly through render, then search
 * them for exact fragments, pull out ids with regular expressions or parse them as XML with
 * pugixml. The closing fixture loads the embedded guide for each of its tests and compares its
 * text with the commands from tree::TopLevelCommands, so a command, alias or flag added there
 * without a guide entry fails here.
 */
#include "cli/guide/guide_page.hpp"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/tree/tree.hpp"

namespace zarn::cli {
namespace {

// A failed render is recorded as a test failure and yields an empty page, so the caller runs on.
// ASSERT_TRUE would not compile here, since it returns without a value.
std::string render(const std::string& markdown) {
  auto page = RenderGuidePage(markdown);
  EXPECT_TRUE(page.ok()) << page.error().Text();
  return page.ok() ? *page : std::string();
}

// Every id a heading carries, in order.
std::vector<std::string> headingIds(const std::string& page) {
  std::vector<std::string> ids;
  // Headings without an id, or with a further attribute, do not match and are left out of the
  // result.
  static const std::regex heading(R"re(<h[1-6] id="([^"]+)">)re");
  for (std::sregex_iterator it(page.begin(), page.end(), heading), end; it != end; ++it) ids.push_back((*it)[1]);
  return ids;
}

// Several tests rely on its contents: exactly two headings and a single footnote, numbered 1. The
// two blanks that end "A line" are a Markdown hard break, so an editor that strips trailing blanks
// changes the input.
const char* const SAMPLE = R"(# Getting started

Run "zarnctl" -- or 'zarnctl help' --- for 1/2 of the story.[^why]

## Flags

Term
: Its definition.

| Flag | Meaning |
|---|---|
| `-k` | key |

```sh
zarnctl pkg ./app
```

A line  
break, then a rule:

***

[^why]: Because.
)";

TEST(GuidePage, WholePageWithHeadAndWellFormedBody) {
  std::string page = render(SAMPLE);
  // rfind with position 0 can match only at the start, so 0 means that the page begins with this
  // text.
  EXPECT_EQ(page.rfind("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0", 0), 0u) << page.substr(0, 80);
  for (const std::string& part : std::vector<std::string>{
           "<html xmlns=\"http://www.w3.org/1999/xhtml\">",
           "<title>ZarnCtl Reference Guide</title>",
           "charset=utf-8",
           "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + std::string(GUIDE_STYLESHEET) + "\" />",
           "<dl>\n<dt>Term</dt>\n<dd>Its definition.</dd>",
           "<table>",
           "<pre><code class=\"sh\">zarnctl pkg ./app\n</code></pre>",
       }) {
    SCOPED_TRACE(part);
    EXPECT_NE(page.find(part), std::string::npos);
  }
  EXPECT_NE(std::string(GUIDE_STYLESHEET).find("bootstrap/3.3.6/css/bootstrap.min.css"), std::string::npos);

  // XHTML: every empty element closes with " />", and the page parses as XML.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"re(<[a-z]+[^<>]*[^ <>]/>)re"))) << page;
  // parse_doctype makes pugixml keep the DOCTYPE as a node. The parser checks nesting and syntax,
  // not the DTD.
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_string(page.c_str(), pugi::parse_default | pugi::parse_doctype);
  ASSERT_TRUE(parsed) << parsed.description() << " at " << page.substr(parsed.offset, 60);
  EXPECT_STREQ(doc.child("html").child("head").child("title").text().get(), "ZarnCtl Reference Guide");
}

TEST(GuidePage, TableOfContentsComesFirstAndLinksEveryHeading) {
  std::string page = render(SAMPLE);
  std::vector<std::string> ids = headingIds(page);
  ASSERT_EQ(ids.size(), 2u) << page;
  size_t toc = page.find("<div id=\"toc\">");
  size_t firstHeading = page.find("<h1");
  ASSERT_NE(toc, std::string::npos);
  EXPECT_LT(toc, firstHeading);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    size_t link = page.find("<a href=\"#" + id + "\">");
    // A missing link fails here too: find then returns npos, the largest size_t, which is not
    // below firstHeading.
    EXPECT_LT(link, firstHeading);
  }

  std::string plain = render("No headings at all.\n");
  EXPECT_EQ(plain.find("<div id=\"toc\">"), std::string::npos);
  EXPECT_NE(plain.find("<p>No headings at all.</p>"), std::string::npos);
}

TEST(GuidePage, FootnoteHasReferenceAndReturnLink) {
  std::string page = render(SAMPLE);
  std::smatch ref;
  // Group 1 is the id of the reference itself and group 2 the anchor it points to. The match holds
  // iterators into page, so page must stay unchanged while ref is in use.
  ASSERT_TRUE(std::regex_search(page, ref, std::regex(R"re(<sup id="([^"]+)"><a href="#([^"]+)"[^>]*>1</a></sup>)re")))
      << page;
  // The note carries the anchor the reference points to and a link back to the reference.
  EXPECT_NE(page.find("<li id=\"" + ref[2].str() + "\">"), std::string::npos);
  size_t note = page.find("Because.");
  ASSERT_NE(note, std::string::npos);
  // The search starts at the note's text, so only a link after it counts as the way back.
  EXPECT_NE(page.find("<a href=\"#" + ref[1].str() + "\"", note), std::string::npos);
}

TEST(GuidePage, TextPassesThroughLiterallyOrTypographically) {
  struct Case {
    std::string markdown;
    std::string expected;  // in the page
  };
  // Each expected text is only a fragment of the page. The pairs pin both sides of a rule: "--"
  // becomes &ndash; in running text but stays as it is in a code span.
  const std::vector<Case> cases = {
      {"A share of 10% of the disk.\n", "A share of 10% of the disk."},
      {"Printf verbs %v, %s and %d stay; so does %%.\n", "Printf verbs %v, %s and %d stay; so does %%."},
      // A leading "%" line is guide text, not a title block.
      {"% of all cases\n% per device\n% per day\n\nmore\n", "<p>% of all cases\n% per device\n% per day</p>"},
      {">%note%\n> quoted\n", "%note%"},
      {"Say \"hello\" -- twice --- and 1/2 of it.\n",
       "Say &ldquo;hello&rdquo; &ndash; twice &mdash; and &frac12; of it."},
      {"snake_case_name stays plain, 2^10 too.\n", "snake_case_name stays plain, 2^10 too."},
      {"Non-ASCII: café, Größe.\n", "Non-ASCII: café, Größe."},
      {"`--rd` in code is left alone\n", "<code>--rd</code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_NE(render(c.markdown).find(c.expected), std::string::npos) << render(c.markdown);
  }
}

TEST(GuidePage, RendersConcurrently) {
  const std::string expected = render(SAMPLE);
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> pages(8);
  for (size_t i = 0; i < pages.size(); ++i)
    threads.emplace_back([&pages, i] {
      // Each render replaces the one before, so of a thread's 20 pages only the last is compared.
      for (int n = 0; n < 20; ++n) pages[i] = *RenderGuidePage(SAMPLE);
    });
  for (auto& t : threads) t.join();
  for (const auto& p : pages) EXPECT_EQ(p, expected);
}

// The embedded guide is this tool's own reference: it must carry the features the page is built
// for, and name every command of the tree with its alias and every flag.
class EmbeddedGuideTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can count on text
  // having been read.
  void SetUp() override {
    auto guide = EmbeddedGuide();
    ASSERT_TRUE(guide.ok()) << guide.error().Text();
    text = *guide;
  }
  std::string text;
};

TEST_F(EmbeddedGuideTest, RendersWithEveryFeature) {
  std::string page = render(text);
  for (const char* part : {"<div id=\"toc\">", "<sup id=\"fnref:", "<dl>", "<table>", "<pre><code", "10%"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(page.find(part), std::string::npos);
  }
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_string(page.c_str(), pugi::parse_default | pugi::parse_doctype);
  EXPECT_TRUE(parsed) << parsed.description() << " at " << page.substr(parsed.offset, 80);
  // Flags in running text would turn into dashes: they belong in code spans.
  EXPECT_EQ(page.find("&ndash;rd"), std::string::npos);
  EXPECT_GT(headingIds(page).size(), 20u);
}

// Walks depth first, a parent before its children, joining names with blanks: "leaf" under "deep"
// under "grp" gives "grp deep leaf". The list keeps pointers to the commands, so the tree must
// outlive it and stay unchanged.
void collect(const Command& cmd, const std::string& prefix, std::vector<std::pair<std::string, const Command*>>& out) {
  std::string path = prefix.empty() ? cmd.name : prefix + " " + cmd.name;
  out.emplace_back(path, &cmd);
  for (const auto& sub : cmd.Subcommands()) collect(sub, path, out);
}

TEST_F(EmbeddedGuideTest, DocumentsEveryCommandAliasAndFlag) {
  tree::Bindings bindings;
  bindings.dispatch = [](Context&) { return 0; };
  std::vector<std::pair<std::string, const Command*>> commands;
  // Kept in a named variable because the pointers gathered below lead into it.
  std::vector<Command> top = tree::TopLevelCommands(bindings);
  for (const auto& cmd : top) collect(cmd, "", commands);
  // Without a lower bound, an empty tree would pass, as the loop over commands would check
  // nothing.
  ASSERT_GT(commands.size(), 150u);

  std::vector<std::string> lines;
  // Splits without the newlines: "a\nb" gives "a" and "b", with start going 0, 2, 4. A final
  // newline adds no empty line.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& [path, cmd] : commands) {
    SCOPED_TRACE(path);
    // The closing backquote keeps a group from passing just because one of its subcommands is
    // documented.
    const std::string quoted = "`" + path + "`";
    EXPECT_NE(text.find(quoted), std::string::npos);
    if (!cmd->alias.empty()) {
      bool listed = false;
      // Path and alias must be cells of the same table row; finding them on different lines does
      // not count.
      for (const auto& line : lines)
        listed = listed || (line.find("| " + quoted + " |") != std::string::npos &&
                            line.find("| `" + cmd->alias + "` |") != std::string::npos);
      EXPECT_TRUE(listed) << "no table row with the alias " << cmd->alias;
    }
    for (const auto& flag : cmd->flags) {
      // Splits a name list at commas: "rsa-key, k" gives "rsa-key" (comma at 7), then " k" from
      // position 8, trimmed to "k"; start becomes 11, past the size of 10, and the loop ends.
      for (size_t start = 0; start <= flag.name.size();) {
        size_t comma = flag.name.find(',', start);
        if (comma == std::string::npos) comma = flag.name.size();
        std::string name = flag.name.substr(start, comma - start);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        start = comma + 1;
        // One letter takes "-", longer names "--". The closing backquote is left off so that a
        // flag written with a value after it is found too.
        std::string written = "`" + std::string(name.size() == 1 ? "-" : "--") + name;
        EXPECT_NE(text.find(written), std::string::npos) << "flag " << written << "`";
      }
    }
  }
}

}  // namespace
}  // namespace zarn::cli
