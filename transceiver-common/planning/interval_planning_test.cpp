/*
 * Checks interval planning with tables of small templates, configurations and queries whose
 * numbers can be followed by hand. Template, Config and Query fill in the fields that matter to
 * the planner, and each case's name is printed when it fails. The last test chains both functions,
 * passing the planned map of the first on to PlanQuery.
 */
#include "transceiver-common/planning/interval_planning.h"

#include <gtest/gtest.h>

namespace zorian::transceiver {
namespace {

// One template variable, with its minimal interval in milliseconds. Its outputValue need not be
// among the outputs given to Template; one case relies on that.
struct Var {
  std::string name;
  std::string outputValue;
  int32_t minimal;
};

// A template whose variable i feeds output value "o<i>", computed from the
// listed input values.
DeviceTemplate Template(const std::vector<Var>& variables,
                        const std::map<std::string, std::vector<std::string>>& outputs) {
  DeviceTemplate t;
  for (const auto& v : variables) {
    DeviceVariable variable;
    variable.OutputValue = v.outputValue;
    variable.MinimalInterval = v.minimal;
    t.Variables[v.name] = variable;
  }
  for (const auto& [name, components] : outputs) {
    DeviceOutputValue output;
    output.Transform.Components = List<std::string>(components);
    t.OutputValues[name] = output;
  }
  return t;
}

Map<InstanceConfigurationVariable> Config(const std::map<std::string, int32_t>& intervals) {
  Map<InstanceConfigurationVariable> config;
  // A variable left out of the map gets no entry at all, which the planner treats differently from
  // an entry with interval 0.
  for (const auto& [name, interval] : intervals) config[name].Interval = interval;
  return config;
}

DeviceQueryBase Query(std::vector<std::string> inputs, int32_t minimal, bool scheduled = true) {
  DeviceQueryBase q;
  q.Scheduled = scheduled;
  q.MinimalInterval = minimal;
  // Planning looks up the name only; the second string has no effect on the results.
  for (auto& name : inputs) q.InputValues.push_back({name, "_0"});
  return q;
}

TEST(IntervalPlanningTest, InputValueIntervals) {
  // In the first case the smaller interval, 3000, exceeds both minima and becomes the base, so
  // 5000 / 3000 * 3000 gives 3000. In the third the larger minimum, 5000, is the base, so 2000
  // falls to 0 and 10000 stays.
  struct Case {
    std::string name;
    DeviceTemplate deviceTemplate;
    std::map<std::string, int32_t> configured;
    // Compared as a whole map, so an input value without a plan must be absent and not present
    // with 0. In the unconfigured-variable case b's minimum of 7000 must not count: as the base it
    // would turn x from 2000 into 0.
    std::map<std::string, int32_t> want;
  } cases[] = {
      {"both align to the larger minimum's base",
       Template({{"a", "oa", 1000}, {"b", "ob", 1000}}, {{"oa", {"x"}}, {"ob", {"y"}}}),
       {{"a", 3000}, {"b", 5000}},
       {{"x", 3000}, {"y", 3000}}},
      {"all zero: no division, everything 0",
       Template({{"a", "oa", 0}, {"b", "ob", 0}}, {{"oa", {"x"}}, {"ob", {"y"}}}),
       {{"a", 0}, {"b", 0}},
       {{"x", 0}, {"y", 0}}},
      {"a faster variable below the base aligns to 0",
       Template({{"a", "oa", 1000}, {"b", "ob", 5000}}, {{"oa", {"x"}}, {"ob", {"y"}}}),
       {{"a", 2000}, {"b", 10000}},
       {{"x", 0}, {"y", 10000}}},
      {"configured interval below the minimum takes the minimum",
       Template({{"a", "oa", 4000}}, {{"oa", {"x"}}}),
       {{"a", 10}},
       {{"x", 4000}}},
      {"no configured variable plans nothing",
       Template({{"a", "oa", 1000}}, {{"oa", {"x"}}}),
       {},
       {}},
      {"an unconfigured variable is left out of the base",
       Template({{"a", "oa", 1000}, {"b", "ob", 7000}}, {{"oa", {"x"}}, {"ob", {"y"}}}),
       {{"a", 2000}},
       {{"x", 2000}}},
      {"an input value shared by two output values takes the smaller interval",
       Template({{"a", "oa", 1000}, {"b", "ob", 1000}}, {{"oa", {"x", "z"}}, {"ob", {"z"}}}),
       {{"a", 2000}, {"b", 4000}},
       {{"x", 2000}, {"z", 2000}}},
      {"two variables on one output value: the smaller",
       Template({{"a", "o", 1000}, {"b", "o", 1000}}, {{"o", {"x"}}}),
       {{"a", 6000}, {"b", 3000}},
       {{"x", 3000}}},
      {"an output value the template does not define passes nothing on",
       Template({{"a", "missing", 1000}}, {}),
       {{"a", 1000}},
       {}},
      {"negative intervals count as 0",
       Template({{"a", "oa", -500}}, {{"oa", {"x"}}}),
       {{"a", -1000}},
       {{"x", 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlanInputValueIntervals(c.deviceTemplate, Config(c.configured)), c.want) << c.name;
  }
}

TEST(IntervalPlanningTest, QueryIntervals) {
  // The plan shared by all cases below. It has no entry for "unplanned", so that name takes the
  // lookup's fallback of 0.
  const std::map<std::string, int32_t> planned = {{"x", 3000}, {"zero", 0}, {"y", 10000}};
  struct Case {
    std::string name;
    DeviceQueryBase query;
    // Interval first, then whether the query is polled. For x and y the smaller of 3000 and 10000
    // is already above the minimum of 1000 and stays; for y and "unplanned" the 0 is raised to
    // 1500. A query the template does not schedule still gets its interval, 3000, but with false.
    PlannedQuery want;
  } cases[] = {
      {"smallest input value", Query({"x", "y"}, 1000), {3000, true}},
      {"minimal interval above the input values", Query({"x"}, 5000), {5000, true}},
      {"an input value planned at 0 runs at the minimal interval",
       Query({"zero"}, 2000),
       {2000, true}},
      {"an input value planned at 0 with minimal 0 never runs", Query({"zero"}, 0), {0, false}},
      {"an unplanned input value counts as 0", Query({"y", "unplanned"}, 1500), {1500, true}},
      {"an unplanned input value with minimal 0 never runs",
       Query({"y", "unplanned"}, 0),
       {0, false}},
      {"no input values: never by itself", Query({}, 1000), {kNoInterval, false}},
      {"not scheduled in the template", Query({"x"}, 1000, false), {3000, false}},
      {"negative minimal interval counts as 0", Query({"x"}, -5), {3000, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanQuery(c.query, planned), c.want) << c.name;
}

TEST(IntervalPlanningTest, NoConfiguredVariableLeavesQueriesAtTheirMinimum) {
  auto t = Template({{"a", "oa", 1000}}, {{"oa", {"x"}}});
  // The plan is empty, so x counts as 0 and the query's own minimum decides: 4000 makes it polled,
  // 0 does not.
  auto planned = PlanInputValueIntervals(t, Config({}));
  EXPECT_EQ(PlanQuery(Query({"x"}, 4000), planned), (PlannedQuery{4000, true}));
  EXPECT_EQ(PlanQuery(Query({"x"}, 0), planned), (PlannedQuery{0, false}));
}

}  // namespace
}  // namespace zorian::transceiver
