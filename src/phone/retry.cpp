#include "phone/retry.hpp"

#include <algorithm>

namespace tesk::phone {

namespace {
bool isAuthFailure(const Error& err) {
  return err.contains("401") || err.contains("403") || err.contains("407");
}
}  // namespace

std::chrono::seconds retryDelay(int64_t failures, const Error& err) {
  constexpr std::chrono::seconds cap{60};
  if (isAuthFailure(err)) return cap;  // a wrong password will not fix itself quickly
  int64_t doublings = std::clamp<int64_t>(failures - 1, 0, 5);
  return std::min(cap, retryBase * (int64_t{1} << doublings));
}

std::string friendlyErr(const Error& err) {
  if (err.contains("401") || err.contains("403")) return "usuário ou senha inválidos";
  if (err.contains("no such host")) return "servidor não encontrado";
  if (err.contains("timeout") || err.contains("deadline")) return "servidor não respondeu";
  if (err.contains("connection refused")) return "conexão recusada";
  const std::string& text = err.text();
  if (text.size() <= 90) return text;
  return text.substr(0, 90) + "…";
}

}  // namespace tesk::phone
