// Query results as the storage hands them out: a container of rows, each row
// a set of typed fields found by name.
//
// The type of a field follows from the prefix of its column name ("s_" text,
// "i_" integer, "b_" boolean, "dt_" date-time); a column without one of these
// prefixes is an error, so every script must name its columns accordingly.
// A container belongs to whoever called OpenSQL; it holds no lock and no
// reference to the database, so it may be read after the storage lock is
// released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "base/errors.h"

namespace vx {

// Every failure of the storage: SQL errors, unknown columns, missing fields,
// bad field conversions. Besides the message for the log, an error of the
// database itself carries the database's own words ("database is locked",
// "Can't connect to server on ..."), which the administration interfaces
// show as the reason of a failed command.
class EDB : public EVoxtrel {
 public:
  explicit EDB(const std::string& message) : EVoxtrel(message), reason_(message) {}
  EDB(const std::string& message, std::string reason) : EVoxtrel(message), reason_(std::move(reason)) {}
  const char* ClassName() const noexcept override { return "EDB"; }
  const std::string& Reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

class TStorageRow;
class TStorageContainer;

// One value of a result row. Each subclass implements only the accessors
// that make sense for its type; the others throw EDB.
class TCustomStorageField {
 public:
  explicit TCustomStorageField(std::string name) : name_(std::move(name)) {}
  virtual ~TCustomStorageField() = default;

  const std::string& FieldName() const { return name_; }

  virtual std::string AsString() const;
  virtual bool AsBoolean() const;
  virtual int32_t AsInteger() const;
  virtual void SetAsString(const std::string& text);
  virtual void SetAsBoolean(bool value);
  virtual void SetAsInteger(int32_t value);
  virtual void SetAsDateTime(TDateTime value);
  virtual TDateTime AsDateTime() const;

 protected:
  [[noreturn]] void NotSupported(const char* what) const;

 private:
  std::string name_;
};

class TStringStorageField : public TCustomStorageField {
 public:
  using TCustomStorageField::TCustomStorageField;
  std::string AsString() const override { return value_; }
  void SetAsString(const std::string& text) override { value_ = text; }

 private:
  std::string value_;
};

class TIntegerStorageField : public TCustomStorageField {
 public:
  using TCustomStorageField::TCustomStorageField;
  std::string AsString() const override { return std::to_string(value_); }
  int32_t AsInteger() const override { return value_; }
  // Decimal text; anything else throws EDB.
  void SetAsString(const std::string& text) override;
  void SetAsInteger(int32_t value) override { value_ = value; }

 private:
  int32_t value_ = 0;
};

// Stored as -1 (true) and 0 (false). Reading accepts "0" as false, any other
// integer as true, and the words True and False in any letter case.
class TBooleanStorageField : public TCustomStorageField {
 public:
  using TCustomStorageField::TCustomStorageField;
  std::string AsString() const override { return value_ ? "-1" : "0"; }
  bool AsBoolean() const override { return value_; }
  int32_t AsInteger() const override { return value_ ? 1 : 0; }
  void SetAsString(const std::string& text) override;
  void SetAsBoolean(bool value) override { value_ = value; }
  void SetAsInteger(int32_t value) override { value_ = value != 0; }

 private:
  bool value_ = false;
};

// Text form "ddmmyyyyhhnnsszzz"; a text of another length reads as 0, a
// 17-character text with impossible values throws.
class TDateTimeStorageField : public TCustomStorageField {
 public:
  using TCustomStorageField::TCustomStorageField;
  std::string AsString() const override { return DateTimeToDbText(value_); }
  void SetAsString(const std::string& text) override;
  void SetAsDateTime(TDateTime value) override { value_ = value; }
  TDateTime AsDateTime() const override { return value_; }

 private:
  TDateTime value_ = 0;
};

// Makes the field that the column name's prefix asks for and sets it from
// the column's text, a database NULL arriving as an empty text: an empty
// integer reads as 0, an empty boolean as true, an empty date-time as 0.
// A name without a known prefix logs "unknown field descriptor in header"
// and throws EDB.
std::unique_ptr<TCustomStorageField> MakeStorageField(const std::string& column, const std::string& text);

// The fields of one result row, kept sorted by name and found without regard
// to letter case. A second field with the name of an existing one is dropped.
class TStorageRow {
 public:
  explicit TStorageRow(TStorageContainer* container) : container_(container) {}

  void AddField(std::unique_ptr<TCustomStorageField> field);
  // Throws EDB "field <name> not found".
  TCustomStorageField& FieldByName(std::string_view name) const;
  TCustomStorageField* FindField(std::string_view name) const;
  size_t FieldCount() const { return fields_.size(); }
  // The field at `index` in the row's order (sorted by name); for callers
  // that show a row whose columns they do not know (the query's "sql").
  const TCustomStorageField& Field(size_t index) const { return *fields_.at(index); }
  TStorageContainer* Container() const { return container_; }

 private:
  std::vector<std::unique_ptr<TCustomStorageField>> fields_;
  TStorageContainer* container_;
};

// Rows in the database's order with a cursor. A fresh container has the
// cursor at -1; adding the first row puts it on 0.
class TStorageContainer {
 public:
  TStorageRow& AddRow();

  void First() { cursor_ = 0; }
  bool Eof() const { return cursor_ < 0 || cursor_ >= static_cast<int>(rows_.size()); }
  void Next() { ++cursor_; }
  int Cursor() const { return cursor_; }
  // The row under the cursor; throws EDB past the end.
  TStorageRow& CurrentRow() const;
  TStorageRow& Row(size_t index) const { return *rows_.at(index); }
  int RecordCount() const { return static_cast<int>(rows_.size()); }
  // Shortcut for CurrentRow().FieldByName(name).
  TCustomStorageField& FieldByName(std::string_view name) const { return CurrentRow().FieldByName(name); }

 private:
  std::vector<std::unique_ptr<TStorageRow>> rows_;
  int cursor_ = -1;
};

using TStorageContainerPtr = std::unique_ptr<TStorageContainer>;

}  // namespace vx
