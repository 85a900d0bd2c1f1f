// TWebPost: the thread that tells the public web list about the running
// virtual servers.
//
// Every round (the first FirstRoundSeconds after the start, then every
// RoundSeconds; 150 and 300 by default) it sends, for each running server,
// the WebListAnnounce datagram from that server's own UDP socket to the web
// list host, and, when posting is enabled, posts the server's form to PostURL
// and to the server's own WebPostURL. Nothing the far side answers is used;
// every failed send or post is ignored and the round goes on.
//
// A server is reached only through ServerList: its data is copied out, and
// its datagram sent, while the list's lock keeps it from being stopped and
// destroyed; the posts run on the copy after the lock is released, so a slow
// list host never holds up the list. The settings are read afresh each round.
//
// Created and started at start-up, terminated and joined at shut-down:
// Terminate ends the wait between rounds at once and aborts a post in
// flight, so WaitFor returns promptly whatever the list host does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/thread_annotations.h"
#include "weblist/http_client.h"
#include "weblist/web_list_data.h"

namespace vx {

class TServerObject;

// "User-Agent" of every post.
inline constexpr const char* kWebPostUserAgent = "WebPost_UserAgent";
constexpr int kWebPostReadTimeoutMs = 2000;

class TWebPost {
 public:
  TWebPost();
  // Terminates and joins the thread when that has not happened.
  ~TWebPost();
  TWebPost(const TWebPost&) = delete;
  TWebPost& operator=(const TWebPost&) = delete;

  void Start();
  // Requests the end of the thread; any thread.
  void Terminate();
  void WaitFor();
  bool Terminated() const { return terminated_.load(); }

  // One round over the running servers.
  void DoWebPost();
  // Builds and sends one WebListAnnounce for server `id` (decimal text, as
  // the server list gives it) to the web list host as this round resolved
  // it; nothing when the host is blank or did not resolve.
  void SendAnnounce(const std::string& id);
  // Fills Form for server `id`; leaves it empty when the server is no
  // longer running.
  const TPostForm& BuildPostForm(const std::string& id);
  // Waits `seconds` or until Terminate; false once termination is
  // requested.
  bool WaitSeconds(int seconds) EXCLUDES(waitMutex_);

 private:
  void Execute();
  // Posts Form to `url`; errors are ignored.
  void PostForm(const std::string& url);

  std::unique_ptr<THttpClient> Http;  // one client for the thread's life
  TPostForm Form;                     // the form being posted
  std::string listAddress_;           // this round's web list host address; empty: none

  std::thread thread_;
  std::atomic<bool> terminated_{false};
  TMutex waitMutex_;  // only for waitCv_: terminated_ is an atomic
  TConditionVariable waitCv_;
};

// Copies what the web list needs of a running server together with the
// process settings. REQUIRES: the caller keeps `server` alive (holds the
// server list's lock) and the server is Running.
TWebListServerData SnapshotServer(TServerObject& server);

// The first IPv4 address of `host` in dotted form; none when it does not
// resolve.
std::optional<std::string> ResolveListHost(const std::string& host);

// The process's web list thread; null before the start-up creates it and
// after the shut-down destroys it.
extern std::unique_ptr<TWebPost> WebPost;

}  // namespace vx
