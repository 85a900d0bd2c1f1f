// Channel commands of the voice protocol (TChannelCommands): creating,
// changing and destroying channels. What each does is the voice server's
// (channel_changes.cpp), which makes the same changes for the external
// commands of administrators; the announcements every connected player
// receives about them are the voice server's too (notifications.cpp).
//
// Every handler runs on the listener thread with the registry and channel
// locks held and receives its request already parsed (the dispatch table
// names each parser), so a request cut short inside its fixed fields never
// reaches it and changes nothing (the dispatch logs the parser's
// EShortRead); texts are read leniently (ReadString): one left out at the
// end reads as empty, and one without its terminator stops a byte short of
// the end. Every check comes before the first change, so a refusal (one
// error packet) leaves channels and players as they were.
#include "session/channel_commands.h"

#include "base/result_codes.h"
#include "model/channels.h"

namespace vx {

void TChannelCommands::CMD_cs_ChannelCreate(TRequest& req, const ChannelCreateRequest& r) {
  if (const TResultCode refusal = vs_.CreateChannel(req.Player, r); refusal != rcOK) req.Refuse(refusal);
}

void TChannelCommands::Change(TRequest& req, uint32_t channelID, const TChannelChange& change) {
  TChannel* channel = vs_.channels.GetChannel(static_cast<int32_t>(channelID));
  if (const TResultCode refusal = vs_.CheckChannelChange(channel, req.Player, change); refusal != rcOK)
    return req.Refuse(refusal);
  vs_.ApplyChannelChange(channel, req.Player, change);
}

void TChannelCommands::CMD_cs_ChannelChangePassword(TRequest& req, const ChannelPasswordRequest& r) {
  Change(req, r.channelID, {TChannelValue::Password, r.password, 0});
}

void TChannelCommands::CMD_cs_ChannelChangeName(TRequest& req, const ChannelTextRequest& r) {
  Change(req, r.channelID, {TChannelValue::Name, r.text, 0});
}

void TChannelCommands::CMD_cs_ChannelChangeTopic(TRequest& req, const ChannelTextRequest& r) {
  Change(req, r.channelID, {TChannelValue::Topic, r.text, 0});
}

void TChannelCommands::CMD_cs_ChannelChangeDescription(TRequest& req, const ChannelTextRequest& r) {
  Change(req, r.channelID, {TChannelValue::Description, r.text, 0});
}

void TChannelCommands::CMD_cs_ChannelChangeMaxUsers(TRequest& req, const ChannelValueRequest& r) {
  Change(req, r.channelID, {TChannelValue::MaxUsers, "", r.value});
}

void TChannelCommands::CMD_cs_ChannelChangeOrder(TRequest& req, const ChannelValueRequest& r) {
  Change(req, r.channelID, {TChannelValue::Order, "", r.value});
}

void TChannelCommands::CMD_cs_ChannelDestroy(TRequest& req, const ChannelDestroyRequest& r) {
  TChannel* channel = vs_.channels.GetChannel(static_cast<int32_t>(r.channelID));
  if (const TResultCode refusal = vs_.DestroyChannel(channel, req.Player); refusal != rcOK) req.Refuse(refusal);
}

void TChannelCommands::CMD_cs_ChannelChangeProperties(TRequest& req, const ChannelPropertiesRequest& r) {
  TChannel* channel = vs_.channels.GetChannel(static_cast<int32_t>(r.channelID));
  if (const TResultCode refusal = vs_.CheckChannelProperties(channel, req.Player, r.flags, r.codec); refusal != rcOK)
    return req.Refuse(refusal);
  vs_.ApplyChannelProperties(channel, req.Player, r.flags, r.codec);
}

}  // namespace vx
