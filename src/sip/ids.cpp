#include "sip/ids.hpp"

#include <openssl/rand.h>

#include <random>

namespace tesk::sip {

std::string randomToken(size_t n) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      // The system generator failing is not a reason to send predictable identifiers from a fixed seed.
      std::random_device rd;
      for (auto& b : buf) b = static_cast<unsigned char>(rd());
    }
    for (unsigned char b : buf) {
      if (out.size() == n) break;
      if (b >= 252) continue;  // 252 = 7 * 36: keeps every character equally likely
      out += kAlphabet[b % 36];
    }
  }
  return out;
}

std::string newBranch() { return "z9hG4bK" + randomToken(16); }
std::string newTag() { return randomToken(12); }
std::string newCallId() { return randomToken(24); }
std::string newCnonce() { return randomToken(16); }

}  // namespace tesk::sip
