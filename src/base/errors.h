// Error classes of the server.
//
// Every failure that an operation catches is logged as
// "<operation> Exception: <class>.<message>", so each error type carries its
// class name at run time. Subsystems declare their own classes with
// VX_DECLARE_ERROR (EPacket, EFIFOList, EDB, ...) next to the code that throws
// them.
#pragma once

#include <stdexcept>
#include <string>

namespace vx {

class EVoxtrel : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* ClassName() const noexcept { return "EVoxtrel"; }
};

#define VX_DECLARE_ERROR(Name, Base)                                 \
  class Name : public Base {                                         \
   public:                                                           \
    using Base::Base;                                                \
    const char* ClassName() const noexcept override { return #Name; } \
  }

// Generic conversion failures (bad integer text, bad date-time text).
VX_DECLARE_ERROR(EConvertError, EVoxtrel);

// File input or output failed.
VX_DECLARE_ERROR(EInOutError, EVoxtrel);

// The class name of any exception, for the "Exception: <class>." log lines.
inline const char* ExceptionClassName(const std::exception& e) {
  if (auto* v = dynamic_cast<const EVoxtrel*>(&e)) return v->ClassName();
  return "Exception";
}

// "<class>.<message>", the tail of every exception log line.
inline std::string DescribeException(const std::exception& e) {
  return std::string(ExceptionClassName(e)) + "." + e.what();
}

}  // namespace vx
