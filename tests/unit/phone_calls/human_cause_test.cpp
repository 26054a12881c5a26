#include "phone/human_cause.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using tesk::Error;
using tesk::ErrorKind;
using tesk::phone::humanCause;

// Errors that carry only their text: the table, in its order.
TEST(HumanCause, TableInOrder) {
  struct Case {
    const char* text;
    const char* cause;
  } cases[] = {
      {"", ""},
      {"INVITE: 486 Busy Here", "Ocupado"},
      {"INVITE: 600 Busy Everywhere", "Ocupado"},
      {"INVITE: 404 Not Found", "Número não encontrado"},
      {"INVITE: 480 Temporarily Unavailable", "Indisponível"},
      {"INVITE: 487 Request Terminated", "Cancelada"},
      {"INVITE: 603 Decline", "Recusada"},
      {"INVITE: 408 Request Timeout", "Sem resposta"},
      {"context deadline exceeded", "Sem resposta"},
      {"INVITE: 403 Forbidden", "Não autorizado"},
      {"INVITE: 401 Unauthorized", "Não autorizado"},
      {"INVITE: 488 Not Acceptable Here", "Codec / mídia incompatível"},
      {"INVITE: 404 Not Found, 486 Busy Here", "Ocupado"},  // the earlier row wins, not the earlier position
      {"INVITE: 603 Decline, 480 Temporarily Unavailable", "Indisponível"},
      // The media layer's own words are not shown.
      {"INVITE answer refused, 488 Not Acceptable Here: no usable crypto in answer", "Codec / mídia incompatível"},
      {"no acceptable codec offered", "Codec / mídia incompatível"},
      {"no usable crypto offered", "Codec / mídia incompatível"},
      {"the call ended before its answer", "Cancelada"},
      {"no free RTP port pair in range 10000-10001: udp port 10000 in use", "Nenhuma porta de mídia livre"},
      {"no RTP port pair in range 10001-10001", "Nenhuma porta de mídia livre"},
      {"no ICE candidate could be gathered", "Falha na conexão de mídia"},
      {"DTLS handshake timed out", "Falha na conexão de mídia"},
      {"DTLS handshake failed: certificate verify failed", "Falha na conexão de mídia"},
      // Nor is any other English text: a general cause, with the status of a refused INVITE.
      // It names what the status means.
      {"INVITE: 407 Proxy Authentication Required", "Falha na chamada (SIP 407: autenticação exigida)"},
      {"INVITE: 503 Service Unavailable", "Falha na chamada (SIP 503: serviço indisponível)"},
      {"INVITE: 478 Unresolvable Destination", "Falha na chamada (SIP 478: destino não resolvido)"},
      {"INVITE: 499 Whatever", "Falha na chamada (SIP 499: pedido recusado)"},
      {"transport \"tls\" is not available", "Falha na chamada"},
      // The SIP line's failures.
      {"connect tls 10.0.0.5: tls: certificate verify failed: self-signed certificate", "Falha na conexão segura (TLS)"},
      {"connect tls 10.0.0.5: tls: handshake failed: wrong version number", "Falha na conexão segura (TLS)"},
      {"lookup pbx.invalid: no such host", "Servidor não encontrado"},
      {"connect tcp 10.0.0.5: connection refused", "Servidor inacessível"},
      {"no route to host", "Servidor inacessível"},
      {"listen udp 127.0.0.1:5077: address already in use", "Porta SIP local em uso"},
      // Digits of a port, a range or an address are no status.
      {"no free RTP port pair in range 60366-60367", "Nenhuma porta de mídia livre"},
      {"no free RTP port pair in range 14860-14861: udp port 14860 in use", "Nenhuma porta de mídia livre"},
      {"dial tcp 10.0.4.86:40400: connection refused", "Servidor inacessível"},
      {"udp port 48760 unreachable", "Falha na chamada"},
      {"send to 192.168.4.80:5060: network is unreachable", "Servidor inacessível"},
      {"transport closed after 486 bytes", "Falha na chamada"},
      {"INVITE: 4860 Strange", "Falha na chamada"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanCause(*c.text ? Error(c.text) : Error()), c.cause) << c.text;
  }
}

// Errors that carry what happened are judged by it; their texts (reason phrases, addresses, look-ups) are
// never searched.
TEST(HumanCause, KindAndStatusBeforeText) {
  struct Case {
    ErrorKind kind;
    int code;  // the SIP status, or the errno of a system error
    const char* text;
    const char* cause;
  } cases[] = {
      {ErrorKind::SipStatus, 486, "INVITE: 486 Busy Here", "Ocupado"},
      {ErrorKind::SipStatus, 408, "INVITE: 408 Request Timeout", "Sem resposta"},
      {ErrorKind::SipStatus, 401, "INVITE: 401 Unauthorized", "Não autorizado"},
      {ErrorKind::SipStatus, 488, "INVITE: 488 Not Acceptable Here", "Codec / mídia incompatível"},
      // Reason phrases that hold other statuses or the table's words.
      {ErrorKind::SipStatus, 503, "INVITE: 503 Service Unavailable, 486 Busy Here", "Falha na chamada (SIP 503: serviço indisponível)"},
      {ErrorKind::SipStatus, 480, "INVITE: 480 Temporarily Unavailable, 486 Busy Here", "Indisponível"},
      {ErrorKind::SipStatus, 404, "INVITE: 404 codec deadline ICE", "Número não encontrado"},
      {ErrorKind::SipStatus, 500, "INVITE: 500 no such host", "Falha na chamada (SIP 500: erro interno do servidor)"},
      {ErrorKind::SipStatus, 407, "INVITE: 407 Proxy Authentication Required", "Falha na chamada (SIP 407: autenticação exigida)"},
      // A transaction without an answer counts as a 408, whatever its text.
      {ErrorKind::NoAnswer, 0, "timeout: no answer to INVITE from 10.0.0.1:5060", "Sem resposta"},
      {ErrorKind::NoAnswer, 0, "context deadline exceeded", "Sem resposta"},
      {ErrorKind::NoAnswer, 0, "timeout: no answer to INVITE from 10.0.4.86:48600", "Sem resposta"},
      // The name look-ups tell a missing name from a silent name server.
      {ErrorKind::NameServerSilent, 0, "lookup pbx.example: no such host (DNS did not answer)",
       "Servidor de nomes (DNS) não respondeu"},
      {ErrorKind::HostNotFound, 0, "no address for pbx.example", "Servidor não encontrado"},
      {ErrorKind::System, ECONNREFUSED, "dial tcp 10.0.0.5:4860: connection refused", "Servidor inacessível"},
      {ErrorKind::System, EHOSTUNREACH, "send to 10.0.0.5:5060: no route to host", "Servidor inacessível"},
      {ErrorKind::System, EADDRINUSE, "listen udp 127.0.0.1:5077: address already in use", "Porta SIP local em uso"},
      {ErrorKind::System, EACCES, "listen udp 0.0.0.0:486: permission denied", "Falha na chamada"},
      {ErrorKind::TlsUntrusted, 0, "connect tls 10.0.0.5: certificate verify failed", "Falha na conexão segura (TLS)"},
      {ErrorKind::TlsHandshake, 0, "tls: handshake failed: wrong version number", "Falha na conexão segura (TLS)"},
      {ErrorKind::ConnectionClosed, 0, "read 10.0.0.5:4860: connection closed by peer, 486 bytes", "Falha na chamada"},
      // Given up by the user or the phone: no cause.
      {ErrorKind::Canceled, 0, "context canceled", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(humanCause(Error(c.kind, c.text, c.code)), c.cause) << c.text;
}
