/*
 * Turns an Error into the Portuguese sentence the user reads. userErrorText picks by the error's
 * kind. System errors go to systemText, which picks by the errno value. SipStatus errors go to
 * sipText, which puts the status and the short gloss from sipStatusMeaning inside a lead-in chosen
 * by the status class. Only the kind, the numeric code and the subject are looked at. Where a
 * sentence is about a file or folder, withPath adds the subject in parentheses. Anything that
 * matches no case falls back to the error's own text.
 */
#include "base/user_error_text.hpp"

#include <cerrno>
#include <string_view>

namespace tesk {

namespace {

// Shared ending of the two certificate sentences (untrusted and unverified), added after "; " so
// that both point to the same README section.
constexpr std::string_view kCaAdvice =
    "instale a CA do PBX no sistema, como explica o README em \"Central com certificado próprio ou "
    "autoassinado\"";

// A file or folder in parentheses after the sentence, when the error named one.
std::string withPath(std::string_view sentence, const Error& err) {
  std::string out(sentence);
  // Example: subject "rec" with the read-only sentence gives "o disco só permite leitura; escolha
  // outra pasta (rec)"; an empty subject leaves the sentence unchanged.
  if (!err.subject().empty()) out += " (" + err.subject() + ")";
  return out;
}

std::string systemText(const Error& err) {
  switch (err.code()) {
    case EADDRINUSE: {
      // Here the subject is read as the port and placed inside the sentence, not in parentheses.
      // Subject "5060" gives "a porta 5060 já está em uso..."; with no subject the extra space is
      // skipped, so "a porta já está..." keeps a single space.
      std::string port = err.subject().empty() ? "" : err.subject() + " ";
      return "a porta " + port +
             "já está em uso por outro programa; feche-o ou escolha outra \"Porta SIP local\" em Config. → "
             "Conta SIP → Avançado (0 = automática)";
    }
    case EADDRNOTAVAIL: return "o endereço local não pertence a este computador; confira a rede";
    case ECONNREFUSED: return "o servidor recusou a conexão; confira o endereço, a porta e o \"Transporte\" da conta";
    // Errno values the user cannot tell apart share one sentence; these three all mean the far
    // side dropped an open connection.
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return "o servidor encerrou a conexão; tente de novo";
    case EHOSTUNREACH:
    case ENETUNREACH: return "não há rota até o servidor; confira a conexão de rede";
    case ETIMEDOUT: return "o servidor não respondeu a tempo; confira o endereço do servidor e a rede";
    // Only the file-system cases call withPath. The network cases other than EADDRINUSE never show
    // the subject.
    case EROFS: return withPath("o disco só permite leitura; escolha outra pasta", err);
    case EACCES:
    case EPERM:
      return withPath("sem permissão para gravar ou ler nesse local; escolha outra pasta ou ajuste as permissões", err);
    case ENOSPC:
    case EDQUOT: return withPath("o disco está cheio; libere espaço ou escolha outra pasta", err);
    case ENOENT: return withPath("o arquivo ou a pasta não existe; confira o caminho", err);
    case ENOTDIR: return withPath("parte do caminho não é uma pasta; confira o caminho", err);
    case EISDIR: return withPath("o caminho é uma pasta, não um arquivo; escolha um arquivo", err);
    case EIO:
      return withPath("erro de leitura ou gravação no dispositivo; confira se ele está conectado e funcionando", err);
    case EMFILE:
    case ENFILE: return "há arquivos abertos demais; feche outros programas e tente de novo";
    case ENAMETOOLONG: return withPath("o nome do arquivo é longo demais; escolha um nome mais curto", err);
    // An errno with no sentence of its own falls back to the error's text unchanged.
    default: return err.text();
  }
}

std::string sipText(int status) {
  // Example: 486 gives "a central recusou (SIP 486: ocupado)" and 503 gives "a central falhou (SIP
  // 503: serviço indisponível)". 408 and 491 have sentences of their own that end with just "(SIP
  // 408)" or "(SIP 491)", without the gloss.
  const std::string code = "SIP " + std::to_string(status);
  if (status == 408) return "a central não obteve resposta a tempo (" + code + ")";
  if (status == 491) return "o outro lado mudava a chamada ao mesmo tempo e não aceitou a mudança (" + code + ")";
  // Only the 5xx range reads as a failure of the central; every other status, 3xx and 6xx
  // included, reads as a refusal.
  if (status >= 500 && status < 600) return "a central falhou (" + code + ": " + sipStatusMeaning(status) + ")";
  return "a central recusou (" + code + ": " + sipStatusMeaning(status) + ")";
}

}  // namespace

// Listed codes get a specific gloss, and some codes share one: 401 and 407, and 436 to 438.
std::string sipStatusMeaning(int status) {
  switch (status) {
    case 400: return "pedido inválido";
    case 401:
    case 407: return "autenticação exigida";
    case 402: return "pagamento exigido";
    case 403: return "não autorizado";
    case 404: return "não encontrado";
    case 405: return "pedido não permitido";
    case 406: return "não aceitável";
    case 408: return "sem resposta a tempo";
    case 410: return "não existe mais";
    case 413: return "pedido grande demais";
    case 414: return "endereço longo demais";
    case 415: return "formato não aceito";
    case 416: return "tipo de endereço não aceito";
    case 420: return "extensão não aceita";
    case 421: return "extensão exigida";
    case 423: return "intervalo curto demais";
    case 428: return "identidade exigida";
    case 429: return "referência não fornecida";
    case 433: return "anonimato não aceito";
    case 436:
    case 437:
    case 438: return "identidade inválida";
    case 470: return "consentimento exigido";
    case 478: return "destino não resolvido";
    case 480: return "indisponível no momento";
    case 481: return "chamada inexistente";
    case 482: return "laço detectado";
    case 483: return "saltos demais";
    case 484: return "endereço incompleto";
    case 485: return "endereço ambíguo";
    case 486: return "ocupado";
    case 487: return "pedido cancelado";
    case 488: return "mídia não aceita";
    case 489: return "evento não aceito";
    case 491: return "outra mudança em andamento";
    case 493: return "mensagem indecifrável";
    case 494: return "acordo de segurança exigido";
    case 500: return "erro interno do servidor";
    case 501: return "não implementado";
    case 502: return "gateway inválido";
    case 503: return "serviço indisponível";
    case 504: return "o gateway não respondeu a tempo";
    case 505: return "versão não aceita";
    case 513: return "mensagem grande demais";
    case 580: return "condição prévia não atendida";
    case 600: return "ocupado em todos os destinos";
    case 603: return "recusada";
    case 604: return "não existe em lugar algum";
    case 606: return "não aceitável";
    default: break;
  }
  // Unlisted codes fall back by hundreds. For example, 499 gives "pedido recusado", 599 "falha no
  // servidor" and 699 "recusa definitiva". Anything below 300 or from 700 up is "resposta
  // inesperada".
  if (status >= 300 && status < 400) return "redirecionada";
  if (status >= 400 && status < 500) return "pedido recusado";
  if (status >= 500 && status < 600) return "falha no servidor";
  if (status >= 600 && status < 700) return "recusa definitiva";
  return "resposta inesperada";
}

std::string userErrorText(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::Unknown:
    case ErrorKind::Canceled: return err.text();
    case ErrorKind::System: return systemText(err);
    case ErrorKind::SipStatus: return sipText(err.code());
    // NoAnswer uses the same sentence as ETIMEDOUT in systemText, and ConnectionClosed the same as
    // ECONNRESET. The user reads one sentence whichever layer reported the failure.
    case ErrorKind::NoAnswer: return "o servidor não respondeu a tempo; confira o endereço do servidor e a rede";
    case ErrorKind::HostNotFound:
      return "o nome do servidor não foi encontrado; confira \"Domínio / servidor SIP\" e a conexão de rede";
    case ErrorKind::NameServerSilent:
      return "o servidor de nomes (DNS) não respondeu; confira a conexão de rede e o DNS deste computador";
    case ErrorKind::ConnectionClosed: return "o servidor encerrou a conexão; tente de novo";
    case ErrorKind::TlsUntrusted:
      return "o certificado TLS do servidor não vem de uma autoridade que este computador conheça (autoassinado ou "
             "de uma CA própria); " + std::string(kCaAdvice);
    case ErrorKind::TlsNameMismatch:
      return "o certificado TLS do servidor foi emitido para outro nome; em \"Domínio / servidor SIP\" use o nome "
             "que consta no certificado";
    case ErrorKind::TlsExpired: return "o certificado TLS do servidor expirou; peça ao administrador do PBX que o renove";
    case ErrorKind::TlsNotYetValid:
      return "o certificado TLS do servidor ainda não vale; confira a data e a hora deste computador";
    case ErrorKind::TlsUnverified:
      return "o certificado TLS do servidor não pôde ser verificado; " + std::string(kCaAdvice);
    case ErrorKind::TlsHandshake:
      return "a conexão segura (TLS) com o servidor falhou; confira se o servidor aceita TLS nessa porta e o "
             "\"Transporte\" da conta";
    case ErrorKind::CaFileUnreadable:
      // This is the only non-System kind that adds the error's subject, in parentheses.
      return withPath("não foi possível ler o arquivo de CA indicado em SSL_CERT_FILE; confira o caminho", err);
    case ErrorKind::InvalidLocalPort: return "a \"Porta SIP local\" não é válida; use de 1 a 65535, ou 0 para automática";
    case ErrorKind::Busy: return "o programa está ocupado; tente de novo em instantes";
    case ErrorKind::ChangePending:
      return "outra mudança desta chamada (espera ou retomada) ainda está em andamento; tente de novo em instantes";
    case ErrorKind::NotAudio: return "o conteúdo do arquivo não é um áudio MP3 ou Ogg Vorbis válido";
    case ErrorKind::ForeignChallenge:
      return "o outro lado pediu a senha da conta, mas não é o servidor da conta; a senha não foi enviada";
    case ErrorKind::AnswerUnreachable:
      return "o outro lado atendeu, mas o endereço que ele indicou na resposta não pôde ser alcançado";
  }
  // Reached only when the kind matches no case (the switch has no default), for example a value
  // outside the listed enumerators; the result is the raw text, as for Unknown.
  return err.text();
}

}  // namespace tesk
