#include "zuv/crypto/paste.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zuv::crypto::paste {
namespace {

using ::testing::ElementsAre;
using Rows = std::vector<std::vector<std::string>>;

TEST(PasteSplit, CutsAtTheFirstSeparatorOrTheTwoSpaceGap) {
  struct Case {
    std::string line;
    std::optional<Split> want;
  };
  const std::vector<Case> cases = {
      {"用户名：alice", Split{"用户名", "alice"}},
      {"user: bob", Split{"user", " bob"}},
      {"a => b", Split{"a ", " b"}},
      {"a = > b", Split{"a ", " > b"}},
      {"a=>b=c", Split{"a", "b=c"}},
      {"x：y: z", Split{"x", "y: z"}},
      {"x: y：z", Split{"x", " y：z"}},
      {"k＝v", Split{"k", "v"}},
      {"k→v", Split{"k", "v"}},
      {"key\tvalue", Split{"key", "value"}},
      {"url: http://a.b", Split{"url", " http://a.b"}},
      {"密码:", Split{"密码", ""}},
      // Nothing but white space before the separator: the two-space gap decides.
      {": value", std::nullopt},
      {"  : a  b", std::nullopt},
      {": a  b", Split{": a", "b"}},
      {"My  Site", Split{"My", "Site"}},
      {"用户名  alice  smith", Split{"用户名", "alice  smith"}},
      {"abcdefghijklmnopqrst  v", Split{"abcdefghijklmnopqrst", "v"}},
      {"abcdefghijklmnopqrstu  v", std::nullopt},
      {"一二三四五六七八九十一二三四五六七八九十  v", Split{"一二三四五六七八九十一二三四五六七八九十", "v"}},
      {"label    ", std::nullopt},
      {"   label", std::nullopt},
      {"plain words here", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_once_separator(c.line), c.want);
  }
}

TEST(PasteLabels, NormalizeGivesTheComparisonForm) {
  struct Case {
    std::string label;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"- User_Name", "username"},
      {"TOTP 密钥", "totp密钥"},
      {"主机 / IP", "主机/ip"},
      {"n.a.", "na"},
      {"CardNo", "cardno"},
      {"  ##*>- 用户名 ", "用户名"},
      {"## ** 用户名", "**用户名"},
      {"·•＊密码", "密码"},
      {"a * b", "a*b"},
      {"x# y", "x#y"},
      {"\u3000ＵＳＥＲ\u00a0Name\u3000", "ｕｓｅｒname"},
      {"ÀÉÎ", "àéî"},
      {"İ", "i\u0307"},
      {"--", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(normalize_label(c.label), c.want);
  }
}

TEST(PasteValues, PlaceholdersAreRecognised) {
  struct Case {
    std::string value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"-", true},       {"?", true},         {"~", true},        {"—", true},         {"－", true},
      {"a", false},      {"中", false},       {"***", true},      {"******", true},    {"xxxx", true},
      {"XXX", true},     {"___", true},       {"●●●", true},      {"＊＊＊", true},    {"···", true},
      {"**", false},     {"xX", false},       {"xxX", false},     {"***a", false},     {"()", true},
      {"【 】", true},   {"N/A", true},       {"n.a.", true},     {"（无）", true},    {"《NULL》", true},
      {"[未填写]", true}, {"none", true},      {"None", true},     {"<空>", true},      {"待填写", true},
      {"(?)", true},     {"n / a", true},     {"nothing", false}, {"无线", false},     {"(x)", false},
      {"hunter2", false}, {"（ 未设置 ）", true}, {"未知号码", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_placeholder(c.value), c.want);
  }
}

TEST(PasteSteps, TagsTitleCandidatesAndLines) {
  EXPECT_THAT(split_tags("work, 家庭；travel / work"), ElementsAre("work", "家庭", "travel", "work"));
  EXPECT_THAT(split_tags(" a|b;;c，d  e "), ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_TRUE(split_tags(" , ; ").empty());

  EXPECT_TRUE(is_title_candidate("My Mail"));
  EXPECT_TRUE(is_title_candidate(std::string(60, 'a')));
  EXPECT_FALSE(is_title_candidate(std::string(61, 'a')));
  EXPECT_TRUE(is_title_candidate("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"));
  EXPECT_FALSE(is_title_candidate("My  Site"));
  EXPECT_FALSE(is_title_candidate("a: b"));

  std::string text;
  push_line(text, "a");
  push_line(text, "");
  push_line(text, "b");
  EXPECT_EQ(text, "a\n\nb");
}

TEST(PasteTableReader, ReadsQuotedCellsAndLineEnds) {
  struct Case {
    std::string name;
    std::string text;
    char delimiter;
    Rows want;
  };
  const std::vector<Case> cases = {
      {"plain", "a,b\nc,d", ',', {{"a", "b"}, {"c", "d"}}},
      {"cells trimmed", " a ,\tb \n", ',', {{"a", "b"}}},
      {"crlf", "a,b\r\nc,d\r\n", ',', {{"a", "b"}, {"c", "d"}}},
      {"tab", "a\tb,c\n", '\t', {{"a", "b,c"}}},
      {"quoted delimiter", "\"a,b\",c", ',', {{"a,b", "c"}}},
      {"doubled quote", "\"say \"\"hi\"\"\",x", ',', {{"say \"hi\"", "x"}}},
      {"line feed inside quotes", "\"l1\nl2\",x\ny,z", ',', {{"l1\nl2", "x"}, {"y", "z"}}},
      {"crlf inside quotes", "\"l1\r\nl2\",x", ',', {{"l1\r\nl2", "x"}}},
      {"quote mid-cell", "ab\"c,d\"e,f", ',', {{"abc,de", "f"}}},
      {"stray quote runs to the end", "a,\"b\nc,d", ',', {{"a", "b\nc,d"}}},
      {"empty quoted cell", "\"\",a", ',', {{"", "a"}}},
      {"blank lines give no row", "a,b\n\n  \n\r\nc,d", ',', {{"a", "b"}, {"c", "d"}}},
      {"delimiters only", ",,\n", ',', {{"", "", ""}}},
      {"single cell", "x", ',', {{"x"}}},
      {"trailing delimiter", "a,", ',', {{"a", ""}}},
      {"empty", "", ',', {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_cells(c.text, c.delimiter), c.want);
  }
}

}  // namespace
}  // namespace zuv::crypto::paste
