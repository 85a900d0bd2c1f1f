#include "process/service_notify.h"

#ifdef VX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace vx {

// The environment keeps NOTIFY_SOCKET (unset_environment 0): the stopping
// notice at the end needs it again.
void NotifyServiceReady() {
#ifdef VX_HAVE_SYSTEMD
  sd_notify(0, "READY=1\nSTATUS=Server init finished");
#endif
}

void NotifyServiceStopping() {
#ifdef VX_HAVE_SYSTEMD
  sd_notify(0, "STOPPING=1\nSTATUS=Server shutdown initialized");
#endif
}

bool ServiceNotificationsBuiltIn() {
#ifdef VX_HAVE_SYSTEMD
  return true;
#else
  return false;
#endif
}

}  // namespace vx
