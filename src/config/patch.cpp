/*
 * Merges JSON patches into settings: merge walks the patch's keys, recursing only where both sides
 * hold an object and otherwise overwriting or adding the key. applyPatch accepts an object or
 * null, merges it into a JSON copy of current and decodes the result into a fresh Defaults()
 * record.
 */
#include "config/patch.hpp"

#include <utility>

namespace tesk::config {

// Subtrees are moved, never copied, so a deeply nested patch costs no deep recursion here.
void merge(Document& dst, Document src) {
  for (auto& [key, value] : src.items()) {
    auto it = dst.find(key);
    if (value.is_object() && it != dst.end() && it->is_object()) {
      merge(*it, std::move(value));
    } else {
      dst[key] = std::move(value);
    }
  }
}

Result<Settings> applyPatch(const Settings& current, std::string_view patch) {
  auto parsed = parseDocument(patch);
  if (!parsed) return parsed.error();
  // Anything but an object or null is refused before current is touched.
  if (!parsed->is_object() && !parsed->is_null()) {
    return fail(std::string("settings: a patch must be an object (got ") + parsed->type_name() + ")");
  }
  Document doc = ToJSONValue(current);
  if (parsed->is_object()) merge(doc, std::move(*parsed));
  Settings next = Defaults();
  // A decode error returns before any result exists, so callers get either a full record or none.
  if (Error err = DecodeJSONValue(doc, next)) return err;
  return next;
}

}  // namespace tesk::config
