// Result codes of server operations: 0 is success, refusals are negative
// (one positive exception). The voice protocol sends the numbers; the TCP
// query and the web pages show ResultCodeText.
#pragma once

#include <cstdint>
#include <string>

namespace vx {

enum TResultCode : int32_t {
  rcOK = 0,
  rcNeedRegistered = 1002,
  rcServerBlacklisted = -2000,
  rcMaxRecordCount = -1900,
  rcCantRevokeInherited = -1036,
  rcIsNotRegistered = -1035,
  rcNotAllowedToRegisterPriv = -1034,
  rcHasNoChannelVoice = -1033,
  rcNotChannelOperator = -1032,
  rcNotChannelAdmin = -1031,
  rcNotServerAdmin = -1030,
  rcAlreadyAllowedToRegister = -1024,
  rcAlreadyChannelVoice = -1023,
  rcAlreadyChannelOperator = -1022,
  rcAlreadyChannelAdmin = -1021,
  rcAlreadyServerAdmin = -1020,
  rcInsufficientRights = -1009,
  rcNeedSAOrCA = -1008,
  rcNeedSAOrCAOrOP = -1007,
  rcNeedOpToDeop = -1006,
  rcNeedOpToDevoice = -1005,
  rcNeedOpToGrantOp = -1004,
  rcNeedOpToGrantVoice = -1003,
  rcNeedChannelAdmin = -1001,
  rcNeedServerAdmin = -1000,
  rcAlreadyRegistered = -143,
  rcBadUserPassword = -142,
  rcLoginNameInUse = -141,
  rcNotAllowedToRegister = -140,
  rcAlreadyHasPrivilege = -131,
  rcNotInUnmoderated = -130,
  rcSubchannelFlagsFixed = -123,  // no text: a subchannel's flags follow its parent
  rcParentIsSubchannel = -122,    // no text: subchannels do not nest
  rcSubchannelLimit = -121,
  rcSubchannelNoPassword = -120,
  rcAlreadyMemberOfChannel = -119,
  rcSubchannelsPresent = -118,
  rcDefaultChannelUndeletable = -117,
  rcNicknameInUse = -116,
  rcChannelNotHierarchical = -115,
  rcChannelExists = -114,
  rcChannelFull = -113,
  rcChannelCodecUnsupported = -112,
  rcWrongChannelPassword = -111,
  rcChannelPasswordProtected = -110,
  rcChannelNotEmpty = -109,
  rcCodecDisabled = -108,
  rcBadArgument = -107,
  rcPlayerNotConnected = -106,
  rcCodecNotSupported = -105,
  rcInvalidCodec = -104,
  rcParentChannelMissing = -103,
  rcChannelIdMissing = -102,
  rcLoginNameMissing = -101,
  rcPlayerIdMissing = -100,
  rcInternalError = -50,
  rcAlreadyLoggedIn = -23,
  rcIpBanned = -22,
  rcBadLogin = -21,
  rcConnectionReset = -20,
  rcClientTooOld = -19,
  rcServerTooOld = -18,
  rcNoAnonymousLogin = -17,
  rcBadResponse = -16,
  rcPortClosed = -15,
  rcUnresolvedHost = -14,
  rcServerFull = -13,
  rcWrongServerPassword = -12,
  rcNoReply = -11,
  rcTimedOut = -10,
};

// The text of a code; empty for a code that has none.
std::string ResultCodeText(int32_t code);

}  // namespace vx
