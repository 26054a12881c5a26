#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "audio/decoders.hpp"

namespace tesk::audio {
namespace {

// The file's bytes, read by the decoder through its callbacks.
struct Memory {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

std::size_t readMemory(void* dst, std::size_t size, std::size_t count, void* source) {
  auto* m = static_cast<Memory*>(source);
  if (size == 0) return 0;
  std::size_t items = std::min(count, (m->bytes.size() - m->pos) / size);
  if (items == 0) return 0;
  std::memcpy(dst, m->bytes.data() + m->pos, items * size);
  m->pos += items * size;
  return items;
}

Error oggError(int code) {
  const char* text = "decoding failed";
  switch (code) {
    case OV_EREAD: text = "read error"; break;
    case OV_ENOTVORBIS: text = "not a Vorbis stream"; break;
    case OV_EVERSION: text = "Vorbis version mismatch"; break;
    case OV_EBADHEADER: text = "invalid Vorbis header"; break;
    case OV_EFAULT: text = "internal decoder fault"; break;
    case OV_EBADLINK: text = "invalid stream section"; break;
    case OV_EINVAL: text = "invalid stream"; break;
    case OV_EIMPL: text = "unsupported stream feature"; break;
  }
  return fail(ErrorKind::NotAudio, std::string("ogg: ") + text);
}

}  // namespace

Result<DecodedAudio> decodeOggVorbis(std::span<const std::uint8_t> bytes, int maxSeconds) {
  Memory source{bytes};
  OggVorbis_File vf;
  // Read as a stream, start to end, which is all a ringtone needs. A seekable open first maps every link of
  // a chained file, and that mapping leaks on some damaged files (libvorbisfile 1.3.7).
  ov_callbacks callbacks{readMemory, nullptr, nullptr, nullptr};
  if (int rc = ov_open_callbacks(&source, &vf, nullptr, 0, callbacks); rc < 0) return oggError(rc);
  struct Closer {
    OggVorbis_File* vf;
    ~Closer() { ov_clear(vf); }
  } closer{&vf};

  const vorbis_info* info = ov_info(&vf, -1);
  DecodedAudio out;
  if (info == nullptr || info->channels <= 0) return out;
  out.rate = info->rate;
  std::size_t maxFrames = static_cast<std::size_t>(std::max(info->rate, 0L)) *
                          static_cast<std::size_t>(maxSeconds);
  while (out.samples.size() < maxFrames) {
    float** pcm = nullptr;
    int section = 0;
    long frames = ov_read_float(&vf, &pcm, 4096, &section);
    if (frames == 0) break;
    if (frames == OV_HOLE) continue;  // a gap in the data; decoding goes on after it
    if (frames < 0) return oggError(static_cast<int>(frames));
    // Each section of a chained stream may have its own channel count.
    const vorbis_info* sectionInfo = ov_info(&vf, section);
    int channels = sectionInfo ? sectionInfo->channels : 0;
    if (channels <= 0) continue;
    for (long i = 0; i < frames && out.samples.size() < maxFrames; ++i) {
      float sum = 0;
      for (int ch = 0; ch < channels; ++ch) sum += pcm[ch][i];
      out.samples.push_back(sum / static_cast<float>(channels));
    }
  }
  return out;
}

}  // namespace tesk::audio
