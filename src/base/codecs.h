// The voice codecs by number. The number is the index of a server's
// AllowedCodecs, the value of "i_channel_codec", the bit of the allowed-codec
// mask sent to voice clients and the order of the codec columns and
// parameters. The server only relays coded voice; it never decodes it.
#pragma once

#include <array>
#include <cstdint>

namespace vx {

enum TCodec : uint8_t {
  codecCelp51 = 0,
  codecCelp63 = 1,
  codecGSM148 = 2,
  codecGSM164 = 3,
  codecCelp52 = 4,  // "WindowsCELP52" on the web pages
  codecSpeex2150 = 5,
  codecSpeex3950 = 6,
  codecSpeex5950 = 7,
  codecSpeex8000 = 8,
  codecSpeex11000 = 9,
  codecSpeex15000 = 10,
  codecSpeex18200 = 11,
  codecSpeex24600 = 12,
};
constexpr int kCodecCount = 13;

// Every name a codec goes by, in one row: adding a codec is adding a row.
struct TCodecInfo {
  TCodec Number;
  const char* Name;       // as in the column names: "celp51"
  const char* Column;     // "b_server_allow_codec_celp51"
  const char* Parameter;  // of edit_server.sql: ":bCelp51"
  const char* QueryKey;   // of the query's server info: "server_allow_codec_celp51"
  const char* PageName;   // on the web settings page: "Celp51"
  const char* FormField;  // of the web settings form: "CODECCelp51"
};

const std::array<TCodecInfo, kCodecCount>& CodecTable();
inline bool IsValidCodec(int number) { return number >= 0 && number < kCodecCount; }

}  // namespace vx
