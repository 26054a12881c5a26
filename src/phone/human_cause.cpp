#include "phone/human_cause.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "base/user_error_text.hpp"
#include "phone/sip_status.hpp"

namespace tesk::phone {

namespace {
struct Row {
  std::array<std::string_view, 3> needles;  // three digits: a SIP status; anything else: a phrase
  std::string_view cause;
};
// Order matters: a text holding two codes gets the cause of the earlier row. The texts after the status
// codes are those of the media layer, which are not for the user's eyes.
constexpr std::array<Row, 14> kCauses{{
    {{"486", "600", ""}, "Ocupado"},
    {{"404", "", ""}, "Número não encontrado"},
    {{"480", "", ""}, "Indisponível"},
    {{"487", "ended before its answer", ""}, "Cancelada"},
    {{"603", "", ""}, "Recusada"},
    {{"408", "deadline", ""}, "Sem resposta"},
    {{"403", "401", ""}, "Não autorizado"},
    {{"488", "codec", "crypto"}, kMediaMismatch},
    {{"no free RTP port", "no RTP port", ""}, "Nenhuma porta de mídia livre"},
    {{"ICE", "DTLS", ""}, "Falha na conexão de mídia"},
    // The SIP line's own failures, in the words of its transports and name look-ups.
    {{"tls: certificate verify failed", "tls: handshake failed", ""}, "Falha na conexão segura (TLS)"},
    {{"no such host", "", ""}, "Servidor não encontrado"},
    {{"connection refused", "no route to host", "network is unreachable"}, "Servidor inacessível"},
    {{"address already in use", "", ""}, "Porta SIP local em uso"},
}};

constexpr std::string_view kGeneralCause = "Falha na chamada";
constexpr std::string_view kRefusedInvite = "INVITE: ";

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool isStatusNeedle(std::string_view needle) {
  return needle.size() == 3 && std::all_of(needle.begin(), needle.end(), isDigit);
}

// The status of a refused INVITE ("INVITE: 407 Proxy Authentication Required"), empty when there is none.
std::string_view inviteStatus(std::string_view text) {
  auto at = text.find(kRefusedInvite);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + kRefusedInvite.size());
  std::string_view code = rest.substr(0, 3);
  if (!carriesSipStatus(rest, code)) return {};
  return code;
}
}  // namespace

std::string humanCause(std::string_view errorText) {
  if (errorText.empty()) return {};
  auto holds = [&](std::string_view needle) {
    if (isStatusNeedle(needle)) return carriesSipStatus(errorText, needle);
    return errorText.find(needle) != std::string_view::npos;
  };
  for (const auto& row : kCauses) {
    for (auto needle : row.needles) {
      if (!needle.empty() && holds(needle)) return std::string(row.cause);
    }
  }
  std::string cause(kGeneralCause);
  if (auto code = inviteStatus(errorText); !code.empty()) {
    cause += " (SIP " + std::string(code) + ": " + sipStatusMeaning(std::stoi(std::string(code))) + ")";
  }
  return cause;
}

}  // namespace tesk::phone
