#pragma once
// Applying a nested partial object to a record, the way the store changes settings.
#include <string_view>

#include "base/error.hpp"
#include "config/json.hpp"
#include "config/settings.hpp"

namespace tesk::config {

// Merges src into dst key by key: an object merges into an object under the same key, any other value
// (null included) replaces or adds the key. dst must be an object.
void merge(Document& dst, Document src);

// The record that results from merging the patch (JSON text: an object or null) into `current`, decoded
// over fresh defaults. A null member resets its key or section to the default and makes a list absent;
// keys the record lacks are dropped. Fails, leaving nothing half-applied, when the patch is not a JSON
// object or null or when the merged document does not decode.
Result<Settings> applyPatch(const Settings& current, std::string_view patch);

}  // namespace tesk::config
