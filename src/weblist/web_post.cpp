/*
 * Reports the running virtual servers to the list addresses, round after round, on one thread.
 * Execute alternates a wait with DoWebPost, which resolves the list host and then takes the
 * servers one by one: datagram first, posts after it. Ids, not pointers, pass between the steps;
 * each step locks the list, looks the server up again and skips it when it is gone or not ready.
 * Form and listAddress_ have no lock, so the steps must not run on two threads at once. Terminate
 * has to come before WaitFor, or the join waits on a loop that does not end.
 */
#include "weblist/web_post.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "base/datetime.h"
#include "base/errors.h"
#include "base/named_thread.h"
#include "base/text.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/settings.h"
#include "transport/packet_buffer.h"
#include "transport/udp_server.h"
#include "vserver/server_list.h"
#include "vserver/server_object.h"
#include "weblist/country_table.h"

namespace vx {

std::unique_ptr<TWebPost> WebPost;

namespace {

// A listed server whose start completed and whose stop has not begun; the
// caller holds the server list's lock, under which no stop can begin.
bool ServerReady(const TServerObject& s) {
  // SnapshotServer and SendAnnounce dereference these parts without a test of their own, so any
  // further part they come to use belongs in this condition.
  return s.Running && s.PacketBuffer() && s.Clients() && s.Channels() && s.UDPServer();
}

}  // namespace

TWebListServerData SnapshotServer(TServerObject& server) {
  TWebListServerData d;
  d.ISPName = Settings.ISPName;
  d.ISPLinkURL = Settings.ISPLinkURL;
  d.AdminEmail = Settings.AdminEmail;
  d.ISPCountryNumber = Settings.ISPCountryNumber;
  d.ListPublic = Settings.ListPublic;
  d.TCPQueryPort = Settings.TCPQueryPort;

  d.ServerName = server.ServerName;
  d.PlatformTag = server.PlatformTag;
  d.ServerVersion = server.ServerVersion;
  d.UDPPort = server.UDPPort;
  d.ServerFlags = server.ServerFlags;
  // Only the fact that a password is set goes into the snapshot, not the password.
  d.HasPassword = !server.ServerPassword.Get().empty();
  d.MaxUsers = server.MaxUsers;
  d.WebLinkURL = server.WebLinkURL;
  {
    // Clients are locked before channels, and both locks last to the end of the block. Code that
    // holds both must take them in this order, since the reverse order on another thread could
    // deadlock.
    TClientsLock clients(*server.Clients());
    d.Players = static_cast<uint32_t>(server.Clients()->Players.Count());
    TChannelsLock channels(*server.Channels());
    d.Channels = static_cast<uint32_t>(server.Channels()->Channels.Count());
  }
  const int64_t uptime = SecondsBetween(server.StartTime, Now());
  // A negative difference, as after the clock was set back, counts as 0; the cast alone would turn
  // -1 into 4294967295.
  d.UptimeSeconds = static_cast<uint32_t>(std::clamp<int64_t>(uptime, 0, UINT32_MAX));
  const TBufferStatistics st = server.PacketBuffer()->GetStatistics();
  // The rates are added before rounding: 10.4 and 20.3 give 31, where rounding each first would
  // give 30.
  d.TrafficPerSecond = std::llround(static_cast<double>(st.ReceiveRateMinute) + st.SendRateMinute);
  return d;
}

std::optional<std::string> ResolveListHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  // The address belongs to res, so it is turned into text before the list is freed.
  const bool ok = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(res);
  if (!ok) return std::nullopt;
  return std::string(text);
}

TWebPost::TWebPost() : Http(std::make_unique<THttpClient>()) {}

TWebPost::~TWebPost() {
  // Destroying a std::thread that is still joinable ends the process, so the join must happen here
  // at the latest.
  Terminate();
  WaitFor();
}

void TWebPost::Start() {
  // A second call does nothing until the thread has been joined. terminated_ is not reset, so a
  // thread started after Terminate leaves at its first wait.
  if (!thread_.joinable()) thread_ = std::thread(&TWebPost::Execute, this);
}

void TWebPost::Terminate() {
  {
    // Setting the flag under the mutex keeps it from falling between the waiter's test and its
    // sleep, where the notification would be lost and the wait would run its full length.
    TLockGuard<TMutex> l(waitMutex_);
    terminated_ = true;
  }
  waitCv_.notify_all();
  Http->Abort();
}

void TWebPost::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

bool TWebPost::WaitSeconds(int seconds) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed before the mutex is taken, so time spent getting the lock counts towards
  // the wait. A negative number of seconds counts as 0.
  const Clock::time_point end = Clock::now() + std::chrono::seconds(std::max(seconds, 0));
  TUniqueLock<TMutex> l(waitMutex_);
  // Terminate notifies under this mutex, so one wait to the end of the round
  // is enough: the thread sleeps through the minutes between rounds.
  const Clock::time_point now = Clock::now();
  if (now >= end) return !terminated_.load();
  // wait_for returns the predicate's value, true once terminated, hence the negation. The
  // predicate also keeps a spurious wake-up from starting a round early.
  return !waitCv_.wait_for(l, end - now, [&] { return terminated_.load(); });
}

