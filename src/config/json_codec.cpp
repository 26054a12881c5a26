/*
 * Converts the settings record to and from the JSON document model by walking the field table in
 * both directions. Encoding maps each member through the encodeMember overload for its type and
 * skips any key that omitted() picks. Decoding goes through Decoder: it visits each section object
 * and hands each member to the take() overload for its type, keeping only the first problem. Text
 * passes through lenientJsonText before parsing. Parse and decode messages are built so that no
 * value read from the file appears in them.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "config/fields.hpp"
#include "config/json.hpp"
#include "config/lenient_text.hpp"

namespace tesk::config {
namespace {

Document encodeMember(bool v) { return v; }
Document encodeMember(std::int64_t v) { return v; }
Document encodeMember(const std::string& v) { return v; }
// An absent list encodes as null and an empty one as [], so the two stay distinct when the record
// is written and read back.
Document encodeMember(const TextList& v) { return v ? Document(*v) : Document(nullptr); }

// The template below is picked for every non-string member, so only a string member can be
// omitted, and only under that one key.
bool omitted(const char* key, const std::string& v) {
  return v.empty() && std::string_view(key) == fields::kOmittedWhenEmpty;
}
template <class T>
bool omitted(const char*, const T&) {
  return false;
}

// Collects the first decode error; later ones are dropped but reading goes on.
class Decoder {
 public:
  template <class Section>
  void section(const char* key, const Document& doc, Section& into) {
    auto it = doc.find(key);
    // A missing or null section leaves every member of that section as it was.
    if (it == doc.end() || it->is_null()) return;
    if (!it->is_object()) {
      note(key, "expected an object", *it);
      return;
    }
    fields::forEachField(into, [&](const char* field, auto& member) { this->field(key, field, *it, member); });
  }

  Error first() const { return first_; }

 private:
  template <class T>
  void field(const char* section, const char* key, const Document& obj, T& member) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    if (it->is_null()) {
      // Null resets only a list, making it absent; for any other type the member is kept.
      if constexpr (std::is_same_v<T, TextList>) member.reset();
      return;
    }
    std::string problem = take(*it, member);
    if (!problem.empty()) note(std::string(section) + "." + key, problem, *it);
  }

  // Each take() sets the member and returns "" or leaves it and says what was wrong.
  static std::string take(const Document& v, bool& m) {
    if (!v.is_boolean()) return "expected true or false";
    m = v.get<bool>();
    return {};
  }
  static std::string take(const Document& v, std::string& m) {
    if (!v.is_string()) return "expected text";
    m = v.get_ref<const std::string&>();
    return {};
  }
  static std::string take(const Document& v, std::int64_t& m) {
    // The parser stores a non-negative integer as unsigned, so both kinds are accepted. An
    // unsigned value above 9223372036854775807 is refused, not wrapped.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      m = v.get<std::int64_t>();
      return {};
    }
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "integer out of range";
      m = static_cast<std::int64_t>(u);
      return {};
    }
    if (v.is_number_float()) {
      // Patches pass through double-precision values, so 50.0 is the integer 50.
      double d = v.get<double>();
      if (!std::isfinite(d) || d != std::trunc(d)) return "expected an integer, got a number with a fraction";
      // The bounds are -2^63 and 2^63 as doubles. 2^63 itself is excluded because it does not fit,
      // so 9.3e18 is out of range while -2^63 converts exactly.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return "integer out of range";
      m = static_cast<std::int64_t>(d);
      return {};
    }
    return "expected an integer";
  }
  static std::string take(const Document& v, TextList& m) {
    if (!v.is_array()) return "expected a list of text";
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const auto& e : v) {
      // A null element becomes empty text. Any other non-string element rejects the whole list,
      // and the member stays unchanged because it is assigned only after the loop.
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get_ref<const std::string&>());
      } else {
        return "expected a list of text";
      }
    }
    m = std::move(list);
    return {};
  }

  // The message names the key and the JSON type but never the value, which may be a password.
  void note(const std::string& where, const std::string& problem, const Document& got) {
    // Only the first problem is kept; later calls return at once.
    if (first_) return;
    first_ = fail("settings: " + where + ": " + problem + " (got " + got.type_name() + ")");
  }

  Error first_;
};

}  // namespace

Document ToJSONValue(const Settings& s) {
  Document root = Document::object();
  fields::forEachSection(s, [&](const char* sectionKey, const auto& section) {
    Document obj = Document::object();
    fields::forEachField(section, [&](const char* key, const auto& member) {
      // Keys go into an insertion-ordered document in table order, so ToJSON writes them in that
      // order.
      if (!omitted(key, member)) obj[key] = encodeMember(member);
    });
    root[sectionKey] = std::move(obj);
  });
  return root;
}

std::string ToJSON(const Settings& s) { return writeDocument(ToJSONValue(s)); }

Result<Document> parseDocument(std::string_view text) {
  try {
    const std::string lenient = lenientJsonText(text);
    return Document::parse(lenient.begin(), lenient.end());
  } catch (const Document::exception& e) {
    // The parser quotes the bytes it last read, which may be part of a password: keep only the reason.
    std::string what = e.what();
    // The message is cut at "; last read", keeping the parser's position and reason but not the
    // quoted bytes.
    if (auto cut = what.find("; last read"); cut != std::string::npos) what.erase(cut);
    return fail("settings: " + what);
  }
}

Error DecodeJSONValue(const Document& doc, Settings& into) {
  // Null counts as an empty patch: nothing changes and there is no error.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return fail(std::string("settings: expected an object (got ") + doc.type_name() + ")");
  Decoder d;
  fields::forEachSection(into, [&](const char* key, auto& section) { d.section(key, doc, section); });
  return d.first();
}

Error DecodeJSON(std::string_view text, Settings& into) {
  auto doc = parseDocument(text);
  if (!doc) return doc.error();
  return DecodeJSONValue(*doc, into);
}

Result<Settings> FromJSON(std::string_view text) {
  // Keys missing from the text keep the defaults. Any decode error throws away the partly filled
  // record, unlike DecodeJSON over an existing one.
  Settings s = Defaults();
  if (Error err = DecodeJSON(text, s)) return err;
  return s;
}

}  // namespace tesk::config
