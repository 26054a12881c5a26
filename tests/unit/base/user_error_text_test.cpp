#include "base/user_error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace tesk;

namespace {
const std::string kCaAdvice =
    "o certificado TLS do servidor não vem de uma autoridade que este computador conheça (autoassinado ou de uma "
    "CA própria); instale a CA do PBX no sistema, como explica o README em \"Central com certificado próprio ou "
    "autoassinado\"";
const std::string kNoAnswer = "o servidor não respondeu a tempo; confira o endereço do servidor e a rede";

// The sentence of an error as the layers hand it up, with a lead-in of the phone core in front.
std::string told(std::string_view lead, const Error& err) { return std::string(lead) + userErrorText(err); }
}  // namespace

// What happened, as the lower layers report it, and what the user reads: the SIP status, the system's cause,
// the file and the numbers come through whole, whatever words the texts around them hold.
TEST(UserErrorText, WhatHappenedChoosesTheSentence) {
  const std::string cutFile = "/home/u/Gravações/2026-12-15_05-00-00_recebida_timeout 1003.wav";
  struct Case {
    std::string lead;
    Error err;
    std::string want;
  } cases[] = {
      {"Falha ao colocar em espera: ", sipRefusal("re-INVITE", 408, "Request Timeout"),
       "Falha ao colocar em espera: a central não obteve resposta a tempo (SIP 408)"},
      {"Falha ao colocar em espera: ", sipRefusal("re-INVITE", 403, "Forbidden"),
       "Falha ao colocar em espera: a central recusou (SIP 403: não autorizado)"},
      {"Falha ao colocar em espera: ", sipRefusal("re-INVITE", 491, "Request Pending"),
       "Falha ao colocar em espera: o outro lado mudava a chamada ao mesmo tempo e não aceitou a mudança (SIP 491)"},
      {"", sipRefusal("o PBX recusou a transferência", 408, "Request Timeout"),
       "a central não obteve resposta a tempo (SIP 408)"},
      {"", sipRefusal("o PBX recusou a transferência", 503, "Service Unavailable"),
       "a central falhou (SIP 503: serviço indisponível)"},
      {"A gravação foi interrompida: não foi possível gravar em " + cutFile + " (",
       systemError("write", "", ENOSPC),
       "A gravação foi interrompida: não foi possível gravar em " + cutFile +
           " (o disco está cheio; libere espaço ou escolha outra pasta"},
      {"", systemError("open", "/media/ro/2026-12-15_05-00-00_efetuada_1003.wav", EROFS),
       "o disco só permite leitura; escolha outra pasta (/media/ro/2026-12-15_05-00-00_efetuada_1003.wav)"},
      {"", systemError("mkdir", "/root/Gravações", EACCES),
       "sem permissão para gravar ou ler nesse local; escolha outra pasta ou ajuste as permissões (/root/Gravações)"},
      {"", Error(ErrorKind::System, "listen udp 0.0.0.0:5070: address already in use", EADDRINUSE, "5070"),
       "a porta 5070 já está em uso por outro programa; feche-o ou escolha outra \"Porta SIP local\" em Config. → "
       "Conta SIP → Avançado (0 = automática)"},
      {"", Error(ErrorKind::System, "dial tcp 10.0.0.5: connection refused", ECONNREFUSED),
       "o servidor recusou a conexão; confira o endereço, a porta e o \"Transporte\" da conta"},
      {"", fail(ErrorKind::HostNotFound, "lookup pbx.exemplo: no such host").wrap("register"),
       "o nome do servidor não foi encontrado; confira \"Domínio / servidor SIP\" e a conexão de rede"},
      {"", fail(ErrorKind::NameServerSilent, "lookup pbx.exemplo: no such host (DNS did not answer)"),
       "o servidor de nomes (DNS) não respondeu; confira a conexão de rede e o DNS deste computador"},
      {"", fail(ErrorKind::NoAnswer, "timeout: no answer to REGISTER from 10.0.0.5"), kNoAnswer},
      {"", fail(ErrorKind::TlsUntrusted, "tls: certificate verify failed: self-signed certificate (127.0.0.1)"),
       kCaAdvice},
      {"", fail(ErrorKind::TlsExpired, "tls: certificate verify failed: certificate has expired"),
       "o certificado TLS do servidor expirou; peça ao administrador do PBX que o renove"},
      {"", fail(ErrorKind::ChangePending, "a re-INVITE is already in progress"),
       "outra mudança desta chamada (espera ou retomada) ainda está em andamento; tente de novo em instantes"},
      // What nobody classified is shown as it came, after its caller's lead-in.
      {"Falha no áudio: ", fail("SDL: device vanished"), "Falha no áudio: SDL: device vanished"},
  };
  for (const auto& c : cases) EXPECT_EQ(told(c.lead, c.err), c.want) << c.err.text();
}

// A file name, an address or a far end's reason phrase holding the words of another cause changes nothing: the
// sentence is that of what happened.
TEST(UserErrorText, NoFileNameOrReasonPhraseChoosesTheSentence) {
  const char* traps[] = {"Timeout", "Connection refused", "no such host", "Read-only file system",
                         "self-signed certificate", "address already in use", "deadline exceeded", "403"};
  for (const char* trap : traps) {
    const std::string file = std::string("/g/2026_recebida_") + trap + ".wav";
    EXPECT_EQ(userErrorText(systemError("open", file, ENOSPC)),
              "o disco está cheio; libere espaço ou escolha outra pasta (" + file + ")") << trap;
    EXPECT_EQ(userErrorText(sipRefusal("re-INVITE", 486, trap)), "a central recusou (SIP 486: ocupado)") << trap;
    // A cause nobody classified stays as it came, its words unsearched.
    const std::string plain = std::string("A gravação foi cortada ao encerrar. O que já estava gravado ficou em /g/") + trap;
    EXPECT_EQ(userErrorText(fail(plain)), plain) << trap;
  }
}

// Each layer's lead-in leaves what happened as it was.
TEST(UserErrorText, WrapKeepsWhatHappened) {
  Error err = systemError("write", "/g/a.wav", ENOSPC).wrap("gravação").wrap("chamada");
  EXPECT_EQ(err.kind(), ErrorKind::System);
  EXPECT_EQ(err.code(), ENOSPC);
  EXPECT_EQ(err.subject(), "/g/a.wav");
  EXPECT_EQ(err.text(), "chamada: gravação: write /g/a.wav: No space left on device");
  EXPECT_EQ(sipRefusal("register", 401, "Unauthorized").wrap("x").sipStatus(), 401);
  EXPECT_EQ(systemError("open", "/x", ENOENT).sipStatus(), 0);
}
