// The typed fields and the result containers, without a database.
#include "storage/storage_fields.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(StorageFields, ColumnPrefixChoosesTheTypeAndNullReadsAsItsDefault) {
  // A NULL arrives as an empty text.
  EXPECT_EQ(MakeStorageField("s_name", "")->AsString(), "");
  EXPECT_EQ(MakeStorageField("i_channel_order", "")->AsInteger(), 0);
  // An empty boolean reads as true, so a NULL flag counts as set, while the other types fall back
  // to an empty or zero value.
  EXPECT_TRUE(MakeStorageField("b_server_active", "")->AsBoolean());
  EXPECT_EQ(MakeStorageField("dt_client_lastonline", "")->AsDateTime(), 0.0);

  EXPECT_EQ(MakeStorageField("i_x", "-42")->AsInteger(), -42);
  EXPECT_EQ(MakeStorageField("i_x", "-42")->AsString(), "-42");
}

TEST(StorageFields, BooleanTextForms) {
  struct Case {
    const char* text;
    bool value;
  } cases[] = {{"0", false}, {"-1", true}, {"1", true}, {"7", true}, {"TRUE", true}, {"false", false}, {"True", true}};
  for (const Case& c : cases) {
    auto f = MakeStorageField("b_x", c.text);
    EXPECT_EQ(f->AsBoolean(), c.value) << c.text;
    // The text is normalised, not echoed: "7" and "TRUE" both read back as "-1", while AsInteger
    // gives 1 for the same field.
    EXPECT_EQ(f->AsString(), c.value ? "-1" : "0") << c.text;
    EXPECT_EQ(f->AsInteger(), c.value ? 1 : 0) << c.text;
  }
  EXPECT_THROW(MakeStorageField("b_x", "yes"), EDB);
}

TEST(StorageFields, BadTextsAndUnsupportedAccessorsThrow) {
  EXPECT_THROW(MakeStorageField("i_x", "12a"), EDB);
  // This is past the 32-bit maximum of 2147483647. The text is parsed on creation, so the throw
  // comes before any accessor is called.
  EXPECT_THROW(MakeStorageField("i_x", "99999999999"), EDB);
  EXPECT_THROW(MakeStorageField("dt_x", "32132020000000000"), EDB);  // day 32
  EXPECT_EQ(MakeStorageField("dt_x", "123")->AsDateTime(), 0.0);      // wrong length: none
  EXPECT_THROW(MakeStorageField("s_x", "a")->AsInteger(), EDB);
  EXPECT_THROW(MakeStorageField("i_x", "1")->AsBoolean(), EDB);
  // The accessor is refused because of the field's type, even when the value is empty.
  EXPECT_THROW(MakeStorageField("dt_x", "")->AsInteger(), EDB);
  try {
    MakeStorageField("name", "x");
    FAIL();
  } catch (const EDB& e) {
    EXPECT_STREQ(e.what(), "unknown field descriptor in header: name");
    EXPECT_STREQ(e.ClassName(), "EDB");
  }
  // The prefix is matched in lower case only.
  EXPECT_THROW(MakeStorageField("S_name", "x"), EDB);
}

TEST(StorageFields, DateTimeKeepsMilliseconds) {
  const TDateTime dt = EncodeDateTime({2024, 2, 29, 23, 59, 58, 987});
  auto f = MakeStorageField("dt_x", DateTimeToDbText(dt));
  // The digits run day, month, year, hour, minute, second, millisecond, zero-padded: 29 02 2024 23
  // 59 58 987, 17 characters in all.
  EXPECT_EQ(f->AsString(), "29022024235958987");
  EXPECT_EQ(MillisecondsBetween(f->AsDateTime(), dt), 0);
}

TEST(StorageFields, RowFindsFieldsWithoutRegardToCaseAndKeepsTheFirstOfAName) {
  TStorageContainer rows;
  EXPECT_EQ(rows.Cursor(), -1);
  EXPECT_TRUE(rows.Eof());
  TStorageRow& row = rows.AddRow();
  EXPECT_EQ(rows.Cursor(), 0);
  row.AddField(MakeStorageField("s_name", "first"));
  row.AddField(MakeStorageField("s_NAME", "second"));
  row.AddField(MakeStorageField("i_id", "3"));
  // The second name differs from the first only in case, so that field is dropped and two of the
  // three remain.
  EXPECT_EQ(row.FieldCount(), 2u);
  // The container looks in the row under its cursor, which the first AddRow has already placed on
  // row 0.
  EXPECT_EQ(rows.FieldByName("S_Name").AsString(), "first");
  EXPECT_EQ(rows.FieldByName("I_ID").AsInteger(), 3);
  try {
    row.FieldByName("s_missing");
    FAIL();
  } catch (const EDB& e) {
    EXPECT_STREQ(e.what(), "field s_missing not found");
  }
}

TEST(StorageFields, ContainerNavigation) {
  TStorageContainer rows;
  for (int i = 0; i < 3; ++i) rows.AddRow().AddField(MakeStorageField("i_n", std::to_string(i)));
  std::vector<int> seen;
  for (rows.First(); !rows.Eof(); rows.Next()) seen.push_back(rows.FieldByName("i_n").AsInteger());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(rows.RecordCount(), 3);
  // The loop left the cursor past the last row, where there is no current row to return;
  // RecordCount does not depend on that position.
  EXPECT_THROW(rows.CurrentRow(), EDB);
}

}  // namespace
}  // namespace vx
