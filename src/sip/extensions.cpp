#include "sip/extensions.hpp"

#include <algorithm>

#include "sip/header.hpp"

namespace tesk::sip {

std::vector<std::string> unsupportedRequired(const Message& request) {
  std::vector<std::string> tags;
  for (const auto& h : request.headers().items()) {
    if (!sameHeader(h.name, "Require")) continue;
    for (auto tag : splitValues(h.value)) {
      if (std::none_of(tags.begin(), tags.end(), [&](const std::string& t) { return iequals(t, tag); })) {
        tags.emplace_back(tag);
      }
    }
  }
  return tags;
}

bool refuseUnsupportedExtensions(ServerTransaction& tx) {
  const Message& request = tx.request();
  // A BYE's sender considers the session over once it is sent (RFC 3261 15.1.1): refused, it would leave a
  // call that nobody carries. It is served and answered 200, which is what happened: the call ended.
  if (request.method() == "ACK" || request.method() == "CANCEL" || request.method() == "BYE") return false;
  auto unsupported = unsupportedRequired(request);
  if (unsupported.empty()) return false;
  Message r = tx.makeResponse(420, "Bad Extension");
  std::string list;
  for (const auto& tag : unsupported) list += (list.empty() ? "" : ", ") + tag;
  r.appendHeader("Unsupported", list);
  tx.respond(std::move(r));
  return true;
}

}  // namespace tesk::sip
