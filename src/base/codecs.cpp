/*
 * Keeps one constant row per codec, holding its number and the names it goes by, and lends the
 * whole table out read-only. Rows stand in the order of TCodec, so a codec's number is also its
 * index: row 4 is codecCelp52. The words of a row need not match: that row has the column
 * "b_server_allow_codec_celp52" but the query key "server_allow_codec_windowscelp52", so no name
 * can be derived from another. A row beyond kCodecCount does not compile, while a missing one
 * would leave a last row of null names.
 */
#include "base/codecs.h"

namespace vx {

namespace {

// Number, column word, column, script parameter, query key, page name, form field.
constexpr std::array<TCodecInfo, kCodecCount> kCodecs = {{
    {codecCelp51, "celp51", "b_server_allow_codec_celp51", ":bCelp51", "server_allow_codec_celp51", "Celp51", "CODECCelp51"},
    {codecCelp63, "celp63", "b_server_allow_codec_celp63", ":bCelp63", "server_allow_codec_celp63", "Celp63", "CODECCelp63"},
    {codecGSM148, "gsm148", "b_server_allow_codec_gsm148", ":bGSM148", "server_allow_codec_gsm148", "GSM148", "CODECGSM148"},
    {codecGSM164, "gsm164", "b_server_allow_codec_gsm164", ":bGSM164", "server_allow_codec_gsm164", "GSM164", "CODECGSM164"},
    {codecCelp52, "celp52", "b_server_allow_codec_celp52", ":bCelp52", "server_allow_codec_windowscelp52", "WindowsCELP52", "CODECWindowsCELP52"},
    {codecSpeex2150, "speex2150", "b_server_allow_codec_speex2150", ":bSpeex2150", "server_allow_codec_speex2150", "SPEEX2150", "CODECSPEEX2150"},
    {codecSpeex3950, "speex3950", "b_server_allow_codec_speex3950", ":bSpeex3950", "server_allow_codec_speex3950", "SPEEX3950", "CODECSPEEX3950"},
    {codecSpeex5950, "speex5950", "b_server_allow_codec_speex5950", ":bSpeex5950", "server_allow_codec_speex5950", "SPEEX5950", "CODECSPEEX5950"},
    {codecSpeex8000, "speex8000", "b_server_allow_codec_speex8000", ":bSpeex8000", "server_allow_codec_speex8000", "SPEEX8000", "CODECSPEEX8000"},
    {codecSpeex11000, "speex11000", "b_server_allow_codec_speex11000", ":bSpeex11000", "server_allow_codec_speex11000", "SPEEX11000", "CODECSPEEX11000"},
    {codecSpeex15000, "speex15000", "b_server_allow_codec_speex15000", ":bSpeex15000", "server_allow_codec_speex15000", "SPEEX15000", "CODECSPEEX15000"},
    {codecSpeex18200, "speex18200", "b_server_allow_codec_speex18200", ":bSpeex18200", "server_allow_codec_speex18200", "SPEEX18200", "CODECSPEEX18200"},
    {codecSpeex24600, "speex24600", "b_server_allow_codec_speex24600", ":bSpeex24600", "server_allow_codec_speex24600", "SPEEX24600", "CODECSPEEX24600"},
}};

}  // namespace

// Returns a reference to static data, not a copy; it stays valid for the whole run and needs no
// lock.
const std::array<TCodecInfo, kCodecCount>& CodecTable() { return kCodecs; }

}  // namespace vx
