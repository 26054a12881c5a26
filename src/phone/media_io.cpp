// Attaching a call's media once the INVITE is answered, by the far end or by us.
#include "phone/media_io.hpp"

#include "media/webrtc/offer_answer.hpp"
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
};

Result<Faces> faces(sip::DialogMedia& media) {
  Faces f;
  sip::MediaProps readProps;
  auto reader = media.audioReader(&readProps);
  if (!reader) return reader.error();
  f.reader = *reader;
  f.codec = readProps.codec;
  auto writer = media.audioWriter(nullptr, nullptr);
  if (!writer) return writer.error();
  f.writer = *writer;
  return f;
}

std::shared_ptr<MediaIO> mediaIO(Faces f, const std::shared_ptr<sip::DialogMedia>& media) {
  auto io = std::make_shared<MediaIO>();
  io->reader = std::move(f.reader);
  io->writer = std::move(f.writer);
  io->codec = std::move(f.codec);
  // Asked for each digit: a later offer/answer can drop telephone events (or bring them).
  io->dtmf = [media]() -> std::shared_ptr<media::DtmfWriter> {
    std::shared_ptr<media::DtmfWriter> events;
    if (!media->audioWriter(nullptr, &events)) return nullptr;
    return events;
  };
  io->close = [media] { return media->close(); };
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
  Error err;
  if (webrtc) {
    auto answered = p_.answerWebrtc(dialog, codecs, iceURLs());
    err = answered ? setWebrtcMedia(*answered) : answered.error();
  } else {
    auto answered = dialog.answer(std::move(codecs));
    err = answered ? setDialogMedia(*answered) : answered.error();
  }
  if (err && letGo()) endAnswered(dialog);
  return err;
}

Error Call::checkOffer(const sip::ServerDialog& dialog) const {
  std::vector<media::Codec> codecs = p_.codecs();
  bool webrtc;
  {
    std::lock_guard lk(mu);
    webrtc = g.webrtc;
  }
  if (webrtc) return media::webrtc::OfferAnswer(std::move(codecs)).checkOffer(dialog.offer());
  return dialog.checkOffer(std::move(codecs));
}

Error Call::setDialogMedia(const std::shared_ptr<sip::DialogMedia>& media) {
  // Read before the call's lock: the phone lock is never taken under it.
  bool sdes = p_.settings().Account.MediaEncryption == "sdes";
  return attachDialogMedia(media, sdes);
}

Error Call::setWebrtcMedia(const std::shared_ptr<sip::DialogMedia>& media) { return attachDialogMedia(media, true); }

Error Call::attachDialogMedia(const std::shared_ptr<sip::DialogMedia>& media, bool secure) {
  auto f = faces(*media);
  if (!f) return f.error();
  if (Error err = attach(mediaIO(std::move(*f), media), secure)) return err;
  media->onRenegotiated([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->renegotiated();
  });
  return {};
}

void Call::renegotiated() {
  {
    std::lock_guard lk(mu);
    if (!g.media || g.media->currentCodec().name == g.toldCodec) return;
    g.toldCodec = g.media->currentCodec().name;
  }
  // The snapshot names the codec the media runs with now; the screen draws it from this event.
  notify();
}

Error Call::attach(std::shared_ptr<MediaIO> io, bool secure) {
  {
    std::lock_guard lk(mu);
    if (g.state != "ended" && !g.hungUp) {
      g.toldCodec = io->currentCodec().name;
      g.media = std::move(io);
      g.secure = secure;
      return {};
    }
  }
  // Closed here, outside the call's lock; an ended call never gets media again.
  (void)io->close();
  return fail(kEndedBeforeAnswer);
}

bool Call::letGo() const {
  std::lock_guard lk(mu);
  return g.state == "ended" || g.hungUp;
}

}  // namespace tesk::phone
