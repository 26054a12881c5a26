// Attaching a call's media once the INVITE is answered, by the far end or by us.
#include "phone/media_io.hpp"

#include "phone/call.hpp"
#include "phone/phone.hpp"
#include "sip/dialog_media.hpp"
#include "sip/invite_server.hpp"

namespace tesk::phone {

namespace {

struct Faces {
  std::shared_ptr<media::Reader> reader;
  std::shared_ptr<media::Writer> writer;
  media::Codec codec;
  std::shared_ptr<media::DtmfWriter> dtmf;
};

// Reader first; then a writer with telephone events, or without them when the peer agreed to none.
Result<Faces> faces(sip::DialogMedia& media) {
  Faces f;
  sip::MediaProps readProps;
  auto reader = media.audioReader(&readProps);
  if (!reader) return reader.error();
  f.reader = *reader;
  f.codec = readProps.codec;
  sip::MediaProps writeProps;
  std::shared_ptr<media::DtmfWriter> dtmf;
  auto writer = media.audioWriter(&writeProps, &dtmf);
  if (writer) {
    f.dtmf = std::move(dtmf);
  } else {
    writer = media.audioWriter(&writeProps, nullptr);
    if (!writer) return writer.error();
  }
  f.writer = *writer;
  return f;
}

std::shared_ptr<MediaIO> mediaIO(Faces f, const std::shared_ptr<sip::DialogMedia>& media) {
  auto io = std::make_shared<MediaIO>();
  io->reader = std::move(f.reader);
  io->writer = std::move(f.writer);
  io->codec = std::move(f.codec);
  io->dtmf = std::move(f.dtmf);
  io->close = [media] { return media->close(); };
  // Read on the receive loop's thread right after its own read, which is what moves the header on.
  io->header = [media] { return media->lastPacketHeader(); };
  return io;
}

}  // namespace

Error Call::answerMedia(sip::ServerDialog& dialog) {
  std::vector<media::Codec> codecs = p_.codecs();
  bool webrtc;
  {
    std::lock_guard lk(mu);
    webrtc = g.webrtc;
  }
  if (webrtc) {
    auto answered = p_.answerWebrtc(dialog, codecs, iceURLs());
    if (!answered) return answered.error();
    return setWebrtcMedia(*answered);
  }
  auto answered = dialog.answer(std::move(codecs));
  if (!answered) return answered.error();
  return setDialogMedia(*answered);
}

Error Call::setDialogMedia(const std::shared_ptr<sip::DialogMedia>& media) {
  auto f = faces(*media);
  if (!f) return f.error();
  // Read before the call's lock: the phone lock is never taken under it.
  bool sdes = p_.settings().Account.MediaEncryption == "sdes";
  auto io = mediaIO(std::move(*f), media);
  std::lock_guard lk(mu);
  g.media = std::move(io);
  g.secure = sdes;
  return {};
}

Error Call::setWebrtcMedia(const std::shared_ptr<sip::DialogMedia>& media) {
  auto f = faces(*media);
  if (!f) return f.error();
  auto io = mediaIO(std::move(*f), media);
  std::lock_guard lk(mu);
  g.media = std::move(io);
  g.secure = true;
  return {};
}

}  // namespace tesk::phone
