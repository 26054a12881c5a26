#pragma once
// SIP targets of dialled numbers and of the PBX's call-pickup codes.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/settings.hpp"
#include "sip/uri.hpp"

namespace tesk::phone {

inline constexpr std::string_view kNotRegistered = "telefone não registrado";
inline constexpr std::string_view kEmptyNumber = "número vazio";
inline constexpr std::string_view kInvalidTarget = "destino inválido: ";
inline constexpr std::string_view kNoPickupCode = "configure o código de captura em Config. → Chamadas";

// The dialled text as a SIP URI: dial rules, then the account domain for a bare number.
Result<sip::Uri> targetURI(std::string_view dialled, const config::Settings& s);

struct PickupTarget {
  sip::Uri uri;
  std::string name;  // the call's display name
};
// The group code for an empty extension, else the directed prefix and the extension; never dial rules.
Result<PickupTarget> pickupTarget(std::string_view extension, const config::Settings& s);

// The number shown for a call to uri: its user part, or its host when there is none.
std::string numberOf(const sip::Uri& uri);

}  // namespace tesk::phone
