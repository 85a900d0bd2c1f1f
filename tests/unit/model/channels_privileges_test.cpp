// Channel privileges: reading the stored ones once, the cache, writing back,
// and what moderation changes.
#include <gtest/gtest.h>

#include <string>

#include "channels_db_fixture.h"

namespace vx {
namespace {

// Two keys matter throughout: the cache in a channel is looked up by player id (7), the stored
// rows by account (42). The tests keep the numbers apart so that mixing them up would show.
class ChannelPrivilegesTest : public ModelDbBackendTest {
 protected:
  void SetUp() override {
    ModelDbTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function. Without this
    // check the code below would use a channel tree that was never created.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(channels->LoadChannels());
    // Lobby needs the hierarchical flag, or adding Sub beneath it would be refused. A refused add
    // returns a negative code, for which the lookup finds nothing, and the assertion catches that.
    lobby = channels->GetChannel(channels->AddChannel(Channel("Lobby", cfHierarchical | cfModerated)));
    ASSERT_NE(lobby, nullptr);
    sub = channels->GetChannel(channels->AddChannel(Channel("Sub", 0, lobby->ID)));
    ASSERT_NE(sub, nullptr);
    player = Player(7, 42, true);
  }

  static TClientPtr Player(int32_t playerID, int32_t dbid, bool registered) {
    TClientPtr p = NewClient();
    p->PlayerID = playerID;
    p->DBID = dbid;
    if (registered) p->PlayerPrivileges = ppRegistered;
    return p;
  }

  // Writes the row with plain SQL, behind the tree's back, so the cache learns nothing of it. True
  // is stored as -1, and the channel is named by its row id, not its id in the tree.
  void StoreRow(const TChannel* c, int32_t account, bool admin, bool autoOp, bool autoVoice) {
    Exec(
        "INSERT INTO vx2_channel_privileges (i_cp_server_id, i_cp_client_id, i_cp_channel_id, b_cp_flag_admin, "
        "b_cp_flag_autoop, b_cp_flag_autovoice) VALUES (1, " +
        std::to_string(account) + ", " + std::to_string(c->DBID) + ", " + (admin ? "-1" : "0") + ", " +
        (autoOp ? "-1" : "0") + ", " + (autoVoice ? "-1" : "0") + ")");
  }
  // Gives the row as three letters in the order admin, auto-operator, auto-voice, with a dash for
  // an unset flag: "A-V" is admin plus auto-voice. "none" means that there is no row, which
  // differs from "---".
  std::string StoredRow(const TChannel* c, int32_t account) {
    TStorageLock lock(*db);
    db->SetStatement(
        "SELECT b_cp_flag_admin, b_cp_flag_autoop, b_cp_flag_autovoice FROM vx2_channel_privileges "
        "WHERE i_cp_client_id = " +
        std::to_string(account) + " AND i_cp_channel_id = " + std::to_string(c->DBID));
    TStorageContainerPtr rows = db->OpenSQL();
    if (!rows) return "none";
    return std::string(rows->FieldByName("b_cp_flag_admin").AsBoolean() ? "A" : "-") +
           (rows->FieldByName("b_cp_flag_autoop").AsBoolean() ? "O" : "-") +
           (rows->FieldByName("b_cp_flag_autovoice").AsBoolean() ? "V" : "-");
  }

