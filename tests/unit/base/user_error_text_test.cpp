#include "base/user_error_text.hpp"

#include <gtest/gtest.h>

#include <string>

using tesk::userErrorText;

namespace {
const std::string kCaAdvice =
    "o certificado TLS do servidor não vem de uma autoridade que este computador conheça (autoassinado ou de uma "
    "CA própria); instale a CA do PBX no sistema, como explica o README em \"A PBX with a private or self-signed "
    "certificate\"";
}  // namespace

// Texts as the lower layers write them, and what the user reads instead.
TEST(UserErrorText, KnownLibraryTextsBecomePortugueseSentences) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"register: tls: certificate verify failed: self-signed certificate (127.0.0.1)", kCaAdvice},
      {"tls: certificate verify failed: unable to get local issuer certificate", kCaAdvice},
      {"tls: certificate verify failed: Hostname mismatch",
       "o certificado TLS do servidor foi emitido para outro nome; em \"Domínio / servidor SIP\" use o nome que "
       "consta no certificado (README: \"A PBX with a private or self-signed certificate\")"},
      {"tls: certificate verify failed: certificate has expired",
       "o certificado TLS do servidor expirou; peça ao administrador do PBX que o renove"},
      {"listen udp 0.0.0.0:5070: address already in use",
       "a porta 5070 já está em uso por outro programa; feche-o ou escolha outra \"Porta SIP local\" em Config. → "
       "Conta SIP → Avançado (0 = automática)"},
      {"listen tcp [::1]:5061: address already in use",
       "a porta 5061 já está em uso por outro programa; feche-o ou escolha outra \"Porta SIP local\" em Config. → "
       "Conta SIP → Avançado (0 = automática)"},
      {"open /media/ro/2026-12-15_05-00-00_efetuada_1003.wav: Read-only file system",
       "o disco só permite leitura; escolha outra pasta (/media/ro/2026-12-15_05-00-00_efetuada_1003.wav)"},
      {"mkdir /root/Gravações: Permission denied",
       "sem permissão para gravar ou ler nesse local; escolha outra pasta ou ajuste as permissões "
       "(/root/Gravações)"},
      {"write: No space left on device", "o disco está cheio; libere espaço ou escolha outra pasta"},
      {"a re-INVITE is already in progress",
       "outra mudança desta chamada (espera ou retomada) ainda está em andamento; tente de novo em instantes"},
      {"dial tcp 10.0.0.5: connection refused",
       "o servidor recusou a conexão; confira o endereço, a porta e o \"Transporte\" da conta"},
      {"register: lookup pbx.exemplo: no such host",
       "o nome do servidor não foi encontrado; confira \"Domínio / servidor SIP\" e a conexão de rede"},
      {"lookup pbx.exemplo: Name or service not known",
       "o nome do servidor não foi encontrado; confira \"Domínio / servidor SIP\" e a conexão de rede"},
      {"i/o timeout", "o servidor não respondeu a tempo; confira o endereço do servidor e a rede"},
      {"context deadline exceeded", "o servidor não respondeu a tempo; confira o endereço do servidor e a rede"},
      {"connect 10.0.0.5: network is unreachable", "não há rota até o servidor; confira a conexão de rede"},
  };
  for (const auto& c : cases) EXPECT_EQ(userErrorText(c.raw), c.want) << c.raw;
}

TEST(UserErrorText, PortugueseWordsInFrontOfTheCauseStayAndSoDoItsParentheses) {
  EXPECT_EQ(userErrorText("A gravação foi interrompida: não foi possível gravar em /g/a.wav (No space left on device)"),
            "A gravação foi interrompida: não foi possível gravar em /g/a.wav (o disco está cheio; libere espaço ou "
            "escolha outra pasta)");
  EXPECT_EQ(userErrorText("não foi possível gravar /home/u/.config/autostart/x.tmp: Permission denied"),
            "não foi possível gravar /home/u/.config/autostart/x.tmp: sem permissão para gravar ou ler nesse local; "
            "escolha outra pasta ou ajuste as permissões");
  EXPECT_EQ(userErrorText("Falha no áudio: open /dev/snd: Input/output error"),
            "Falha no áudio: erro de leitura ou gravação no dispositivo; confira se ele está conectado e funcionando (/dev/snd)");
}

TEST(UserErrorText, UnknownAndPortugueseTextsComeBackUnchanged) {
  for (const char* text : {"", "nenhuma chamada tocando", "telefone não registrado", "o PBX recusou a transferência: 488",
                           "SIP/2.0 488 Not Acceptable Here"}) {
    EXPECT_EQ(userErrorText(text), text);
  }
  // Translating twice changes nothing more.
  std::string once = userErrorText("listen udp 0.0.0.0:5060: address already in use");
  EXPECT_EQ(userErrorText(once), once);
}
