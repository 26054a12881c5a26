/*
 * Parses and checks a release manifest, then picks the artifact for this machine. parseManifest
 * caps the body size, parses JSON without exceptions and reads each known member through a Reader,
 * which treats missing or null members as absent and rejects wrong types and oversized text;
 * readArtifact applies the same checks to each list entry. thisSystem supplies names fixed at
 * compile time, and chooseArtifact matches artifacts against them.
 */
#include "app/update/manifest.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace tesk::app {

namespace {

using json = nlohmann::json;

// Limits are byte counts of the stored text, not characters.
constexpr std::size_t kShortText = 256;
constexpr std::size_t kMaxNotes = 32 * 1024;
constexpr std::size_t kMaxUrlText = 2048;
constexpr std::size_t kMaxArtifacts = 64;

// Reads one optional member into out; fails for a wrong type or an oversized value.
class Reader {
 public:
  Reader(const json& object, std::string where) : o_(object), where_(std::move(where)) {}

  // A member that is absent or null leaves out unchanged; a 257-byte filename, for example, fails
  // against kShortText.
  Error text(const char* key, std::string& out, std::size_t limit) {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return wrongType(key, "text");
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() > limit) return fail(where_ + "\"" + key + "\" is too long");
    out = s;
    return {};
  }

  // The JSON library stores non-negative integers as unsigned, so those are checked against
  // INT64_MAX first; fractional numbers are not integers and fail as the wrong type.
  Error integer(const char* key, std::optional<std::int64_t>& out) {
    const json* v = find(key);
    if (!v) return {};
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return fail(where_ + "\"" + key + "\" is too large");
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
      return {};
    }
    if (!v->is_number_integer()) return wrongType(key, "an integer");
    out = v->get<std::int64_t>();
    return {};
  }

  const json* find(const char* key) const {
    auto it = o_.find(key);
    return it == o_.end() || it->is_null() ? nullptr : &*it;
  }

  Error wrongType(const char* key, const char* want) const {
    return fail(where_ + "\"" + key + "\" must be " + want);
  }

 private:
  const json& o_;
  std::string where_;
};

Result<Artifact> readArtifact(const json& v, std::size_t index) {
  std::string where = "manifest: artifact " + std::to_string(index) + ": ";
  if (!v.is_object()) return fail(where + "not an object");
  Reader r(v, where);
  Artifact a;
  std::optional<std::int64_t> size;
  // A braced list evaluates every read, in order, before the loop runs; the first failing member
  // in that order is the error returned.
  for (Error e : {r.text("url", a.url, kMaxUrlText), r.text("filename", a.filename, kShortText),
                  r.text("filetype", a.filetype, kShortText), r.integer("size", size),
                  r.text("platform", a.platform, kShortText), r.text("arch", a.arch, kShortText),
                  r.text("digestAlgo", a.digestAlgo, kShortText), r.text("digest", a.digest, kShortText),
                  r.text("signatureAlgo", a.signatureAlgo, kShortText),
                  r.text("signature", a.signature, kShortText)}) {
    if (e) return e;
  }
  // An absent size stays unset; a present one must lie between 0 and kMaxReleaseBytes.
  if (size) {
    if (*size < 0) return fail(where + "\"size\" is negative");
    if (static_cast<std::uint64_t>(*size) > kMaxReleaseBytes) return fail(where + "\"size\" is too large");
    a.size = static_cast<std::uint64_t>(*size);
  }
  return a;
}

}  // namespace

Result<Manifest> parseManifest(std::string_view body) {
  if (body.size() > kMaxManifestBytes) return fail("manifest: too large");
  // With exceptions off, invalid JSON yields a discarded value instead of throwing.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return fail("manifest: not valid JSON");
  if (!doc.is_object()) return fail("manifest: not a JSON object");
  Reader r(doc, "manifest: ");
  Manifest m;
  std::optional<std::int64_t> schema;
  if (Error e = r.integer("schemaVersion", schema)) return e;
  // An absent schemaVersion counts as 0; only values above 1 are refused.
  if (schema && *schema > 1) return fail("manifest: unsupported schemaVersion " + std::to_string(*schema));
  m.schemaVersion = schema.value_or(0);
  for (Error e : {r.text("version", m.version, 64), r.text("channel", m.channel, kShortText),
                  r.text("name", m.name, kShortText), r.text("notes", m.notes, kMaxNotes),
                  r.text("publishedAt", m.publishedAt, 64)}) {
    if (e) return e;
  }
  // An empty string counts as missing.
  if (m.version.empty()) return fail("manifest: \"version\" is missing");
  // metadata is only type-checked; its contents are not read.
  if (const json* meta = r.find("metadata"); meta && !meta->is_object()) return r.wrongType("metadata", "an object");
  if (const json* list = r.find("artifacts")) {
    if (!list->is_array()) return r.wrongType("artifacts", "a list");
    // The count is checked before any artifact is read.
    if (list->size() > kMaxArtifacts) return fail("manifest: too many artifacts");
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto a = readArtifact((*list)[i], i);
      if (!a) return a.error();
      m.artifacts.push_back(std::move(*a));
    }
  }
  return m;
}

// The architecture names are chosen by compile-time macros, so an unlisted architecture answers
// only to unknown.
const SystemNames& thisSystem() {
  static const SystemNames names{
      {"linux"},
#if defined(__x86_64__)
      {"amd64", "x86_64", "x64"},
#elif defined(__aarch64__)
      {"arm64", "aarch64"},
#elif defined(__i386__)
      {"386", "i386", "i686", "x86"},
#else
      {"unknown"},
#endif
  };
  return names;
}

// An empty platform or arch accepts any system, and manifest order decides between matches; the
// returned pointer points into manifest and is null when nothing matches.
const Artifact* chooseArtifact(const Manifest& manifest, const SystemNames& system) {
  auto names = [](const std::string& value, const std::vector<std::string>& accepted) {
    if (value.empty()) return true;
    for (const auto& n : accepted) {
      if (text::equalsIgnoreCase(value, n)) return true;
    }
    return false;
  };
  for (const auto& a : manifest.artifacts) {
    if (names(a.platform, system.platforms) && names(a.arch, system.archs)) return &a;
  }
  return nullptr;
}

}  // namespace tesk::app
