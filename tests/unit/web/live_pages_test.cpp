// The escaping of the live pages: every text a player chose reaches the
// HTML and the JSON as text, whatever bytes it holds.
#include "web/live_pages.h"

#include <gtest/gtest.h>

#include "model/client.h"

namespace vx {
namespace {

TEST(LivePagesTest, JsonStringsHoldAnyBytesAsInertText) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"quote \" and \\", "\"quote \\\" and \\\\\""},
      {"<img src=x>&", "\"\\u003cimg src=x\\u003e\\u0026\""},
      {std::string("nul\0tab\t", 8), "\"nul\\u0000tab\\u0009\""},
      // Bytes from 0x80 up are Latin-1 characters, never broken UTF-8.
      {"\xE4\xFF\x7F", "\"\\u00e4\\u00ff\\u007f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

TEST(LivePagesTest, RowsEscapeWhatPlayersChoseAndShowAddressesOnlyWhenAllowed) {
  TLiveServer live;
  live.Channels.push_back({1, -1, "<b>Top</b>", 16, 5, 10, "\"topic\"", "</textarea><script>x</script>"});
  live.Channels.push_back({2, 1, "Sub&Co", 0, 5, 0, "", ""});
  TLivePlayer p;
  p.PlayerID = 7;
  p.NickName = "<script>%%COMMAND_TOKEN%%";
  p.ChannelID = 2;
  p.ChannelName = "Sub&Co";
  p.Address = "127.0.0.9";
  p.PlayerFlags = pfNoVoice;
  live.Players.push_back(p);

  const std::string hidden = PlayerRowsHtml(live, {false});
  EXPECT_EQ(hidden.find("<script>"), std::string::npos);
  EXPECT_NE(hidden.find("&lt;script&gt;&#37;&#37;COMMAND_TOKEN&#37;&#37;"), std::string::npos) << hidden;
  EXPECT_EQ(hidden.find("127.0.0.9"), std::string::npos);
  EXPECT_NE(hidden.find(">muted</td>"), std::string::npos);
  // The move list: the tree in order, the player's channel chosen.
  EXPECT_NE(hidden.find("<option value=\"1\">&lt;b&gt;Top&lt;/b&gt;</option><option value=\"2\" selected>"
                        "&nbsp;&nbsp;Sub&amp;Co</option>"),
            std::string::npos)
      << hidden;
  EXPECT_NE(PlayerRowsHtml(live, {true}).find(">127.0.0.9</td>"), std::string::npos);

  const std::string json = PlayersJson(live, {}, {false});
  EXPECT_EQ(json.find('<'), std::string::npos);
  EXPECT_EQ(json.find("address"), std::string::npos);
  EXPECT_NE(PlayersJson(live, {}, {true}).find("\"address\":\"127.0.0.9\""), std::string::npos);

  const std::string tree = ChannelRowsHtml(live, true);
  EXPECT_EQ(tree.find("<b>"), std::string::npos);
  EXPECT_EQ(tree.find("<script>"), std::string::npos);
  EXPECT_EQ(tree.find("</textarea><script"), std::string::npos);
  EXPECT_NE(tree.find("&#34;topic&#34;"), std::string::npos);
  // The edit form holds the values, escaped: in an attribute and in the
  // description's text area.
  EXPECT_NE(tree.find("name=\"channelname\" maxlength=\"29\" required value=\"&lt;b&gt;Top&lt;/b&gt;\""),
            std::string::npos)
      << tree;
  EXPECT_NE(tree.find(">&lt;/textarea&gt;&lt;script&gt;x&lt;/script&gt;</textarea>"), std::string::npos) << tree;
  // The default channel never offers to change; the subchannel neither.
  EXPECT_EQ(tree.find("channel_set.vxcmd"), std::string::npos);
  // The create form offers the top-level channels as parents, escaped.
  const std::string create = ChannelCreateFieldsHtml(live);
  EXPECT_NE(create.find("<option value=\"1\">&lt;b&gt;Top&lt;/b&gt;</option>"), std::string::npos) << create;
  EXPECT_EQ(create.find("Sub&amp;Co"), std::string::npos);
}

// The channels JSON: the rows' order, every text a JSON string that holds
// no markup, and a state that the row carries too and that follows every
// value of the edit form, also those the row does not show.
TEST(LivePagesTest, ChannelsJsonListsTheTreeWithItsPlayersAsInertText) {
  TLiveServer live;
  live.Channels.push_back({4, -1, "Zed", 0, 5, 3, "", ""});
  live.Channels.push_back({1, -1, "<b>Top</b>\"", 16, 5, 10, "</script>", "d"});
  live.Channels.push_back({2, 1, "Sub&Co", 1, 5, 0, "t\\u", ""});
  TLivePlayer p;
  p.PlayerID = 7;
  p.NickName = "<img src=x onerror=alert(1)>";
  p.ChannelID = 2;
  live.Players.push_back(p);
  p.PlayerID = 8;
  p.NickName = "Ann\"a";
  live.Players.push_back(p);

  const std::string json = ChannelsJson(live);
  EXPECT_EQ(json.find('<'), std::string::npos) << json;
  EXPECT_EQ(json.find('&'), std::string::npos) << json;
  const std::string codec = "\"SPEEX2150\"";
  EXPECT_EQ(json,
            "{\"running\":true,\"channels\":["
            "{\"id\":4,\"parentId\":-1,\"name\":\"Zed\",\"flags\":\"registered\",\"codec\":" +
                codec + ",\"limit\":3,\"topic\":\"\",\"state\":\"" + ChannelState(live.Channels[0]) +
                "\",\"players\":[]},"
                "{\"id\":1,\"parentId\":-1,\"name\":\"\\u003cb\\u003eTop\\u003c/b\\u003e\\\"\",\"flags\":"
                "\"registered default\",\"codec\":" +
                codec + ",\"limit\":10,\"topic\":\"\\u003c/script\\u003e\",\"state\":\"" +
                ChannelState(live.Channels[1]) +
                "\",\"players\":[]},"
                "{\"id\":2,\"parentId\":1,\"name\":\"Sub\\u0026Co\",\"flags\":\"unregistered\",\"codec\":" +
                codec + ",\"limit\":0,\"topic\":\"t\\\\u\",\"state\":\"" + ChannelState(live.Channels[2]) +
                "\",\"players\":[\"\\u003cimg src=x onerror=alert(1)\\u003e\",\"Ann\\\"a\"]}]}");

  // The rows carry the same ids and states, and the cells the script fills.
  const std::string tree = ChannelRowsHtml(live, false);
  EXPECT_NE(tree.find("<tr data-channel-id=\"2\" data-channel-state=\"" + ChannelState(live.Channels[2]) +
                      "\"><td class=\"name sub\" data-label=\"Channel\">&#8627; Sub&amp;Co</td>"),
            std::string::npos)
      << tree;
  EXPECT_NE(tree.find("<td class=\"players\" data-label=\"Players\">&lt;img src=x onerror=alert(1)&gt;, "
                      "Ann&#34;a</td>"),
            std::string::npos)
      << tree;

  std::vector<std::string> states;
  TLiveChannel c = live.Channels[1];
  states.push_back(ChannelState(c));
  c.Description = "other";
  states.push_back(ChannelState(c));
  c.Topic = "x";
  states.push_back(ChannelState(c));
  c.MaxUsers = 11;
  states.push_back(ChannelState(c));
  c.Flags = 0;
  states.push_back(ChannelState(c));
  c.Codec = 6;
  states.push_back(ChannelState(c));
  c.Name = "Top";
  states.push_back(ChannelState(c));
  // The boundaries between texts count: "ab"+"c" is not "a"+"bc".
  TLiveChannel a = c, b = c;
  a.Name = "ab";
  a.Topic = "c";
  b.Name = "a";
  b.Topic = "bc";
  states.push_back(ChannelState(a));
  states.push_back(ChannelState(b));
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i].size(), 16u);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(states[i], states[j]) << i << " " << j;
  }
}

TEST(LivePagesTest, DurationsReadAsHoursMinutesAndSeconds) {
  EXPECT_EQ(FormatSeconds(-3), "0s");
  EXPECT_EQ(FormatSeconds(59), "59s");
  EXPECT_EQ(FormatSeconds(61), "1m 01s");
  EXPECT_EQ(FormatSeconds(3600 * 26 + 62), "26h 01m 02s");
}

}  // namespace
}  // namespace vx
