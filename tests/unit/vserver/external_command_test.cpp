#include "vserver/external_command.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace vx {
namespace {

TEST(ExternalCommand, EachKindKeepsItsNumber) {
  struct Case {
    TExternalCommand command;
    int kind;
  } cases[] = {
      {TMoveClientToChannel{}, 3}, {TKickPlayer{}, 4},
      {TKickPlayerSilent{}, 5},    {TNotifyChangedServerProperties{}, 8},
      {TCheckServerOK{}, 9},       {TSetUserPrivilege{}, 10},
      {TSetChannel{}, 11},         {TKickPlayerFromChannel{}, 12},
      {TCreateChannel{}, 13},      {TEditChannel{}, 14},
      {TDeleteChannel{}, 15},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOf(c.command), c.kind) << c.kind;
}

// What the listener takes is what the caller posted, its texts cut to 255
// bytes; an unanswered command leaves its caller with rcTimedOut, and the
// listener's result for it is dropped.
TEST(ExternalCommandBlock, TheListenerTakesTheCommandAsPostedWithItsTextsCut) {
  TExternalCommandBlock block;
  const std::string longText(300, 'x');
  const uint64_t kick = block.Post(TKickPlayer{7, 1234, longText, longText});
  const uint64_t channel = block.Post(TSetChannel{12, longText});
  const uint64_t silent = block.Post(TKickPlayerSilent{8, 99, "bye"});
  ASSERT_NE(kick, 0u);
  ASSERT_NE(channel, 0u);
  ASSERT_NE(silent, 0u);

  TExternalCommand taken;
  uint64_t ticket = 0;
  ASSERT_TRUE(block.Take(taken, ticket));
  EXPECT_EQ(ticket, kick);
  const auto* k = std::get_if<TKickPlayer>(&taken);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->playerID, 7);
  EXPECT_EQ(k->connectionID, 1234u);
  EXPECT_EQ(k->reason, std::string(255, 'x'));
  EXPECT_EQ(k->kicker, std::string(255, 'x'));

  ASSERT_TRUE(block.Take(taken, ticket));
  EXPECT_EQ(ticket, channel);
  ASSERT_TRUE(std::holds_alternative<TSetChannel>(taken));
  EXPECT_EQ(std::get<TSetChannel>(taken).channelID, 12);
  EXPECT_EQ(std::get<TSetChannel>(taken).registration.size(), 255u);

  ASSERT_TRUE(block.Take(taken, ticket));
  EXPECT_EQ(ticket, silent);
  ASSERT_TRUE(std::holds_alternative<TKickPlayerSilent>(taken));
  EXPECT_EQ(std::get<TKickPlayerSilent>(taken).reason, "bye");
  EXPECT_FALSE(block.HasPending());

  // Only the last ticket posted is waited for: the earlier ones gave up.
  EXPECT_EQ(block.WaitResult(kick, 0), rcTimedOut);
  block.Finish(silent, 0);
  EXPECT_EQ(block.WaitResult(silent, 0), 0);

  // A channel's texts travel as long as a channel keeps them; a value left
  // out of an edit stays left out.
  TEditChannel edit;
  edit.by.name = std::string(40, 'a');
  edit.name = longText;
  edit.description = std::string(5000, 'd');
  edit.password = "";
  ASSERT_NE(block.Post(edit), 0u);
  ASSERT_TRUE(block.Take(taken, ticket));
  const auto* e = std::get_if<TEditChannel>(&taken);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->by.name.size(), 29u);
  EXPECT_EQ(e->name, std::string(29, 'x'));
  EXPECT_EQ(e->description, std::string(4096, 'd'));
  EXPECT_EQ(e->password, std::string());
  EXPECT_FALSE(e->topic);
}

}  // namespace
}  // namespace vx
