/*
 * Exercises parsing, lookup and merging together: a document is parsed from a literal and the
 * resulting tree is inspected through lower-case paths. The cases run from the normal shape
 * through empty, malformed and oversized input to merging. Each test asserts whether parsing
 * succeeded before it reads the tree or the error, and errors are checked by their text, which
 * names the source passed in.
 */
#include "core/pkg/config/config_tree.h"

#include <gtest/gtest.h>

namespace zorian::config {
namespace {

using Kind = ConfigNode::Kind;

// The member "quoted" has the same characters as COMPort but is not plain, and that flag later
// decides how it converts. The last two keys are two spellings of null, so both must be absent,
// not present and empty.
TEST(ConfigTreeTest, ParsesMappingsWithLowerCaseNames) {
  auto root = ParseConfigYaml(
      "dbHost: db.local\n"
      "COMPort: 9000\n"
      "quoted: \"9000\"\n"
      "Logging:\n"
      "  Level: 3\n"
      "list: [1, 2]\n"
      "nothing: ~\n"
      "alsoNothing:\n",
      "test");
  ASSERT_TRUE(root) << root.error().message();
  const ConfigNode* host = FindConfigNode(*root, {"dbhost"});
  ASSERT_NE(nullptr, host);
  EXPECT_EQ(Kind::Scalar, host->kind);
  EXPECT_EQ("db.local", host->text);
  EXPECT_TRUE(host->plain);
  EXPECT_TRUE(FindConfigNode(*root, {"comport"})->plain);
  EXPECT_FALSE(FindConfigNode(*root, {"quoted"})->plain);
  EXPECT_EQ("3", FindConfigNode(*root, {"logging", "level"})->text);
  EXPECT_EQ(Kind::Sequence, FindConfigNode(*root, {"list"})->kind);
  EXPECT_EQ(nullptr, FindConfigNode(*root, {"nothing"}));
  EXPECT_EQ(nullptr, FindConfigNode(*root, {"alsonothing"}));
  // A path that goes on past a scalar yields null, not the scalar it passed.
  EXPECT_EQ(nullptr, FindConfigNode(*root, {"dbhost", "deeper"}));
  EXPECT_EQ(nullptr, FindConfigNode(*root, {"missing"}));
}

// An explicit null as the whole document counts as empty too, like a lone comment or a bare
// document marker.
TEST(ConfigTreeTest, EmptyDocumentsAreEmptyMappings) {
  for (const char* text : {"", "\n", "# only a comment\n", "~\n", "---\n"}) {
    SCOPED_TRACE(text);
    auto root = ParseConfigYaml(text, "test");
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(Kind::Mapping, root->kind);
    EXPECT_TRUE(root->members.empty());
  }
}

TEST(ConfigTreeTest, RefusesWhatIsNotAMappingOrNotYaml) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"just text\n", "while parsing config f.yaml: the top level is not a mapping"},
      {"- a\n- b\n", "while parsing config f.yaml: the top level is not a mapping"},
      {"a: [1, 2\n", "while parsing config f.yaml: "},
      {"a: b\n c: d: e\n", "while parsing config f.yaml: "},
      {"{\"json\": 1", "while parsing config f.yaml: "},
      {"a: *undefined\n", "while parsing config f.yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto root = ParseConfigYaml(c.text, "f.yaml");
    ASSERT_FALSE(root);
    // With position 0, rfind can match only at the start, so this is a prefix test that leaves the
    // wording after the prefix open.
    EXPECT_EQ(0u, root.error().message().rfind(c.error, 0)) << root.error().message();
  }
}

TEST(ConfigTreeTest, JsonIsReadAsYaml) {
  auto root = ParseConfigYaml("{\"comPort\": 9000, \"logging\": {\"level\": 2}}", "test");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ("9000", FindConfigNode(*root, {"comport"})->text);
  EXPECT_EQ("2", FindConfigNode(*root, {"logging", "level"})->text);
}

// Each level refers twice to the one before and so doubles it: a0 has 2 scalars, a1 has 4, and a29
// would expand to 2^30, about a billion, from thirty short lines.
TEST(ConfigTreeTest, AliasExplosionIsRefused) {
  std::string text = "a0: &a0 {x: 1, y: 1}\n";
  for (int i = 1; i < 30; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {x: *a" +
            std::to_string(i - 1) + ", y: *a" + std::to_string(i - 1) + "}\n";
  }
  auto root = ParseConfigYaml(text, "bomb.yaml");
  ASSERT_FALSE(root);
  EXPECT_EQ("while parsing config bomb.yaml: too large or too deeply nested",
            root.error().message());
}

TEST(ConfigTreeTest, DeepNestingIsAnErrorNotACrash) {
  std::string mappings = "a: ";
  for (int i = 0; i < 100; ++i) mappings += "{a: ";
  mappings += "1" + std::string(100, '}') + "\n";
  auto nested = ParseConfigYaml(mappings, "deep.yaml");
  ASSERT_FALSE(nested);
  EXPECT_EQ("while parsing config deep.yaml: too large or too deeply nested",
            nested.error().message());

  // The brackets are never closed, so the text is both malformed and very deep; either reason for
  // refusing it passes, hence the prefix test.
  std::string lists = "a: " + std::string(100000, '[') + "\n";
  auto parsed = ParseConfigYaml(lists, "lists.yaml");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(0u, parsed.error().message().rfind("while parsing config lists.yaml: ", 0));
}

// Names differ in case between the documents and still meet, because parsing lower-cased them. In
// logging, "keep" survives, level becomes 5 and "added" is new; where the kinds differ, the
// override's node replaces the base's whole.
TEST(ConfigTreeTest, MergeReplacesScalarsAndMergesMappings) {
  auto base = ParseConfigYaml(
      "comPort: 1\ndbHost: main\nlogging: {level: 2, keep: yes}\nscalarThenMap: 1\n"
      "mapThenScalar: {a: 1}\n",
      "main");
  auto over = ParseConfigYaml(
      "comport: 2\nLogging: {LEVEL: 5, added: x}\nscalarThenMap: {a: 1}\nmapThenScalar: 7\n",
      "override");
  ASSERT_TRUE(base && over);
  MergeConfig(*base, *over);
  EXPECT_EQ("2", FindConfigNode(*base, {"comport"})->text);
  EXPECT_EQ("main", FindConfigNode(*base, {"dbhost"})->text);
  EXPECT_EQ("5", FindConfigNode(*base, {"logging", "level"})->text);
  EXPECT_EQ("yes", FindConfigNode(*base, {"logging", "keep"})->text);
  EXPECT_EQ("x", FindConfigNode(*base, {"logging", "added"})->text);
  EXPECT_EQ(Kind::Mapping, FindConfigNode(*base, {"scalarthenmap"})->kind);
  EXPECT_EQ("7", FindConfigNode(*base, {"mapthenscalar"})->text);
}

// Parsing drops the null, so the merge finds no dbhost in the override. An override therefore
// cannot unset a main value this way.
TEST(ConfigTreeTest, NullInTheOverrideDoesNotHideTheMainValue) {
  auto base = ParseConfigYaml("dbHost: main\n", "main");
  auto over = ParseConfigYaml("dbHost: ~\n", "override");
  ASSERT_TRUE(base && over);
  MergeConfig(*base, *over);
  EXPECT_EQ("main", FindConfigNode(*base, {"dbhost"})->text);
}

}  // namespace
}  // namespace zorian::config
