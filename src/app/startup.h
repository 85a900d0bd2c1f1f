// Start-up and shut-down of the whole process, and the process-wide objects
// they create and destroy in a fixed order.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vx {

// True when "Active=1" in section "DBEXPRESS" chose the MySQL backend.
extern bool UsingDBExpress;
// The passwords generated at the first start; empty otherwise.
extern std::string AdminPassword;
extern std::string SuperAdminPassword;

// 6 characters drawn uniformly from "abcdefghijklmnopqrstuvwxyz1234567890".
std::string GeneratePassword();

// Outcome of Start_Server: ready, failed, or a version/help text was printed
// and the process is to end with status 0.
enum class TStartResult { Ready, Failed, Exit };

// Runs the whole start-up; `args` are the arguments after the executable.
TStartResult Start_Server(const std::string& argv0, const std::vector<std::string>& args);
// Runs the whole shut-down.
void Shutdown_Server();

}  // namespace vx
