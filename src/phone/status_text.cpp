#include "phone/status_text.hpp"

#include "base/user_error_text.hpp"
#include "phone/sip_status.hpp"

namespace tesk::phone {

std::string friendlyErr(const Error& err) {
  auto refused = [&](std::string_view code) { return carriesSipStatus(err.text(), code); };
  if (refused("401") || refused("403") || refused("407")) return "usuário ou senha inválidos";
  if (refused("404")) return "usuário não encontrado no servidor; confira \"Usuário / Ramal\" e \"Domínio / servidor SIP\"";
  if (err.contains("no such host")) return "servidor não encontrado";
  if (err.contains("timeout") || err.contains("deadline")) return "servidor não respondeu";
  if (err.contains("connection refused")) return "conexão recusada";
  // Any other refusal: its status, not the server's English reason.
  if (auto statuses = sipStatuses(err.text()); !statuses.empty()) {
    return "o servidor recusou o registro (SIP " + std::string(statuses.front()) + ")";
  }
  return plainCause(err);
}

std::string plainCause(const Error& err) {
  const std::string& text = err.text();
  std::string plain = userErrorText(text);
  if (plain != text) return plain;  // a sentence of ours: whole, it tells what to do
  constexpr size_t kMaxBytes = 90;
  if (text.size() <= kMaxBytes) return text;
  // Never cut inside a UTF-8 sequence: the text travels on as JSON.
  size_t cut = kMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

}  // namespace tesk::phone
