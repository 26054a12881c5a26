// Any offer gives an answer or an error; a second offer on the agreement tests the re-offer rules too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/webrtc/offer_answer.hpp"

using namespace tesk;
using namespace tesk::media::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  LocalTransport local;
  local.ice.ufrag = "fuzz";
  local.ice.pwd = "0123456789012345678901";
  local.ice.candidates = {"1 1 UDP 2015363327 192.0.2.7 40000 typ host"};
  local.ice.defaultAddress = "192.0.2.7";
  local.ice.defaultPort = 40000;
  local.fingerprint = {"sha-256", "AA:BB"};
  OfferAnswer oa(tesk::media::defaultCodecs());
  auto provide = [&] { return Result<LocalTransport>(local); };
  if (oa.answerOffer(text, provide)) oa.answerOffer(text, provide);
  OfferAnswer offerer(tesk::media::defaultCodecs());
  if (offerer.createOffer(tesk::media::Direction::SendRecv, local)) offerer.acceptAnswer(text);
  return 0;
}
