#include "app/service/popup_layout.hpp"

#include <gtest/gtest.h>

using namespace tesk::app;

TEST(PopupPosition, EveryCornerOnAWorkArea) {
  const Rect area{0, 0, 1920, 1040};
  struct Case {
    const char* setting;
    int offset;
    Point want;
  } cases[] = {
      {"bottom-right", 0, {1524, 874}},
      {"bottom-right", 160, {1524, 714}},
      {"bottom-right", 320, {1524, 554}},
      {"center", 0, {770, 445}},
      {"center", 160, {770, 605}},
      {"top-left", 0, {16, 16}},
      {"top-left", 160, {16, 176}},
      {"top-right", 0, {1524, 16}},
      {"bottom-left", 160, {16, 714}},
      // Exact text only: anything else is bottom-right.
      {"Bottom-Right", 0, {1524, 874}},
      {"TOP-LEFT", 0, {1524, 874}},
      {"", 0, {1524, 874}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(popupPosition(c.setting, area, c.offset, 150), c.want) << c.setting << " " << c.offset;
  }
}

TEST(PopupPosition, OffsetWorkAreaAndOddHalves) {
  // A work area that does not start at the origin (a panel on the left and on top).
  EXPECT_EQ(popupPosition("top-left", Rect{40, 30, 1000, 700}, 0, 150), (Point{56, 46}));
  EXPECT_EQ(popupPosition("bottom-right", Rect{40, 30, 1000, 700}, 0, 150), (Point{644, 564}));
  // Halves truncate toward zero, also when the area is smaller than the popup.
  EXPECT_EQ(popupPosition("center", Rect{0, 0, 1001, 701}, 0, 150), (Point{310, 275}));
  EXPECT_EQ(popupPosition("center", Rect{0, 0, 301, 100}, 0, 151), (Point{-39, -25}));
}

TEST(PopupPosition, NoScreenMeansOneFixedPlace) {
  EXPECT_EQ(popupPosition("top-left", std::nullopt, 320, 150), (Point{100, 100}));
  EXPECT_EQ(popupPosition("center", std::nullopt, 0, 10), (Point{100, 100}));
}
