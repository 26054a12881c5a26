// Call methods of the pages, forwarded unchanged to the phone core: same arguments in the same
// order, the callee's result and error returned as they are.
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/service/tesk_service.hpp"
#include "app/service/ui_bindings.hpp"

#if __has_include("phone/phone.hpp")
#include "phone/phone.hpp"
#define TESK_HAVE_PHONE 1
#endif

namespace tesk::app {

namespace {

constexpr const char* kNoPhone = "telefone indisponível";

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

// Core records carry converters for one of the two JSON flavours; both end up as the pages' JSON.
template <typename V>
Json toJson(const V& v) {
  if constexpr (std::is_constructible_v<Json, const V&>) {
    return Json(v);
  } else {
    return Json(nlohmann::json(v));
  }
}

// Whatever the callee returns (nothing, an error, a result or a value) as a bound method's outcome.
template <typename F>
Result<Json> outcome(F&& f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    f();
    return Json(nullptr);
  } else if constexpr (std::is_same_v<R, Error>) {
    if (Error err = f()) return err;
    return Json(nullptr);
  } else if constexpr (IsResult<R>::value) {
    auto r = f();
    if (!r) return r.error();
    return toJson(*r);
  } else {
    return toJson(f());
  }
}

// Runs op on the phone core when the core offers that operation; else answers `absent`.
template <typename P, typename Op>
Result<Json> onPhone(P* phone, Op op, Result<Json> absent) {
  if constexpr (std::is_invocable_v<Op, P&>) {
    if (phone) return outcome([&] { return op(*phone); });
  }
  return absent;
}

#ifdef TESK_HAVE_PHONE
using PhoneType = phone::Phone;
#else
// Without the phone core in the build every call method answers its fallback.
struct PhoneType {};
#endif

// An operation on the phone core that is invocable only when the core offers it.
#define TESK_PHONE_OP(expr) [&](auto& p) -> decltype(expr) { return expr; }

PhoneType* phoneOf(TeskService& svc) {
#ifdef TESK_HAVE_PHONE
  return svc.phone;
#else
  (void)svc;
  return nullptr;
#endif
}

Error noPhone() { return fail(kNoPhone); }

}  // namespace

void bindCallMethods(TeskService& svc, BoundMethods& m) {
  const std::string p = TeskService::kMethodPrefix;
  const Json offline = {{"state", "offline"}, {"text", "Desconectado"}};

  m.bind(p + "Status", [&svc, offline](const Json&) {
    return onPhone(phoneOf(svc), TESK_PHONE_OP(p.Status()), offline);
  });
  m.bind(p + "Calls", [&svc](const Json&) -> Result<Json> {
    auto calls = onPhone(phoneOf(svc), TESK_PHONE_OP(p.Calls()), Json(nullptr));
    // No call reads as null, not as an empty list.
    if (calls && calls->is_array() && calls->empty()) return Json(nullptr);
    return calls;
  });
  m.bind(p + "ActiveCall", [&svc](const Json&) {
    return onPhone(phoneOf(svc), TESK_PHONE_OP(p.ActiveID()), Json(""));
  });
  m.bind(p + "Reconnect", [&svc](const Json&) {
    return onPhone(phoneOf(svc), TESK_PHONE_OP(p.Reconnect()), Json(nullptr));
  });

  // Methods of one text argument.
  using OneText = Result<Json> (*)(TeskService&, const std::string&);
  const std::pair<const char*, OneText> oneText[] = {
      {"Dial", [](TeskService& s, const std::string& a) { return onPhone(phoneOf(s), TESK_PHONE_OP(p.Dial(a)), noPhone()); }},
      {"Pickup", [](TeskService& s, const std::string& a) { return onPhone(phoneOf(s), TESK_PHONE_OP(p.Pickup(a)), noPhone()); }},
      {"Answer", [](TeskService& s, const std::string& a) { return onPhone(phoneOf(s), TESK_PHONE_OP(p.Answer(a)), noPhone()); }},
      {"Reject", [](TeskService& s, const std::string& a) { return onPhone(phoneOf(s), TESK_PHONE_OP(p.Reject(a)), Json(nullptr)); }},
      {"Hangup", [](TeskService& s, const std::string& a) { return onPhone(phoneOf(s), TESK_PHONE_OP(p.Hangup(a)), Json(nullptr)); }},
      {"ToggleMute", [](TeskService& s, const std::string& a) { return onPhone(phoneOf(s), TESK_PHONE_OP(p.ToggleMute(a)), Json(nullptr)); }},
      {"ToggleHold", [](TeskService& s, const std::string& a) { return onPhone(phoneOf(s), TESK_PHONE_OP(p.ToggleHold(a)), noPhone()); }},
      {"SwitchTo", [](TeskService& s, const std::string& a) { return onPhone(phoneOf(s), TESK_PHONE_OP(p.SwitchTo(a)), noPhone()); }},
      {"ToggleRecording", [](TeskService& s, const std::string& a) { return onPhone(phoneOf(s), TESK_PHONE_OP(p.ToggleRecording(a)), noPhone()); }},
  };
  for (const auto& [name, op] : oneText) {
    m.bind(p + name, [&svc, op](const Json& args) -> Result<Json> {
      auto a = argAt<std::string>(args, 0);
      if (!a) return a.error();
      return op(svc, *a);
    });
  }

  // Methods of two text arguments, passed in the order the page gives them.
  using TwoTexts = Result<Json> (*)(TeskService&, const std::string&, const std::string&);
  const std::pair<const char*, TwoTexts> twoTexts[] = {
      {"SendDTMF", [](TeskService& s, const std::string& a, const std::string& b) { return onPhone(phoneOf(s), TESK_PHONE_OP(p.SendDTMF(a, b)), Json(nullptr)); }},
      {"Transfer", [](TeskService& s, const std::string& a, const std::string& b) { return onPhone(phoneOf(s), TESK_PHONE_OP(p.Transfer(a, b)), noPhone()); }},
      {"AttendedTransfer", [](TeskService& s, const std::string& a, const std::string& b) { return onPhone(phoneOf(s), TESK_PHONE_OP(p.AttendedTransfer(a, b)), noPhone()); }},
  };
  for (const auto& [name, op] : twoTexts) {
    m.bind(p + name, [&svc, op](const Json& args) -> Result<Json> {
      auto a = argAt<std::string>(args, 0);
      if (!a) return a.error();
      auto b = argAt<std::string>(args, 1);
      if (!b) return b.error();
      return op(svc, *a, *b);
    });
  }
}

}  // namespace tesk::app