void TWebPost::Execute() {
  SetThreadName("vx-weblist");
  Form.Clear();
  if (Trim(Settings.WebListHost.Get()).empty())
    Log(LMTWARNING, LMDINFO, "webpost",
        "no web list host configured: no web list announcements and no external address check");
  bool first = true;
  while (!Terminated()) {
    // The setting is read once per pass, so a change does not alter a wait already under way.
    const int wait = first ? Settings.WebListFirstRoundSeconds : Settings.WebListRoundSeconds;
    first = false;
    if (!WaitSeconds(wait)) break;
    // An exception that left the thread function would end the process; caught here, it costs the
    // rest of this round only.
    try {
      DoWebPost();
    } catch (const std::exception& e) {
      Log(LMTERROR, LMDALL, "webpost", "DoWebPost Exception: " + DescribeException(e));
    }
  }
  Form.Clear();
}

void TWebPost::DoWebPost() {
  if (!ServerList) return;
  // The host is resolved once per round, outside every lock, so a slow
  // resolver holds up nobody but this thread.
  listAddress_.clear();
  const std::string host = Trim(Settings.WebListHost.Get());
  // A failed look-up leaves the address empty, which turns SendAnnounce into a no-op for this
  // round while the posts still go out.
  if (!host.empty()) listAddress_ = ResolveListHost(host).value_or("");

  for (const auto& entry : ServerList->ListServers()) {
    if (Terminated()) break;
    const std::string& id = entry.first;
    try {
      // An exception from one server's datagram costs neither that server its posts nor the others
      // their turn.
      SendAnnounce(id);
    } catch (const std::exception&) {
    }
    if (!Settings.WebPostEnabled) continue;

    const std::string postURL = Trim(Settings.PostURL.Get());
    if (!postURL.empty()) {
      BuildPostForm(id);
      PostForm(postURL);
    }
    // The form is built again for this address: with PostURL blank, Form would still hold an
    // earlier server's fields.
    std::string ownURL;
    {
      TLockGuard<TRecursiveMutex> lock(ServerList->Lock());
      TServerObject* server = ServerList->FindServerByText(id);
      if (server && ServerReady(*server)) ownURL = Trim(server->WebPostURL.Get());
    }
    // A server stopped since the look-up leaves an empty form: its own
    // address then hears nothing.
    if (!ownURL.empty() && !BuildPostForm(id).Empty()) PostForm(ownURL);
  }
}

void TWebPost::SendAnnounce(const std::string& id) {
  if (listAddress_.empty() || !ServerList) return;
  // SnapshotServer requires this lock, and the send uses the server's own socket, so it is held
  // until the function returns.
  TLockGuard<TRecursiveMutex> lock(ServerList->Lock());
  TServerObject* server = ServerList->FindServerByText(id);
  if (!server || !ServerReady(*server)) return;
  const Bytes datagram = BuildWebListAnnounce(SnapshotServer(*server));
  try {
    server->UDPServer()->SendTo(listAddress_, kWebListAnnouncePort, datagram.data(), datagram.size());
  } catch (const std::exception&) {
    // No route, no socket: the list misses this server for one round.
  }
}

const TPostForm& TWebPost::BuildPostForm(const std::string& id) {
  Form.Clear();
  if (!ServerList) return Form;
  // Declared outside the locked block so that the country look-up and the form filling work on the
  // copy after the lock is released.
  TWebListServerData data;
  {
    TLockGuard<TRecursiveMutex> lock(ServerList->Lock());
    TServerObject* server = ServerList->FindServerByText(id);
    if (!server || !ServerReady(*server)) return Form;
    data = SnapshotServer(*server);
  }
  std::string country;
  try {
    // A number for which the look-up throws still yields a complete form, with "unknown" as the
    // country.
    country = CountryName(static_cast<uint32_t>(data.ISPCountryNumber));
  } catch (const std::exception&) {
    country = "unknown";
  }
  FillWebListForm(Form, data, country);
  return Form;
}

void TWebPost::PostForm(const std::string& url) {
  THttpRequest req;
  req.URL = url;
  req.Post = true;
  req.Body = EncodeForm(Form);
  req.ContentType = "application/x-www-form-urlencoded";
  req.UserAgent = kWebPostUserAgent;
  req.Http10 = true;
  req.FollowRedirects = true;
  req.FreshConnection = true;
  req.ReadTimeoutMs = kWebPostReadTimeoutMs;
  req.BindAddress = Settings.BoundIP;
  req.MaxBody = 0;  // the answer is read and discarded
  // The result is dropped, so an HTTP error or a time-out does not disturb the round.
  Http->Perform(req);
}

}  // namespace vx
