/*
 * Builds Error values from a failed system call (an errno or a std::error_code) and from a SIP
 * final status, keeping the number and the path beside the text.
 */
#include "base/error.hpp"

#include <cstring>

namespace tesk {

Error systemError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  if (!path.empty()) text += " " + path;
  return Error(ErrorKind::System, text + ": " + std::strerror(err), err, path);
}

Error systemError(std::string_view op, const std::string& path, const std::error_code& ec) {
  // Only the generic and system categories hold errno values; any other category gives an
  // Unknown-kind error with the message alone, so code() stays 0.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return systemError(op, path, ec.value());
  }
  std::string text(op);
  if (!path.empty()) text += " " + path;
  return fail(text + ": " + ec.message());
}

Error sipRefusal(std::string_view what, int status, std::string_view reason) {
  std::string text = std::string(what) + ": " + std::to_string(status);
  if (!reason.empty()) text += " " + std::string(reason);
  return Error(ErrorKind::SipStatus, std::move(text), status);
}

}  // namespace tesk
