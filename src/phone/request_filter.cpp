#include "phone/request_filter.hpp"

#include "base/text.hpp"
#include "sip/transaction.hpp"

namespace tesk::phone {

sip::UserAgent::RequestHandler acceptBodylessReferNotify(sip::UserAgent::RequestHandler next) {
  return [next = std::move(next)](std::shared_ptr<sip::ServerTransaction> tx) {
    const sip::Message& req = tx->request();
    auto event = req.header("Event");
    if (req.method() == "NOTIFY" && !req.hasHeader("Content-Type") && event &&
        text::toLower(*event).starts_with("refer")) {
      tx->respond(200, "OK");
      return;
    }
    if (next) next(std::move(tx));
  };
}

}  // namespace tesk::phone
