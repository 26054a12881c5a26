#pragma once
// The one record through which a connected call reaches its media: audio in and out, telephone events,
// the codec and the close.
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "media/codec.hpp"
#include "media/stream.hpp"

namespace tesk::phone {

struct MediaIO {
  std::shared_ptr<media::Reader> reader;  // encoded audio, one packet's payload per read
  std::shared_ptr<media::Writer> writer;  // encoded audio, one 20 ms frame per write
  // The reader's codec when the media was attached; its clock rate is the call audio's and the statistics'
  // (a later offer/answer may change the codec, never the rate: every codec here runs at 8 kHz).
  media::Codec codec;
  // The RTP telephone-event writer as the last offer/answer left it; none: DTMF goes by SIP INFO.
  std::function<std::shared_ptr<media::DtmfWriter>()> dtmf;
  std::function<Error()> close;

  // The codec the call runs with now: a new offer/answer may have moved it to another one.
  media::Codec currentCodec() const { return reader ? reader->codec() : codec; }
};

}  // namespace tesk::phone
