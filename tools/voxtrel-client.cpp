// voxtrel-client: a command-line voice-protocol client for trying a server
// by hand.  It logs in, prints the login reply with the channel and player
// lists, then prints every command the server sends and reads commands from
// stdin:
//
//   /text <message>   text to the own channel
//   /all <message>    text to everybody
//   /voice <n>        n voice packets to the own channel
//   /ping             a ping, the pong is printed
//   /mkchannel <name> an unregistered top-level channel of that name (the
//                     server moves us into it; it goes when we leave it)
//   /quit             leave the server (end of input does the same)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/byte_io.h"
#include "client/voice_client.h"

using namespace vx;
using namespace vx::client;

namespace {

// Turns the command line into connection and login settings, logs in once, and then works on two
// threads. The main thread turns stdin lines into commands, while a follower thread empties the
// client's inbox and prints what it finds. They share the client, an atomic channel number that
// the follower updates and /text reads, and an atomic stop flag. This mutex keeps their output
// lines whole. At the end the quit is sent and acknowledged or timed out before the follower is
// stopped and joined.
std::mutex outMutex;

// Both threads print through here once the follower runs. std::endl flushes each line, so output
// shows at once even through a pipe.
void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(outMutex);
  std::cout << line << std::endl;
}

void Usage() {
  std::cout << "usage: voxtrel-client [--host 127.0.0.1] [--port 8767] [--nick N]\n"
               "                      [--login NAME --password PW] [--server-password PW]\n"
               "                      [--channel NAME] [--subchannel NAME] [--channel-password PW]\n"
               "then type /text <message>, /all <message>, /voice <n>, /ping,\n"
               "/mkchannel <name> or /quit\n";
}

std::string Version(const std::array<uint16_t, 4>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

}  // namespace

int main(int argc, char** argv) {
  ClientOptions options;
  LoginOptions login;
  login.request.nickname = "voxtrel-client";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--host") {
      options.host = value();
    } else if (arg == "--port") {
      options.port = uint16_t(std::atoi(value().c_str()));
    } else if (arg == "--nick") {
      login.request.nickname = value();
    } else if (arg == "--login") {
      login.request.loginKind = 2;
      login.request.loginName = value();
    } else if (arg == "--password") {
      login.request.password = value();
    } else if (arg == "--server-password") {
      // Anonymous logins carry the server password in the password field.
      login.request.password = value();
    } else if (arg == "--channel") {
      login.step3.channel = value();
    } else if (arg == "--subchannel") {
      login.step3.subchannel = value();
    } else if (arg == "--channel-password") {
      login.step3.channelPassword = value();
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      std::cerr << "unknown option " << arg << "\n";
      Usage();
      return 2;
    }
  }

  try {
    VoiceClient client(options);
    LoginResult r = client.Login(login);
    if (!r.replied) {
      Say("no login reply from " + options.host + ":" + std::to_string(options.port));
      return 1;
    }
    const LoginReply& rep = r.reply;
    Say("login reply: result " + std::to_string(rep.result) + ", server \"" + rep.serverName + "\" (" +
        rep.platformTag + " " + Version(rep.serverVersion) + "), codecs 0x" +
        [&] {
          char b[16];
          std::snprintf(b, sizeof b, "%x", rep.codecMask);
          return std::string(b);
        }() +
        ", flags " + std::to_string(rep.serverFlags) + ", max users " + std::to_string(rep.maxUsers) + ", player #" +
        std::to_string(rep.playerID));
    if (!rep.text.empty()) Say((rep.result == 1 ? "welcome: " : "reason: ") + rep.text);
    if (!r.Accepted()) return 1;
    if (!r.complete) {
      Say("the login did not complete");
      return 1;
    }
    for (const auto& c : r.channels)
      Say("channel " + std::to_string(c.id) + " \"" + c.name + "\" parent " + std::to_string(c.parentID) + " flags " +
          std::to_string(c.flags) + " codec " + std::to_string(c.codec) + " players max " + std::to_string(c.maxUsers));
    std::atomic<uint32_t> myChannel{0};
    uint16_t myCodec = 0;
    for (const auto& p : r.players) {
      Say("player #" + std::to_string(p.playerID) + " \"" + p.nickname + "\" in channel " +
          std::to_string(p.channelID));
      if (p.playerID == rep.playerID) myChannel = p.channelID;
    }
    for (const auto& c : r.channels)
      if (c.id == myChannel) myCodec = c.codec;

    std::atomic<bool> done{false};
    std::thread follower([&] {
      while (!done) {
        if (auto c = client.WaitFor([](const ReceivedCommand&) { return true; }, Millis(100))) {
          Say("<< " + DescribeCommand(c->data));
          // Follow our own moves so /text goes to the channel we are in.
          if (c->type == kCmdPlayerSwitchedChannel || c->type == kCmdPlayerMovedToChannel)
            if (auto m = ParsePlayerChannelChange(c->data); m && m->playerID == rep.playerID)
              myChannel = m->newChannelID;
          if (c->type == kCmdPlayerLeftScope)
            if (auto l = ParsePlayerLeftScope(c->data); l && l->playerID == rep.playerID) Say("we were removed");
        }
        for (auto& v : client.TakeVoice())
          Say("<< voice from #" + std::to_string(v.speakerID) + " kind " + std::to_string(v.kind) + ", " +
              std::to_string(v.payload.size()) + " bytes");
      }
    });

    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("/text ", 0) == 0) {
        client.SendText(kTextToChannel, myChannel, line.substr(6));
      } else if (line.rfind("/all ", 0) == 0) {
        client.SendText(kTextToAll, 0, line.substr(5));
      } else if (line.rfind("/voice", 0) == 0) {
        int n = line.size() > 7 ? std::atoi(line.c_str() + 7) : 1;
        for (int i = 0; i < n && i < 100000; ++i)
          client.SendVoice(kVoiceChannel, uint8_t(myCodec), Bytes(40, uint8_t(i)));
        Say("sent " + std::to_string(n) + " voice packets");
      } else if (line == "/ping") {
        uint32_t seq = client.Ping();
        auto pong = client.WaitPong(Millis(2000));
        Say(pong ? "pong for ping " + std::to_string(*pong) : "no pong for ping " + std::to_string(seq));
      } else if (line.rfind("/mkchannel ", 0) == 0) {
        // Unregistered, top level, the codec of our own channel; the
        // server answers with "channel created" to everybody.
        ByteWriter w;
        w.U32(0);
        w.U16(1);  // unregistered: lives only while the process runs
        w.U16(myCodec);
        w.I32(-1);
        w.U16(0);
        w.U16(20);
        w.ZString(line.substr(11));
        w.ZString("");
        w.ZString("");
        w.ZString("");
        client.SendCommand(kCmdChannelCreate, w.Take());
      } else if (line == "/quit") {
        break;
      } else if (!line.empty()) {
        Say("commands: /text <message>, /all <message>, /voice <n>, /ping, /mkchannel <name>, /quit");
      }
    }
    client.Quit();
    client.WaitAllAcknowledged(Millis(3000));
    done = true;
    follower.join();
    Say("bye");
  } catch (const std::exception& e) {
    std::cerr << "voxtrel-client: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
