#pragma once
// The record's JSON form: the settings file, the `settings` event payload and patches all use it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "config/settings.hpp"

namespace tesk::config {

// A generic JSON document that keeps its keys in insertion order.
using Document = nlohmann::ordered_json;

// The record as the exact text of the settings file: two-blank indentation, keys in record order,
// an empty recordingsBookmark left out, absent lists as null, "<", ">", "&", U+2028 and U+2029 escaped,
// no line break at the end.
std::string ToJSON(const Settings& s);

// The record as a generic document (same keys and order as ToJSON).
Document ToJSONValue(const Settings& s);

// Writes any document in the settings file's layout and escaping.
std::string writeDocument(const Document& doc);

// Parses JSON text; a malformed document is an error. Invalid UTF-8 and unpaired surrogate escapes
// inside strings are read as U+FFFD instead (lenientJsonText).
Result<Document> parseDocument(std::string_view text);

// Decodes a document over `into`: unknown keys are ignored, null keeps a member (a list becomes
// absent), a value of the wrong type leaves its member and is an error, but the other keys are still
// taken; the first error is returned. A document that is neither an object nor null is an error.
Error DecodeJSONValue(const Document& doc, Settings& into);

// As DecodeJSONValue, from text; malformed text is rejected before any member is taken.
Error DecodeJSON(std::string_view text, Settings& into);

// Decodes text over the defaults; any error fails the whole decode.
Result<Settings> FromJSON(std::string_view text);

}  // namespace tesk::config
