// The markup and the JSON of the live pages (players, bans) built from
// snapshots of a running server. Every text that comes from a player or an
// administrator (nicknames, login names, channel names, ban authors) is
// escaped here, for HTML or for JSON; nothing else on these paths escapes.
#pragma once

#include <string>
#include <vector>

#include "web/template_data.h"

namespace vx {

// What the viewer may see.
struct TLiveViewer {
  // Addresses are for server admins only, as in the voice protocol's
  // connection info; every web administrator who is a super or server
  // admin counts as one.
  bool ShowAddress = false;
};

// "1h 02m 03s", "4m 05s", "6s".
std::string FormatSeconds(int64_t seconds);
// The privilege and flag words of a player ("SA R", "CA O V", "muted").
std::string ServerPrivilegeWords(uint16_t playerPrivileges);
std::string ChannelPrivilegeWords(uint16_t channelPrivileges);
std::string PlayerFlagWords(uint16_t playerFlags);

// One "<tr>" per player, each with the action forms (their vxtoken fields
// hold "%%COMMAND_TOKEN%%", filled by the template engine afterwards).
std::string PlayerRowsHtml(const TLiveServer& live, const TLiveViewer& viewer);
// The channel tree: one "<tr>" per channel (top-level channels, each
// followed by its subchannels) with its flags, codec, limit, topic and
// players; `canSet` adds the register/unregister form of the top-level
// channels that may change.
// Every row also carries the edit form (name, topic, description, limit,
// codec; for a top-level channel its flags and password) and the delete
// form, for whoever sees the page: the server checks the rights.
std::string ChannelRowsHtml(const TLiveServer& live, bool canSet);
// The fields of the form that creates a channel: its parent (none or a
// top-level channel), then as in the edit form.
std::string ChannelCreateFieldsHtml(const TLiveServer& live);
std::string ChannelFlagWords(uint16_t flags);
// A short text that changes whenever any value of the channel that its row
// or its edit form shows changes (16 hex digits).
std::string ChannelState(const TLiveChannel& channel);
// Log lines, oldest first, one escaped line each.
std::string LogLinesHtml(const std::vector<std::string>& lines);
// One "<tr>" per ban, with the remove form.
std::string BanRowsHtml(const std::vector<TBanRow>& bans);

// A text as a JSON string literal. Texts are bytes, not always UTF-8:
// bytes from 0x80 up are written as the characters U+0080..U+00FF.
std::string JsonString(const std::string& text);
// {"running":true,"figures":{...},"players":[{...},...]}
std::string PlayersJson(const TLiveServer& live, const TServerStatistics& figures, const TLiveViewer& viewer);

// {"running":true,"channels":[{"id":..,"parentId":..,"name":..,"flags":..,
// "codec":..,"limit":..,"topic":..,"state":..,"players":[nick,...]},...]},
// the channels in the order of the page's rows.
std::string ChannelsJson(const TLiveServer& live);

}  // namespace vx
