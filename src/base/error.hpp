#pragma once
// Errors are values: an operation returns an Error (empty when it succeeded) or a Result<T>.
// Beside its text an error carries what happened: the kind of failure, the system's error number or the far
// end's SIP status, and the file or port it concerned. What the user reads is chosen from these, never by
// searching the text, which may hold a reason phrase or a file name of any words.
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace tesk {

enum class ErrorKind {
  Unknown,          // only the text tells
  Canceled,         // the operation's context was cancelled: someone gave it up, nothing failed
  System,           // code() is an errno value; subject() the file or address it concerned
  SipStatus,        // code() is the final SIP status the far end answered
  NoAnswer,         // a request or a connection got no answer in time
  HostNotFound,     // the name server says the name does not exist
  NameServerSilent, // the name server did not answer
  ConnectionClosed, // the far end closed the connection
  TlsUntrusted,     // the certificate chain ends in an authority this computer does not know
  TlsNameMismatch,
  TlsExpired,
  TlsNotYetValid,
  TlsUnverified,    // any other verification failure
  TlsHandshake,
  CaFileUnreadable,
  InvalidLocalPort,
  Busy,             // no worker free for the task
  ChangePending,    // another re-INVITE of the call still runs
  NotAudio,         // a file that is no audio the decoders know
  ForeignChallenge, // a digest challenge from someone other than the account's server, left unanswered
  AnswerUnreachable,// the far end answered, but the address its answer gave (its Contact) could not be reached
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text, int code = 0, std::string subject = {})
      : failed_(true), kind_(kind), code_(code), text_(std::move(text)), subject_(std::move(subject)) {}

  explicit operator bool() const noexcept { return failed_; }
  const std::string& text() const noexcept { return text_; }
  ErrorKind kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }
  const std::string& subject() const noexcept { return subject_; }
  // The far end's final status when it refused, else 0.
  int sipStatus() const noexcept { return kind_ == ErrorKind::SipStatus ? code_ : 0; }

  // "lead: cause", the way every layer puts its own words in front of a cause; what happened stays.
  Error wrap(std::string_view lead) const {
    if (!failed_) return {};
    Error wrapped = *this;
    wrapped.text_ = std::string(lead) + ": " + text_;
    return wrapped;
  }
  bool contains(std::string_view part) const { return text_.find(part) != std::string::npos; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.text_ == b.text_;
  }

 private:
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::Unknown;
  int code_ = 0;
  std::string text_;
  std::string subject_;
};

inline Error fail(std::string text) { return Error(std::move(text)); }
inline Error fail(ErrorKind kind, std::string text, std::string subject = {}) {
  return Error(kind, std::move(text), 0, std::move(subject));
}
// "op path: reason" of a failed system call, with its errno and the path kept.
Error systemError(std::string_view op, const std::string& path, int err);
Error systemError(std::string_view op, const std::string& path, const std::error_code& ec);
// A final status the far end refused a request with: "what: 486 Busy Here".
Error sipRefusal(std::string_view what, int status, std::string_view reason);

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT

  bool ok() const noexcept { return std::holds_alternative<T>(v_); }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Error error() const {
    if (auto* e = std::get_if<Error>(&v_)) return *e;
    return {};
  }
  T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tesk
