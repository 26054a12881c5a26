/*
 * Tests how callerLabel joins a call's name and number, and how CallView::from reads a JSON call
 * snapshot, including payloads of the wrong shape.
 */
#include "app/service/call_view.hpp"

#include <gtest/gtest.h>

using namespace tesk::app;

TEST(CallerLabel, NameAndNumberUnlessTheyAddNothing) {
  struct Case {
    std::string name, number, label;
  } cases[] = {
      {"Ana", "100", "Ana (100)"},
      {"100", "100", "100"},
      {"", "100", "100"},
      {"", "", ""},
      {"Ana", "", "Ana ()"},
  };
  // The parentheses are dropped only when the name is empty or equals the number. A name with an
  // empty number still gives "Ana ()".
  for (const auto& c : cases) {
    CallView v;
    v.name = c.name;
    v.number = c.number;
    EXPECT_EQ(callerLabel(v), c.label) << c.name << "/" << c.number;
  }
}

TEST(CallView, ReadsTheSnapshotAndToleratesOddPayloads) {
  auto v = CallView::from(nlohmann::json{{"id", "c3"}, {"direction", "in"}, {"state", "ringing"},
                                         {"number", "200"}, {"name", "Bia"}, {"missed", true}});
  EXPECT_EQ(v.id, "c3");
  EXPECT_EQ(v.direction, "in");
  EXPECT_EQ(v.state, "ringing");
  EXPECT_TRUE(v.missed);
  // A bare string, a null, and an object whose id is a number and whose missed is a string each
  // read as an empty id with missed false.
  for (const auto& odd : {nlohmann::json("text"), nlohmann::json(nullptr),
                          nlohmann::json{{"id", 5}, {"missed", "yes"}}}) {
    auto e = CallView::from(odd);
    EXPECT_EQ(e.id, "");
    EXPECT_FALSE(e.missed);
  }
}
