// Any bytes into the SDP parser, and whatever parses into the answerer and back through the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/offer_answer.hpp"
#include "media/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesk::media;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = sdp::parse(text);
  if (!parsed) return 0;

  // The written form is stable: writing what it parses to gives it back.
  std::string once = sdp::write(*parsed);
  auto again = sdp::parse(once);
  if (!again || sdp::write(*again) != once) std::abort();

  for (bool srtp : {false, true}) {
    OfferAnswer answerer({defaultCodecs(), srtp, "192.0.2.1", 40000});
    auto answer = answerer.answerOffer(text);
    if (answer && !sdp::parse(answer->sdp)) std::abort();

    OfferAnswer offerer({defaultCodecs(), srtp, "192.0.2.1", 40000});
    if (offerer.createOffer(Direction::SendRecv)) (void)offerer.acceptAnswer(text);
  }
  return 0;
}
