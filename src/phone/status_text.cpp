#include "phone/status_text.hpp"

#include <cerrno>

#include "base/user_error_text.hpp"

namespace tesk::phone {

std::string_view serverField(const config::Account& account) {
  return account.Server.empty() ? "Domínio / servidor SIP" : "Proxy de saída";
}

std::string friendlyErr(const Error& err, std::string_view serverField) {
  switch (err.sipStatus()) {
    case 0: break;
    case 401:
    case 403:
    case 407:
      return "usuário ou senha inválidos; confira \"Usuário / Ramal\", \"Senha\" e, em Avançado, "
             "\"Usuário de autenticação\"";
    case 404: return "usuário não encontrado no servidor; confira \"Usuário / Ramal\" e \"Domínio / servidor SIP\"";
    // Any other refusal: its status, not the server's English reason.
    default: return "o servidor recusou o registro (SIP " + std::to_string(err.sipStatus()) + ")";
  }
  switch (err.kind()) {
    // The name server answered that the name does not exist: the name is what to mend.
    case ErrorKind::HostNotFound: return "servidor não encontrado; confira \"" + std::string(serverField) + "\"";
    case ErrorKind::NameServerSilent: return "o servidor de nomes (DNS) não respondeu";
    case ErrorKind::NoAnswer: return "servidor não respondeu";
    case ErrorKind::System:
      if (err.code() == ECONNREFUSED) return "conexão recusada";
      if (err.code() == ETIMEDOUT) return "servidor não respondeu";
      break;
    default: break;
  }
  return plainCause(err);
}

std::string plainCause(const Error& err) {
  if (err.kind() != ErrorKind::Unknown) return userErrorText(err);  // a sentence of ours: whole, it tells what to do
  const std::string& text = err.text();
  constexpr size_t kMaxBytes = 90;
  if (text.size() <= kMaxBytes) return text;
  // Never cut inside a UTF-8 sequence: the text travels on as JSON.
  size_t cut = kMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

}  // namespace tesk::phone
