#pragma once
// Where incoming-call popups stand on the primary screen's work area.
#include <optional>
#include <string_view>

#include "app/service/desktop.hpp"

namespace tesk::app {

inline constexpr int kPopupMargin = 16;
inline constexpr int kPopupGap = 10;  // between stacked popups
inline constexpr int kPopupStackStep = kPopupHeight + kPopupGap;

// The position of one popup `offset` units from the chosen corner (the setting's exact text:
// "top-left", "top-right", "bottom-left", "center"; anything else is bottom-right). Without a
// screen every popup goes to (100, 100).
Point popupPosition(std::string_view setting, const std::optional<Rect>& workArea, int offset, int height);

}  // namespace tesk::app
