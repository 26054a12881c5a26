#include "base/user_error_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.hpp"

namespace tesk {

namespace {

enum class Detail { None, Path, Port };

struct Known {
  std::array<std::string_view, 6> needles;  // lower case; the first found in the text wins
  std::string_view sentence;                // "{port}" stands for the port and a blank, or nothing
  Detail detail = Detail::None;
};

// Specific causes before general ones: a certificate's reason before "certificate verify failed".
constexpr Known kKnown[] = {
    {{"self-signed certificate", "self signed certificate", "unable to get local issuer certificate",
      "unable to get issuer certificate", "unable to verify the first certificate"},
     "o certificado TLS do servidor não vem de uma autoridade que este computador conheça (autoassinado ou de "
     "uma CA própria); instale a CA do PBX no sistema, como explica o README em \"A PBX with a private or "
     "self-signed certificate\""},
    {{"hostname mismatch", "ip address mismatch"},
     "o certificado TLS do servidor foi emitido para outro nome; em \"Domínio / servidor SIP\" use o nome que "
     "consta no certificado (README: \"A PBX with a private or self-signed certificate\")"},
    {{"certificate has expired"}, "o certificado TLS do servidor expirou; peça ao administrador do PBX que o renove"},
    {{"certificate is not yet valid"},
     "o certificado TLS do servidor ainda não vale; confira a data e a hora deste computador"},
    {{"certificate verify failed"},
     "o certificado TLS do servidor não pôde ser verificado; veja no README \"A PBX with a private or "
     "self-signed certificate\""},
    {{"cannot load ca file"}, "não foi possível ler o arquivo de CA indicado em SSL_CERT_FILE; confira o caminho"},
    {{"handshake failed", "wrong version number", "no tls context"},
     "a conexão segura (TLS) com o servidor falhou; confira se o servidor aceita TLS nessa porta e o "
     "\"Transporte\" da conta"},
    {{"address already in use"},
     "a porta {port}já está em uso por outro programa; feche-o ou escolha outra \"Porta SIP local\" em Config. → "
     "Conta SIP → Avançado (0 = automática)",
     Detail::Port},
    {{"invalid local port"}, "a \"Porta SIP local\" não é válida; use de 1 a 65535, ou 0 para automática"},
    {{"cannot assign requested address"}, "o endereço local não pertence a este computador; confira a rede"},
    {{"connection refused"},
     "o servidor recusou a conexão; confira o endereço, a porta e o \"Transporte\" da conta"},
    {{"connection closed by peer", "connection reset", "broken pipe", "end of file"},
     "o servidor encerrou a conexão; tente de novo"},
    {{"no route to host", "network is unreachable", "host is unreachable"},
     "não há rota até o servidor; confira a conexão de rede"},
    {{"no such host", "name or service not known", "host not found", "name not found",
      "temporary failure in name resolution", "no address associated with hostname"},
     "o nome do servidor não foi encontrado; confira \"Domínio / servidor SIP\" e a conexão de rede"},
    {{"timeout", "timed out", "deadline exceeded"},
     "o servidor não respondeu a tempo; confira o endereço do servidor e a rede"},
    {{"worker pool busy"}, "o programa está ocupado; tente de novo em instantes"},
    {{"a re-invite is already in progress"},
     "outra mudança desta chamada (espera ou retomada) ainda está em andamento; tente de novo em instantes"},
    {{"read-only file system"}, "o disco só permite leitura; escolha outra pasta", Detail::Path},
    {{"permission denied", "operation not permitted"},
     "sem permissão para gravar ou ler nesse local; escolha outra pasta ou ajuste as permissões", Detail::Path},
    {{"no space left on device", "disk quota exceeded"},
     "o disco está cheio; libere espaço ou escolha outra pasta", Detail::Path},
    {{"no such file or directory"}, "o arquivo ou a pasta não existe; confira o caminho", Detail::Path},
    {{"not a directory"}, "parte do caminho não é uma pasta; confira o caminho", Detail::Path},
    {{"is a directory"}, "o caminho é uma pasta, não um arquivo; escolha um arquivo", Detail::Path},
    {{"input/output error"}, "erro de leitura ou gravação no dispositivo; confira se ele está conectado e funcionando", Detail::Path},
    {{"mp3: ", "ogg: "}, "o conteúdo do arquivo não é um áudio MP3 ou Ogg Vorbis válido"},
    {{"too many open files"}, "há arquivos abertos demais; feche outros programas e tente de novo"},
    {{"file name too long"}, "o nome do arquivo é longo demais; escolha um nome mais curto", Detail::Path},
};

// First words of the clauses our own layers and the system put in front of a cause: "open PATH: ",
// "listen udp ADDRESS: ", "register: ", "tls: ", "i/o timeout". Portuguese words never appear here.
constexpr std::string_view kTechnicalWords[] = {
    "register", "unregister", "invite", "re-invite", "tls", "ssl", "dial", "listen", "bind", "open", "read",
    "write", "close", "mkdir", "rename", "connect", "lookup", "send", "handshake", "certificate", "websocket",
    "create", "remove", "copy", "http", "https", "get", "download", "udp", "tcp", "ws", "wss", "transport", "i/o", "sip", "context", "request"};

bool isTechnical(std::string_view segment) {
  std::string_view t = text::trim(segment);
  std::string word = text::toLower(t.substr(0, t.find(' ')));
  return std::find(std::begin(kTechnicalWords), std::end(kTechnicalWords), word) != std::end(kTechnicalWords);
}

// Where the clause that ends in the cause at `at` begins: the technical segments before it ("open PATH: ")
// belong to it, the Portuguese words in front of them do not.
size_t clauseStart(std::string_view text, size_t at) {
  auto segmentStart = [&](size_t end) {
    size_t colon = text.rfind(": ", end == 0 ? 0 : end - 1);
    size_t paren = text.rfind('(', end == 0 ? 0 : end - 1);
    size_t start = colon == std::string_view::npos || colon + 2 > end ? 0 : colon + 2;
    if (paren != std::string_view::npos && paren < end && paren + 1 > start) start = paren + 1;
    return start;
  };
  // The cause's own segment ("i/o timeout").
  size_t start = segmentStart(at);
  if (start < at && !isTechnical(text.substr(start, at - start))) return at;
  while (start >= 2 && text.substr(start - 2, 2) == ": ") {
    size_t before = segmentStart(start - 2);
    if (!isTechnical(text.substr(before, start - 2 - before))) break;
    start = before;
  }
  return start;
}

// The file a clause named ("open /x/y.wav: ..." gives "/x/y.wav").
std::string pathIn(std::string_view clause) {
  size_t slash = clause.find(" /");
  if (slash == std::string_view::npos) return {};
  std::string_view rest = clause.substr(slash + 1);
  return std::string(rest.substr(0, rest.find(": ")));
}

// The port of the address a clause named ("listen udp 0.0.0.0:5070: ..." gives "5070").
std::string portIn(std::string_view clause) {
  size_t end = clause.rfind(": ");
  if (end == std::string_view::npos) return {};
  size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(clause[begin - 1]))) --begin;
  if (begin == end || begin == 0 || clause[begin - 1] != ':') return {};
  return std::string(clause.substr(begin, end - begin));
}

std::string withDetail(const Known& known, std::string_view clause) {
  std::string sentence(known.sentence);
  if (auto at = sentence.find("{port}"); at != std::string::npos) {
    std::string port = portIn(clause);
    sentence.replace(at, 6, port.empty() ? "" : port + " ");
  }
  if (known.detail == Detail::Path) {
    if (std::string path = pathIn(clause); !path.empty()) sentence += " (" + path + ")";
  }
  return sentence;
}

}  // namespace

std::string userErrorText(std::string_view text) {
  const std::string lower = text::toLower(text);
  for (const Known& known : kKnown) {
    for (std::string_view needle : known.needles) {
      if (needle.empty()) continue;
      size_t at = lower.find(needle);
      if (at == std::string::npos) continue;
      size_t start = clauseStart(text, at);
      std::string_view lead = text.substr(0, start);
      // A cause in parentheses keeps them; anything else after the cause is the library's detail.
      std::string_view tail;
      if (lead.ends_with('(')) {
        size_t close = text.find(')', at + needle.size());
        if (close != std::string_view::npos) tail = text.substr(close);
      }
      return std::string(lead) + withDetail(known, text.substr(start, at - start)) + std::string(tail);
    }
  }
  return std::string(text);
}

}  // namespace tesk
