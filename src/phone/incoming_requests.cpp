// Requests that reach the phone outside the dialog layer.
#include "phone/phone.hpp"
#include "sip/transaction.hpp"

namespace tesk::phone {

void Phone::handleRequest(std::shared_ptr<sip::ServerTransaction> tx) {
  const std::string& method = tx->request().method();
  if (method == "INVITE") {
    // Incoming calls are not taken yet.
    tx->respond(480, "Temporarily Unavailable");
  } else if (method == "ACK") {
    return;
  } else if (method == "BYE" || method == "CANCEL" || method == "INFO" || method == "NOTIFY" ||
             method == "UPDATE" || method == "PRACK") {
    tx->respond(481, "Call/Transaction Does Not Exist");
  } else {
    tx->respond(405, "Method Not Allowed");
  }
}

}  // namespace tesk::phone