  TChannel* lobby = nullptr;
  TChannel* sub = nullptr;
  TClientPtr player;
};

TEST_P(ChannelPrivilegesTest, StoredPrivilegesReadWithWhatTheyImply) {
  struct Case {
    const char* what;
    bool admin, autoOp, autoVoice;
    uint16_t expected;
  };
  const Case cases[] = {
      {"channel admin", true, false, false, cpChannelAdmin},
      {"auto-operator reads as operator too", false, true, false, cpAutoOperator | cpOperator},
      {"auto-voice reads as voice too", false, false, true, cpAutoVoice | cpVoice},
      {"all three", true, true, true, cpChannelAdmin | cpAutoOperator | cpOperator | cpAutoVoice | cpVoice},
  };
  // Each case uses a fresh player and account, 100 to 103, so none can be answered from an earlier
  // case's cache entry.
  int32_t account = 100;
  for (const Case& c : cases) {
    TClientPtr p = Player(account, account, true);
    StoreRow(lobby, account, c.admin, c.autoOp, c.autoVoice);
    EXPECT_EQ(channels->GetChannelAttribs(lobby, p.get()), c.expected) << c.what;
    ++account;
  }
}

TEST_P(ChannelPrivilegesTest, StoredPrivilegesAreReadOnceThenCached) {
  StoreRow(lobby, 42, false, false, true);
  EXPECT_EQ(channels->GetChannelAttribs(lobby, player.get()), cpAutoVoice | cpVoice);
  // With the row gone, the unchanged answer below can only come from the cache.
  Exec("DELETE FROM vx2_channel_privileges");
  EXPECT_EQ(channels->GetChannelAttribs(lobby, player.get()), cpAutoVoice | cpVoice);

  // Forgetting the player drops the cache; the database now says nothing.
  channels->ClearChannelAttribs(player->PlayerID);
  EXPECT_EQ(lobby->PlayerAttribs.Count(), 0u);
  EXPECT_EQ(channels->GetChannelAttribs(lobby, player.get()), 0);
  EXPECT_EQ(lobby->PlayerAttribs.Count(), 0u);  // nothing known is not cached
}

// Three conditions each prevent the read: a player without the registered flag, account 0, and an
// unregistered channel. The first player has account 42, for which a row exists, so the flag and
// not the account number decides.
TEST_P(ChannelPrivilegesTest, NothingIsReadForUnregisteredSides) {
  StoreRow(lobby, 42, true, false, false);
  TClientPtr anonymous = Player(8, 42, false);
  EXPECT_EQ(channels->GetChannelAttribs(lobby, anonymous.get()), 0);
  EXPECT_EQ(channels->ReadChannelPrivilege(lobby, Player(9, 0, true).get()), 0);

  TChannel* temp = channels->GetChannel(channels->AddChannel(Channel("Temp", cfUnregistered)));
  EXPECT_EQ(channels->GetChannelAttribs(temp, player.get()), 0);
}

TEST_P(ChannelPrivilegesTest, SetChannelAttribsCachesAndStoresOnlyLastingBits) {
  // The plain operator bit goes into the cache but has no column, so the row holds only admin and
  // auto-voice.
  player->ChannelPrivileges = cpChannelAdmin | cpOperator | cpAutoVoice;
  channels->SetChannelAttribs(lobby, player.get());
  EXPECT_EQ(StoredRow(lobby, 42), "A-V");
  EXPECT_EQ(lobby->PlayerAttribs.Find(7)->Privileges, cpChannelAdmin | cpOperator | cpAutoVoice);

  player->ChannelPrivileges = cpChannelAdmin;
  channels->SetChannelAttribs(lobby, player.get());
  EXPECT_EQ(StoredRow(lobby, 42), "A--");

  // Operator and voice alone do not last: the row goes, the cache keeps them.
  player->ChannelPrivileges = cpOperator | cpVoice;
  channels->SetChannelAttribs(lobby, player.get());
  EXPECT_EQ(StoredRow(lobby, 42), "none");
  EXPECT_EQ(channels->GetChannelAttribs(lobby, player.get()), cpOperator | cpVoice);
  EXPECT_EQ(lobby->PlayerAttribs.Count(), 1u);

  // For an unregistered player the cache is the only place: the bits can be read back while the
  // table stays empty.
  TClientPtr anonymous = Player(8, 0, false);
  anonymous->ChannelPrivileges = cpChannelAdmin;
  channels->SetChannelAttribs(lobby, anonymous.get());
  EXPECT_EQ(Count("FROM vx2_channel_privileges"), 0);
  EXPECT_EQ(channels->GetChannelAttribs(lobby, anonymous.get()), cpChannelAdmin);
}

// Clearing acts on the channel and its subchannels, in the cache and in the rows. Of the five bits
// only channel admin remains, so "AOV" turns into "A--" in both rows.
TEST_P(ChannelPrivilegesTest, ClearingModerationKeepsOnlyChannelAdmin) {
  const uint16_t all = cpChannelAdmin | cpOperator | cpVoice | cpAutoOperator | cpAutoVoice;
  player->ChannelPrivileges = all;
  channels->SetChannelAttribs(lobby, player.get());
  channels->SetChannelAttribs(sub, player.get());
  ASSERT_EQ(StoredRow(sub, 42), "AOV");

  channels->ClearModeratedChannelAttribs(lobby);
  EXPECT_EQ(lobby->PlayerAttribs.Find(7)->Privileges, cpChannelAdmin);
  EXPECT_EQ(sub->PlayerAttribs.Find(7)->Privileges, cpChannelAdmin);
  EXPECT_EQ(StoredRow(lobby, 42), "A--");
  EXPECT_EQ(StoredRow(sub, 42), "A--");
}

TEST_P(ChannelPrivilegesTest, CachedPrivilegesAreWrittenBack) {
  // A player whose cache entries were set while its account was unknown.
  player->PlayerPrivileges = 0;
  player->ChannelPrivileges = cpAutoOperator;
  channels->SetChannelAttribs(lobby, player.get());
  channels->SetChannelAttribs(sub, player.get());
  ASSERT_EQ(Count("FROM vx2_channel_privileges"), 0);
  // The cache keeps what was set and reads with what it implies.
  EXPECT_EQ(lobby->PlayerAttribs.Find(7)->Privileges, cpAutoOperator);
  EXPECT_EQ(channels->GetChannelAttribs(lobby, player.get()), cpAutoOperator | cpOperator);

  player->PlayerPrivileges = ppRegistered;
  // Goes by player, so the entries of both channels are written. The implied operator bit again
  // leaves no trace in the row.
  channels->UpdatePlayerChannelAttribs(player.get());
  EXPECT_EQ(StoredRow(lobby, 42), "-O-");
  EXPECT_EQ(StoredRow(sub, 42), "-O-");

  // The channel-wide form looks the players up in the registry.
  Exec("DELETE FROM vx2_channel_privileges");
  TClientsLock registryLock(*clients);
  // The registry takes ownership and leaves player empty, so only listed may be used from here on.
  // The registry's lock is held across the add and the update that searches it.
  TClient* listed = clients->AddClient(std::move(player));
  ASSERT_NE(listed, nullptr);
  channels->UpdateChannelAttribs(lobby, *clients);
  EXPECT_EQ(StoredRow(lobby, 42), "-O-");
  // Only the given channel is written back; its subchannel keeps its cache entry but gets no row.
  EXPECT_EQ(StoredRow(sub, 42), "none");
}

INSTANTIATE_TEST_SUITE_P(Backends, ChannelPrivilegesTest, vxtest::kBothBackends, vxtest::BackendName);

}  // namespace
}  // namespace vx
