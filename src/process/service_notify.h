// Start-up and shut-down notices to a service manager.
//
// Under systemd (a unit of Type=notify) the manager holds back the units that
// come after this one until the server says it is ready, and shows "stopping"
// while the shut-down runs. The notices go to the socket named by the
// environment variable NOTIFY_SOCKET; without that variable, or in a build
// without libsystemd, they do nothing. Called from the main thread only.
#pragma once

namespace vx {

// The start-up has finished ("Server init finished" is in the log).
void NotifyServiceReady();
// The shut-down begins.
void NotifyServiceStopping();
// False when the build left libsystemd out and the notices are no-ops.
bool ServiceNotificationsBuiltIn();

}  // namespace vx
