#include "phone/human_cause.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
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
constexpr std::string_view kNameServerSilent = "Servidor de nomes (DNS) não respondeu";
constexpr std::string_view kRefusedInvite = "INVITE: ";
// RFC 3261 8.1.3.1: a transaction that times out counts as a 408.
constexpr int kTimeoutStatus = 408;

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool isStatusNeedle(std::string_view needle) {
  return needle.size() == 3 && std::all_of(needle.begin(), needle.end(), isDigit);
}

std::string cause(std::string_view text) { return std::string(text); }

std::string generalCause(int status) {
  std::string out(kGeneralCause);
  if (status) out += " (SIP " + std::to_string(status) + ": " + sipStatusMeaning(status) + ")";
  return out;
}

// The row whose status needle is this status; the general cause naming it when none is.
std::string causeOfStatus(int status) {
  const std::string code = std::to_string(status);
  for (const auto& row : kCauses) {
    if (std::find(row.needles.begin(), row.needles.end(), code) != row.needles.end()) return cause(row.cause);
  }
  return generalCause(status);
}

// The status of a refused INVITE ("INVITE: 407 Proxy Authentication Required"), 0 when there is none.
int inviteStatus(std::string_view text) {
  auto at = text.find(kRefusedInvite);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = text.substr(at + kRefusedInvite.size());
  std::string_view code = rest.substr(0, 3);
  if (!carriesSipStatus(rest, code)) return 0;
  return std::stoi(std::string(code));
}

// An error with nothing but its text: the table, in its order.
std::string causeOfText(std::string_view text) {
  auto holds = [&](std::string_view needle) {
    if (isStatusNeedle(needle)) return carriesSipStatus(text, needle);
    return text.find(needle) != std::string_view::npos;
  };
  for (const auto& row : kCauses) {
    for (auto needle : row.needles) {
      if (!needle.empty() && holds(needle)) return cause(row.cause);
    }
  }
  return generalCause(inviteStatus(text));
}

std::string causeOfSystemError(int code) {
  switch (code) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH: return "Servidor inacessível";
    case EADDRINUSE: return "Porta SIP local em uso";
    case ETIMEDOUT: return causeOfStatus(kTimeoutStatus);
    default: return generalCause(0);
  }
}
}  // namespace

std::string humanCause(const Error& err) {
  if (!err || err.text().empty()) return {};
  if (int status = err.sipStatus()) return causeOfStatus(status);
  switch (err.kind()) {
    case ErrorKind::Unknown: return causeOfText(err.text());
    case ErrorKind::Canceled: return {};
    case ErrorKind::NoAnswer: return causeOfStatus(kTimeoutStatus);
    case ErrorKind::HostNotFound: return "Servidor não encontrado";
    case ErrorKind::NameServerSilent: return cause(kNameServerSilent);
    case ErrorKind::AnswerUnreachable: return "Atendida, mas o endereço da resposta não pôde ser alcançado";
    case ErrorKind::System: return causeOfSystemError(err.code());
    case ErrorKind::TlsUntrusted:
    case ErrorKind::TlsNameMismatch:
    case ErrorKind::TlsExpired:
    case ErrorKind::TlsNotYetValid:
    case ErrorKind::TlsUnverified:
    case ErrorKind::TlsHandshake:
    case ErrorKind::CaFileUnreadable: return "Falha na conexão segura (TLS)";
    case ErrorKind::ForeignChallenge: return "Senha pedida por quem não é o servidor (não enviada)";
    default: return generalCause(0);
  }
}

}  // namespace tesk::phone
