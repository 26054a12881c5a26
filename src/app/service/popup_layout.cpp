/*
 * Computes a popup's top-left corner in the work area. Each corner keeps kPopupMargin from both
 * edges, and offset pushes stacked popups away from the chosen edge: down from the top, up from
 * the bottom, down from the centre.
 */
#include "app/service/popup_layout.hpp"

namespace tesk::app {

Point popupPosition(std::string_view setting, const std::optional<Rect>& workArea, int offset, int height) {
  if (!workArea) return {100, 100};
  const auto [x, y, w, h] = *workArea;
  const int left = x + kPopupMargin;
  const int right = x + w - kPopupWidth - kPopupMargin;
  const int top = y + kPopupMargin + offset;
  const int bottom = y + h - height - offset - kPopupMargin;
  if (setting == "top-left") return {left, top};
  if (setting == "top-right") return {right, top};
  if (setting == "bottom-left") return {left, bottom};
  if (setting == "center") return {x + (w - kPopupWidth) / 2, y + (h - height) / 2 + offset};
  return {right, bottom};
}

}  // namespace tesk::app
