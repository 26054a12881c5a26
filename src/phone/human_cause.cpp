#include "phone/human_cause.hpp"

#include <array>

namespace tesk::phone {

namespace {
struct Row {
  std::array<std::string_view, 2> needles;
  std::string_view cause;
};
// Order matters: a text holding two codes gets the cause of the earlier row.
constexpr std::array<Row, 8> kCauses{{
    {{"486", "600"}, "Ocupado"},
    {{"404", ""}, "Número não encontrado"},
    {{"480", ""}, "Indisponível"},
    {{"487", ""}, "Cancelada"},
    {{"603", ""}, "Recusada"},
    {{"408", "deadline"}, "Sem resposta"},
    {{"403", "401"}, "Não autorizado"},
    {{"488", ""}, "Codec / mídia incompatível"},
}};
}  // namespace

std::string humanCause(std::string_view errorText) {
  if (errorText.empty()) return {};
  for (const auto& row : kCauses) {
    for (auto needle : row.needles) {
      if (!needle.empty() && errorText.find(needle) != std::string_view::npos) return std::string(row.cause);
    }
  }
  return std::string(errorText);
}

}  // namespace tesk::phone
