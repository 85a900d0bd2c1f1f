// Console front end, the default: the process starts the server, waits for
// SIGINT or SIGTERM, then shuts it down and exits 0. "-nopwdialog" is
// accepted and changes nothing here: the first-start passwords are printed
// on the console instead of a dialog. With "-desktop" the desktop shell
// runs the process instead, when this build has it and a display is there.
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_shell.h"
#include "app/front_end_options.h"
#include "app/startup.h"
#include "process/log.h"
#include "process/memory_policy.h"
#include "process/service_notify.h"
#include "process/settings.h"
#include "weblist/address_detector.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread's allocations follow it.
  vx::ApplyMemoryPolicy();
  // Under a service manager stdout is a stream to the journal, which C would
  // buffer in blocks; line buffering puts each console line there as it is
  // written, the first-start passwords included.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Block the termination signals before any thread starts, so every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (vx::HasOption(args, vx::kDesktopOption))
    if (std::optional<int> status = vx::RunDesktopShell(argc > 0 ? argv[0] : "", args)) return *status;
  switch (vx::Start_Server(argc > 0 ? argv[0] : "", args)) {
    case vx::TStartResult::Exit:
      return 0;
    case vx::TStartResult::Failed:
      vx::Log(vx::LMTERROR, vx::LMDALL, "GENERAL", "critical error, shutdown initiated");
      // The log still gets its end banner, so a reader sees the run ended.
      vx::DestroyLog();
      return 1;
    case vx::TStartResult::Ready:
      break;
  }
  std::fflush(stdout);
  vx::NotifyServiceReady();
  // Where a desktop shows its address menu, the console logs the machine's
  // addresses once; the detector keeps the result.
  if (vx::Settings.ExternalIPDetection) {
    vx::AddressDetector = std::make_unique<vx::TAddressDetector>(vx::LogDetectedAddresses);
    vx::AddressDetector->DetectAddresses(vx::CurrentWebCheckSettings());
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  vx::NotifyServiceStopping();
  // A check still in flight is aborted; it logs nothing after this.
  vx::AddressDetector.reset();
  vx::Shutdown_Server();
  return 0;
}
