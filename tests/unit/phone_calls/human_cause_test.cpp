#include "phone/human_cause.hpp"

#include <gtest/gtest.h>

using tesk::phone::humanCause;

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
      {"404 then 486", "Ocupado"},          // the earlier row wins, not the earlier position
      {"603 after 480", "Indisponível"},
      {"INVITE: 407 Proxy Authentication Required", "INVITE: 407 Proxy Authentication Required"},
      {"no route to host", "no route to host"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanCause(c.text), c.cause) << c.text;
}
