// Any bytes as the DNS answer to an SRV query: records or an error, never a read outside the answer, and
// the records in the order they are tried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sip/dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65535) return 0;  // a DNS message is at most this long
  auto records = tesk::sip::parseSrvAnswer(data, static_cast<int>(size));
  if (!records) return 0;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const auto& r = (*records)[i];
    if (r.target.empty() || r.target == ".") std::abort();
    if (i == 0) continue;
    const auto& before = (*records)[i - 1];
    if (before.priority > r.priority || (before.priority == r.priority && before.weight < r.weight)) std::abort();
  }
  return 0;
}
