// The channel tree: adding, naming and nesting rules, the default channel,
// deleting trees, loading from and saving to the database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/result_codes.h"
#include "channels_db_fixture.h"

namespace vx {
namespace {

// SetUp leaves the tree unloaded, so that a test can first place rows in the table and then watch
// how LoadChannels treats them.
class ChannelTreeTest : public ModelDbBackendTest {
 protected:
  // A loaded tree: "Default" (id 1) plus a hierarchical "Lobby".
  int32_t LoadWithLobby() {
    // EXPECT and not ASSERT, since ASSERT returns without a value and so works only in void
    // functions.
    EXPECT_TRUE(channels->LoadChannels());
    return channels->AddChannel(Channel("Lobby", cfHierarchical));
  }
};

TEST_P(ChannelTreeTest, EmptyTableYieldsStoredDefaultChannel) {
  EXPECT_TRUE(channels->LoadChannels());
  ASSERT_EQ(channels->Channels.Count(), 1u);
  const TChannel* c = channels->GetChannel(1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Name, "Default");
  EXPECT_EQ(c->Topic, "Default");
  EXPECT_EQ(c->Description, "Default Channel");
  EXPECT_EQ(c->Flags, cfDefault);
  // The codec comes from DefaultCodec, which the fixture sets to 7, and not from a constant in the
  // load.
  EXPECT_EQ(c->Codec, 7);
  EXPECT_EQ(c->MaxUsers, 32000);
  EXPECT_EQ(c->ParentID, -1);
  EXPECT_GT(c->DBID, 0);
  EXPECT_FALSE(channels->Loading());
  EXPECT_EQ(Count("FROM vx2_channels WHERE i_channel_server_id = 1 AND s_channel_name = 'Default' "
                  "AND b_channel_flag_default <> 0 AND i_channel_parent_id = -1"),
            1);

  // Changes the limit of whichever channel holds the default flag; the channel keeps its id.
  channels->SetDefaultChannelMaxUsers(16);
  EXPECT_EQ(channels->GetDefaultChannelAsPointer()->MaxUsers, 16);
  EXPECT_EQ(channels->GetDefaultChannel(), 1);
}

TEST_P(ChannelTreeTest, AddRefusals) {
  const int32_t lobby = LoadWithLobby();
  const int32_t flat = channels->AddChannel(Channel("Flat"));
  const int32_t unregistered = channels->AddChannel(Channel("Temp", cfUnregistered | cfHierarchical));
  // Sub serves two cases: its name is taken under Lobby, and being a subchannel it cannot be a
  // parent itself.
  const int32_t sub = channels->AddChannel(Channel("Sub", 0, lobby));
  ASSERT_GT(lobby, 0);
  ASSERT_GT(flat, 0);
  ASSERT_GT(unregistered, 0);
  ASSERT_GT(sub, 0);

  struct Case {
    const char* what;
    std::string name;
    int32_t parent;
    std::string password;
    int32_t expected;
  };
  const Case cases[] = {
      {"top-level name differing only in case", "lOBBY", -1, "", rcChannelExists},
      {"top-level name of the default channel", "DEFAULT", -1, "", rcChannelExists},
      {"empty name", "", -1, "", rcChannelExists},
      {"subchannel name taken under the same parent", "SUB", lobby, "", rcChannelExists},
      {"subchannel with a password", "Locked", lobby, "pw", rcSubchannelNoPassword},
      {"parent that does not exist", "Orphan", 999, "", rcParentChannelMissing},
      {"parent that is a subchannel", "Deep", sub, "", -122},
      {"parent without the hierarchical flag", "Nested", flat, "", rcChannelNotHierarchical},
  };
  // Both counts are taken before the loop, so that a refusal which had already added something in
  // memory or in the table would be noticed.
  const size_t before = channels->Channels.Count();
  const int rowsBefore = ChannelRows();
  for (const Case& c : cases) {
    EXPECT_EQ(channels->AddChannel(Channel(c.name, 0, c.parent, c.password)), c.expected) << c.what;
  }
  EXPECT_EQ(channels->Channels.Count(), before);
  EXPECT_EQ(ChannelRows(), rowsBefore);

  // A name used at the top level is free below a parent, and a subchannel's
  // name is free at the top level.
  EXPECT_GT(channels->AddChannel(Channel("Lobby", 0, lobby)), 0);
  EXPECT_GT(channels->AddChannel(Channel("sub")), 0);
}

// The same -1 means "any parent" to one lookup and "no parent" to the other. Swapping them would
// let a subchannel's name block a top-level one, or hide it from a search by name.
TEST_P(ChannelTreeTest, NameLookupsTreatParentMinusOneDifferently) {
  const int32_t lobby = LoadWithLobby();
  const int32_t music = channels->AddChannel(Channel("Music", 0, lobby));
  ASSERT_GT(music, 0);

  // GetChannelByName: -1 accepts any parent; ExistsChannelName: -1 means
  // top level only.
  ASSERT_NE(channels->GetChannelByName("MUSIC", -1), nullptr);
  EXPECT_EQ(channels->GetChannelByName("MUSIC", -1)->ID, music);
  EXPECT_EQ(channels->ExistsChannelName("MUSIC", -1), nullptr);
  EXPECT_EQ(channels->ExistsChannelName("music", lobby)->ID, music);
  // Channel 1 is the default channel and not Music's parent, so a parent id other than -1 has to
  // match exactly.
  EXPECT_EQ(channels->GetChannelByName("music", 1), nullptr);
}

TEST_P(ChannelTreeTest, SubchannelsInheritFromTheirParent) {
  ASSERT_TRUE(channels->LoadChannels());
  const int32_t registeredModerated = channels->AddChannel(Channel("Talk", cfHierarchical | cfModerated));
  const int32_t unregisteredParent = channels->AddChannel(Channel("Party", cfHierarchical | cfUnregistered));
  // Changed after creation, because the helper gives new channels codec 3. The 9 found in the
  // subchannel can then only have come from its parent.
  channels->GetChannel(registeredModerated)->Codec = 9;

  // Created as unregistered, default and hierarchical under a registered,
  // moderated parent: registered, moderated, neither default nor
  // hierarchical, parent's codec, stored pointing at the parent's row.
  const int32_t sub =
      channels->AddChannel(Channel("Quiet", cfUnregistered | cfDefault | cfHierarchical, registeredModerated));
  ASSERT_GT(sub, 0);
  const TChannel* s = channels->GetChannel(sub);
  EXPECT_EQ(s->Flags, cfModerated);
  EXPECT_EQ(s->Codec, 9);
  EXPECT_GT(s->DBID, 0);
  EXPECT_EQ(s->DBParentID, channels->GetChannel(registeredModerated)->DBID);
  // The default flag was removed from the new subchannel, so the default stays at channel 1 and no
  // changed channel is reported.
  EXPECT_EQ(channels->GetDefaultChannel(), 1);
  EXPECT_TRUE(channels->ChangedIDs.empty());

  // Under an unregistered parent a subchannel is unregistered too, whatever
  // it asked for: a stored row under a parent without one would never load.
  const int32_t keeps = channels->AddChannel(Channel("Keeps", cfUnregistered, unregisteredParent));
  const int32_t asked = channels->AddChannel(Channel("Own", 0, unregisteredParent));
  // Both requests, for unregistered and for registered, end alike. DBID 0 means that the channel
  // has no row.
  for (int32_t id : {keeps, asked}) {
    EXPECT_TRUE(channels->GetChannel(id)->Flags & cfUnregistered);
    EXPECT_EQ(channels->GetChannel(id)->DBID, 0);
  }

  // For a top-level channel GetMainChannel gives null, while GetTopChannelId gives the channel's
  // own id. An unknown id yields -1, and SameChannelTree is then false.
  EXPECT_EQ(channels->GetMainChannel(sub)->ID, registeredModerated);
  EXPECT_EQ(channels->GetMainChannel(registeredModerated), nullptr);
  EXPECT_EQ(channels->GetTopChannelId(sub), registeredModerated);
  EXPECT_EQ(channels->GetTopChannelId(registeredModerated), registeredModerated);
  EXPECT_EQ(channels->GetTopChannelId(999), -1);
  EXPECT_TRUE(channels->SameChannelTree(sub, registeredModerated));
  EXPECT_FALSE(channels->SameChannelTree(sub, keeps));
  EXPECT_FALSE(channels->SameChannelTree(sub, 999));
  EXPECT_TRUE(channels->HasSubChannels(channels->GetChannel(registeredModerated)));
  EXPECT_FALSE(channels->HasSubChannels(channels->GetChannel(1)));
}

// The flag follows the password and not the caller: both channels ask for it, but only the one
// with a password keeps it.
TEST_P(ChannelTreeTest, PasswordSetsTheDerivedFlag) {
  ASSERT_TRUE(channels->LoadChannels());
  const int32_t locked = channels->AddChannel(Channel("Locked", cfHasPassword, -1, "secret"));
  const int32_t open = channels->AddChannel(Channel("Open", cfHasPassword));
  EXPECT_TRUE(channels->GetChannel(locked)->Flags & cfHasPassword);
  EXPECT_FALSE(channels->GetChannel(open)->Flags & cfHasPassword);
}

TEST_P(ChannelTreeTest, NewDefaultChannelTakesTheFlagAndReportsTheOldOne) {
  const int32_t lobby = LoadWithLobby();
  ASSERT_GT(lobby, 0);
  const int32_t fresh = channels->AddChannel(Channel("Fresh", cfDefault));
  ASSERT_GT(fresh, 0);
  // The old default lost its flag as a side effect of the add. ChangedIDs is how the caller learns
  // which other channel was altered.
  EXPECT_EQ(channels->ChangedIDs, std::vector<int32_t>{1});
  EXPECT_FALSE(channels->GetChannel(1)->Flags & cfDefault);
  EXPECT_EQ(channels->GetDefaultChannel(), fresh);

  // The next add starts a new list.
  ASSERT_GT(channels->AddChannel(Channel("Other")), 0);
  // The list describes the latest operation alone, so a caller has to read it before the next add
  // or delete.
  EXPECT_TRUE(channels->ChangedIDs.empty());
}

TEST_P(ChannelTreeTest, DeletingATreeRemovesSubchannelsFirst) {
  const int32_t lobby = LoadWithLobby();
  const int32_t a = channels->AddChannel(Channel("A", 0, lobby));
  const int32_t other = channels->AddChannel(Channel("Other"));
  const int32_t b = channels->AddChannel(Channel("B", 0, lobby));
  ASSERT_GT(b, 0);
  // Default, Lobby, A, Other and B.
  ASSERT_EQ(ChannelRows(), 5);

  EXPECT_EQ(channels->DeleteChannelTree(lobby), rcOK);
  // Subchannels come before their parent, here in reverse order of adding, so no entry is ever
  // left pointing at a parent already gone.
  EXPECT_EQ(channels->ChangedIDs, (std::vector<int32_t>{b, a, lobby}));
  EXPECT_EQ(channels->GetChannel(a), nullptr);
  EXPECT_EQ(channels->GetChannel(lobby), nullptr);
  EXPECT_NE(channels->GetChannel(other), nullptr);
  // Default and Other remain.
  EXPECT_EQ(ChannelRows(), 2);

  // A subchannel goes alone.
  const int32_t lobby2 = channels->AddChannel(Channel("Lobby2", cfHierarchical));
  const int32_t c = channels->AddChannel(Channel("C", 0, lobby2));
  EXPECT_EQ(channels->DeleteChannelTree(c), rcOK);
  EXPECT_EQ(channels->ChangedIDs, std::vector<int32_t>{c});
  EXPECT_NE(channels->GetChannel(lobby2), nullptr);

  // An unknown id also empties the list, so the entry of the previous delete cannot be mistaken
  // for a result of this one.
  EXPECT_EQ(channels->DeleteChannelTree(999), rcChannelIdMissing);
  EXPECT_TRUE(channels->ChangedIDs.empty());
}

TEST_P(ChannelTreeTest, DefaultChannelCannotBeDeleted) {
  const int32_t lobby = LoadWithLobby();
  ASSERT_GT(lobby, 0);
  const size_t before = channels->Channels.Count();
  // Without a default channel a login that names no channel would have nowhere to go, so the
  // delete is refused before anything is removed.
  EXPECT_EQ(channels->DeleteChannelTree(1), rcDefaultChannelUndeletable);
  EXPECT_EQ(channels->Channels.Count(), before);
  EXPECT_EQ(ChannelRows(), 2);

  // Nor can a tree that holds it (an external command may put the flag on
  // a subchannel).
  TChannelPtr sub = Channel("DefaultSub", cfDefault, lobby);
  // AddChannel would strip the default flag from a subchannel. AddChannelID keeps it, which is why
  // the test uses that to build the case.
  sub->ID = 500;
  ASSERT_EQ(channels->AddChannelID(std::move(sub)), 500);
  // The check covers the whole tree before the first removal, so both the parent and the
  // subchannel survive the refusal.
  EXPECT_EQ(channels->DeleteChannelTree(lobby), rcDefaultChannelUndeletable);
  EXPECT_NE(channels->GetChannel(500), nullptr);
  EXPECT_NE(channels->GetChannel(lobby), nullptr);
}

TEST_P(ChannelTreeTest, AddChannelIDKeepsIdsUnique) {
  const int32_t lobby = LoadWithLobby();  // ids 1 and 2
  ASSERT_EQ(lobby, 2);

  TChannelPtr bad = Channel("Zero");
  // The channel was never given an id, and AddChannelID does not choose one for the caller.
  EXPECT_EQ(channels->AddChannelID(std::move(bad)), rcBadArgument);
  TChannelPtr taken = Channel("Taken");
  taken->ID = lobby;
  EXPECT_EQ(channels->AddChannelID(std::move(taken)), rcChannelExists);

  // No name check and no database row; the id AddChannel would hand out
  // next is taken, so AddChannel skips it.
  TChannelPtr chosen = Channel("lobby", cfUnregistered);
  // LastID stays at 2 after this add, so the counter would offer 3 next. AddChannel finds 3 taken
  // and moves on to 4.
  chosen->ID = 3;
  EXPECT_EQ(channels->AddChannelID(std::move(chosen)), 3);
  EXPECT_EQ(ChannelRows(), 2);
  EXPECT_EQ(channels->LastID(), 2);
  EXPECT_EQ(channels->AddChannel(Channel("Next")), 4);
}

TEST_P(ChannelTreeTest, ReloadRebuildsTheTreeFromRows) {
  const int32_t lobby = LoadWithLobby();
  // The blanks around the password test trimming: after the round trip it reads "pw".
  TChannelPtr talk = Channel("Talk", cfHierarchical | cfModerated, -1, "  pw  ");
  talk->Topic = "topic";
  talk->Description = "description";
  talk->Order = 12;
  talk->MaxUsers = 40;
  const int32_t talkID = channels->AddChannel(std::move(talk));
  ASSERT_GT(channels->AddChannel(Channel("Sub", 0, lobby)), 0);
  ASSERT_GT(channels->AddChannel(Channel("Quiet", 0, talkID)), 0);
  // Unregistered, so it has no row and must be absent after the reload.
  ASSERT_GT(channels->AddChannel(Channel("Gone", cfUnregistered)), 0);

  // A second tree on the same database sees the rows alone, so a value kept only in the first
  // tree's memory would be missing here.
  auto tree = NewTree();
  ASSERT_TRUE(tree->LoadChannels());
  // Default, Lobby, Talk, Sub and Quiet.
  ASSERT_EQ(tree->Channels.Count(), 5u);
  const TChannel* t = tree->ExistsChannelName("talk", -1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Password, "pw");
  EXPECT_EQ(t->Flags, cfHierarchical | cfModerated | cfHasPassword);
  EXPECT_EQ(t->Topic, "topic");
  EXPECT_EQ(t->Description, "description");
  EXPECT_EQ(t->Order, 12);
  EXPECT_EQ(t->MaxUsers, 40);
  const TChannel* q = tree->ExistsChannelName("Quiet", t->ID);
  ASSERT_NE(q, nullptr);
  // Quiet takes moderation from Talk, but neither the hierarchical flag nor the password flag.
  EXPECT_EQ(q->Flags, cfModerated);
  EXPECT_EQ(q->DBParentID, t->DBID);
  // Ids are given out anew on loading, so channels are found by name and not by the ids from the
  // first tree.
  EXPECT_NE(tree->ExistsChannelName("Sub", tree->ExistsChannelName("Lobby", -1)->ID), nullptr);
  EXPECT_EQ(tree->GetDefaultChannel(), tree->ExistsChannelName("Default", -1)->ID);
  EXPECT_EQ(tree->ExistsChannelName("Gone", -1), nullptr);
  EXPECT_EQ(ChannelRows(), 5);  // loading wrote nothing
}

TEST_P(ChannelTreeTest, LoadingTakesAtMostOneThousandChannels) {
  // A recursive query counts from 1 to 1200 and so makes the rows in one statement instead of 1200
  // inserts.
  const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) ";
  const std::string insert =
      "INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, i_channel_codec, "
      "i_channel_maxusers, i_channel_order, b_channel_flag_moderated, b_channel_flag_hierarchical, "
      "b_channel_flag_default) ";
  // The dialects differ in two places. SQLite takes the WITH clause before INSERT and joins text
  // with ||, while MariaDB wants WITH after the INSERT part and uses CONCAT. In both, "i = 1"
  // marks the first row as default.
  if (OnSQLite()) {
    Exec(numbers + insert + "SELECT -1, 1, 'Channel ' || i, 5, 10, 0, 0, 0, i = 1 FROM n");
  } else {
    Exec("SET SESSION max_recursive_iterations = 5000");  // MariaDB stops at 1000 by default
    Exec(insert + numbers + "SELECT -1, 1, CONCAT('Channel ', i), 5, 10, 0, 0, 0, i = 1 FROM n");
  }
  ASSERT_EQ(ChannelRows(), 1200);
  EXPECT_TRUE(channels->LoadChannels());
  EXPECT_EQ(channels->Channels.Count(), 1000u);
  // The last channel loaded is row 1000, so the limit keeps the first thousand in row order and
  // ignores the other 200.
  EXPECT_EQ(channels->GetChannel(1000)->Name, "Channel 1000");
  EXPECT_EQ(channels->GetDefaultChannel(), 1);
}

TEST_P(ChannelTreeTest, LoadRowRules) {
  // Rows: a top-level default with a name longer than 29 characters; its
  // subchannel; an orphan subchannel; a later default; a subchannel row whose
  // own flags, codec and password must not count; another server's row.
  Exec(
      "INSERT INTO vx2_channels (i_channel_id, i_channel_parent_id, i_channel_server_id, s_channel_name, "
      "s_channel_password, i_channel_codec, b_channel_flag_moderated, b_channel_flag_hierarchical, "
      "b_channel_flag_default) VALUES "
      "(10, -1, 1, 'A very long channel name that goes on', '', 4, 1, 1, -1),"
      "(11, 10, 1, 'Child', 'pw', 2, 0, -1, -1),"
      "(12, 77, 1, 'Orphan', '', 4, 0, 0, 0),"
      "(13, -1, 1, 'Later', '', 6, 0, 0, -1),"
      "(14, -1, 2, 'Elsewhere', '', 6, 0, 0, 0)");
  ASSERT_TRUE(channels->LoadChannels());
  // Rows 10, 11 and 13 load. Row 12 names parent 77, which does not exist, and row 14 belongs to
  // server 2.
  ASSERT_EQ(channels->Channels.Count(), 3u);
  // Top-level rows get their ids first and subchannels after them: row 10 becomes 1, row 13
  // becomes 2 and row 11 becomes 3. A parent is therefore in the tree before its children look for
  // it.
  const TChannel* parent = channels->GetChannel(1);
  // Cut to exactly 29 characters, the limit for a channel name.
  EXPECT_EQ(parent->Name, "A very long channel name that");
  EXPECT_FALSE(parent->Flags & cfDefault);  // the later row took it
  EXPECT_EQ(channels->GetDefaultChannel(), 2);
  EXPECT_EQ(channels->GetChannel(2)->Name, "Later");
  const TChannel* child = channels->GetChannel(3);
  EXPECT_EQ(child->Name, "Child");
  // ParentID is the parent's id in the tree, 1, while the row named it by its row id, 10. Loading
  // has to translate one into the other.
  EXPECT_EQ(child->ParentID, 1);
  EXPECT_EQ(child->DBID, 11);
  // Codec 4 and the moderated flag are the parent's. The row's own codec 2, its password, its
  // hierarchical flag and its default flag are ignored.
  EXPECT_EQ(child->Codec, 4);
  EXPECT_EQ(child->Flags, cfModerated);
  EXPECT_TRUE(child->Password.empty());
  EXPECT_EQ(channels->GetChannelByName("Orphan", -1), nullptr);
}

TEST_P(ChannelTreeTest, RowsWithoutDefaultGiveTheFlagToTheFirstTopLevelChannel) {
  // Without a default channel every login that asks for none would fail:
  // the first top-level channel takes the flag, stored so for the next start.
  Exec(
      "INSERT INTO vx2_channels (i_channel_id, i_channel_parent_id, i_channel_server_id, s_channel_name, "
      "b_channel_flag_default) VALUES (20, -1, 1, 'Plain', 0), (21, -1, 1, 'Second', 0)");
  EXPECT_TRUE(channels->LoadChannels());
  EXPECT_EQ(channels->Channels.Count(), 2u);
  ASSERT_NE(channels->GetDefaultChannelAsPointer(), nullptr);
  EXPECT_EQ(channels->GetDefaultChannelAsPointer()->Name, "Plain");
  // The first count rules out a second default row, the next one shows that the flag went to row
  // 20.
  EXPECT_EQ(Count("FROM vx2_channels WHERE b_channel_flag_default <> 0"), 1);
  EXPECT_EQ(Count("FROM vx2_channels WHERE b_channel_flag_default <> 0 AND i_channel_id = 20"), 1);
}

TEST_P(ChannelTreeTest, RowsWithNoTopLevelChannelGetANewDefaultChannel) {
  // Only a subchannel whose parent row is missing: nothing loads, so a
  // default channel is made as for an empty table.
  Exec(
      "INSERT INTO vx2_channels (i_channel_id, i_channel_parent_id, i_channel_server_id, s_channel_name, "
      "b_channel_flag_default) VALUES (30, 99, 1, 'Orphan', -1)");
  // The orphan carries the default flag, but a row that does not load cannot supply the default
  // channel.
  EXPECT_TRUE(channels->LoadChannels());
  ASSERT_EQ(channels->Channels.Count(), 1u);
  ASSERT_NE(channels->GetDefaultChannelAsPointer(), nullptr);
  EXPECT_EQ(channels->GetDefaultChannelAsPointer()->Name, "Default");
  // The new channel has a row, so the next start finds a default channel instead of making another
  // one.
  EXPECT_GT(channels->GetDefaultChannelAsPointer()->DBID, 0);
}

TEST_P(ChannelTreeTest, EditsAreSavedAndDeletionsRemoveRows) {
  const int32_t lobby = LoadWithLobby();
  TChannel* c = channels->GetChannel(lobby);
  // The apostrophe checks that text is escaped on its way into the statement; unescaped, it would
  // end the SQL string early.
  c->Topic = "it's new";
  channels->SaveChannel(c);
  EXPECT_EQ(Count("FROM vx2_channels WHERE s_channel_topic = 'it''s new'"), 1);

  channels->RemoveChannelFromDB(c);
  // The row id is reset along with the delete. SaveChannel relies on that: with DBID 0 it inserts
  // a new row, where an old id would have it update one that no longer exists.
  EXPECT_EQ(c->DBID, 0);
  EXPECT_EQ(ChannelRows(), 1);
  channels->SaveChannel(c);  // stored anew
  EXPECT_GT(c->DBID, 0);
  EXPECT_EQ(ChannelRows(), 2);
}

TEST_P(ChannelTreeTest, RewritingASubchannelPointsItsRowAtTheParentsRow) {
  // A row written by an older version under a parent without a row (parent
  // id 0) never loads; saving the subchannel again repairs it.
  const int32_t lobby = LoadWithLobby();
  const int32_t sub = channels->AddChannel(Channel("Sub", 0, lobby));
  TChannel* s = channels->GetChannel(sub);
  ASSERT_GT(s->DBID, 0);
  // Damages the row only, while the tree in memory still knows the right parent.
  Exec("UPDATE vx2_channels SET i_channel_parent_id = 0 WHERE i_channel_id = " + std::to_string(s->DBID));
  // The parent's row id is taken afresh from the parent on saving, which is what repairs the row.
  channels->SaveChannel(s);
  EXPECT_EQ(Count("FROM vx2_channels WHERE i_channel_id = " + std::to_string(s->DBID) +
                  " AND i_channel_parent_id = " + std::to_string(channels->GetChannel(lobby)->DBID)),
            1);
  // Loading is the real proof, as a subchannel whose parent row cannot be found is left out.
  auto tree = NewTree();
  ASSERT_TRUE(tree->LoadChannels());
  EXPECT_NE(tree->ExistsChannelName("Sub", tree->ExistsChannelName("Lobby", -1)->ID), nullptr);
}

TEST_P(ChannelTreeTest, UpdateSubChannelsFollowsTheParentsRegistration) {
  ASSERT_TRUE(channels->LoadChannels());
  const int32_t party = channels->AddChannel(Channel("Party", cfHierarchical | cfUnregistered | cfModerated));
  const int32_t a = channels->AddChannel(Channel("A", cfUnregistered, party));
  const int32_t b = channels->AddChannel(Channel("B", cfUnregistered, party));
  // Only Default has a row, as Party and its subchannels are unregistered.
  ASSERT_EQ(ChannelRows(), 1);

  // The parent becomes registered and is stored; its subchannels follow.
  TChannel* p = channels->GetChannel(party);
  // The cast is needed because the operators promote the 16-bit flags to int.
  p->Flags = static_cast<uint16_t>(p->Flags & ~cfUnregistered);
  // The parent must be saved before its subchannels are updated. Their rows store the parent's row
  // id, and until this call Party has none.
  channels->SaveChannel(p);
  channels->UpdateSubChannels(p);
  // Both subchannels changed, so both are reported, here in the order they were added.
  EXPECT_EQ(channels->ChangedIDs, (std::vector<int32_t>{a, b}));
  EXPECT_EQ(channels->GetChannel(a)->Flags, cfModerated);
  EXPECT_GT(channels->GetChannel(a)->DBID, 0);
  // Default, Party, A and B.
  EXPECT_EQ(ChannelRows(), 4);
  {
    auto tree = NewTree();
    ASSERT_TRUE(tree->LoadChannels());
    EXPECT_NE(tree->ExistsChannelName("B", tree->ExistsChannelName("Party", -1)->ID), nullptr);
  }

  // Unregistered again: the subchannels lose their rows.
  p->Flags |= cfUnregistered;
  // Works from the parent's flag in memory, so changing the flag is enough for the subchannels to
  // lose their rows.
  channels->UpdateSubChannels(p);
  EXPECT_TRUE(channels->GetChannel(b)->Flags & cfUnregistered);
  EXPECT_EQ(channels->GetChannel(b)->DBID, 0);
  // Top-level rows hold -1 as parent, so a value above 0 picks out the subchannel rows alone.
  EXPECT_EQ(Count("FROM vx2_channels WHERE i_channel_parent_id > 0"), 0);
}

TEST_P(ChannelTreeTest, FailedStoreAddsNothing) {
  const int32_t lobby = LoadWithLobby();
  ASSERT_GT(lobby, 0);
  // Dropping the table makes the insert fail while the tree in memory stays intact.
  Exec("DROP TABLE vx2_channels");
  // The store comes before the channel joins the tree, so a failure leaves nothing to undo. The
  // code returned is the one that a subchannel with a password also gets.
  EXPECT_EQ(channels->AddChannel(Channel("Broken", cfDefault)), rcSubchannelNoPassword);
  EXPECT_EQ(channels->ExistsChannelName("Broken", -1), nullptr);
  // The broken channel asked to be the default, but the flag only moves once the store has
  // succeeded.
  EXPECT_EQ(channels->GetDefaultChannel(), 1);
  EXPECT_NE(LogText().find("SID: 1 AddChannel Exception: EDB.DatabaseError: "), std::string::npos);

  // Unregistered channels need no row.
  EXPECT_GT(channels->AddChannel(Channel("Fine", cfUnregistered)), 0);
}

TEST_P(ChannelTreeTest, PlayersJoinAndLeaveChannels) {
  const int32_t lobby = LoadWithLobby();
  TChannel* def = channels->GetChannel(1);
  TChannel* lob = channels->GetChannel(lobby);
  TClientPtr p = NewClient();
  p->PlayerID = 5;
  channels->ClientJoinedChannel(def, p.get());
  // Joining twice leaves one entry, and leaving twice further down does no harm, so callers need
  // not check membership first.
  channels->ClientJoinedChannel(def, p.get());
  channels->ClientJoinedChannel(lob, p.get());
  EXPECT_EQ(def->Players.Count(), 1u);
  channels->ClientLeftChannel(def, p.get());
  channels->ClientLeftChannel(def, p.get());
  EXPECT_EQ(def->Players.Count(), 0u);
  // Goes by player id over the channels, for a caller that does not know where the player still
  // is. Here only Lobby still lists player 5.
  channels->ClearChannelClientLists(5);
  EXPECT_EQ(lob->Players.Count(), 0u);
}

// Runs each test once per backend. Where a backend cannot be opened and gives a reason, the
// fixture's SetUp skips the test instead of failing it.
INSTANTIATE_TEST_SUITE_P(Backends, ChannelTreeTest, vxtest::kBothBackends, vxtest::BackendName);

}  // namespace
}  // namespace vx
