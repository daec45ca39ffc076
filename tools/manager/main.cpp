// manager: a local stand-in for the platform's driver manager.
//
//   manager [--listen HOST] [--port N] [--config FILE] [--limit MiB] ['COMMAND' ...]
//   manager status [HOST:]PORT    the daemon's gateways and devices, from its diagnostics endpoint
//
// Serves the driver manager's gRPC protocol, sends FILE on every start stream
// the daemon opens, runs each COMMAND once its stream is open, then reads more
// commands from standard input ("help" lists them) and prints every answer.
// Ends on "quit", SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/manager/manager.h"

namespace {

std::mutex g_out;

void print(const std::string& s) {
  std::scoped_lock l(g_out);
  std::cout << s << std::endl;
}

int usage(const char* prog) {
  std::cerr << "usage: " << prog << " [--listen HOST] [--port N] [--config FILE] [--limit MiB] ['COMMAND' ...]\n";
  return 2;
}

// The stream a command line needs open before it can be sent.
std::optional<manager::StreamKind> streamOf(const std::string& line) {
  auto words = manager::SplitWords(line);
  if (!words || words->empty()) return std::nullopt;
  const std::string& c = (*words)[0];
  if (c == "start" || c == "startjson") return manager::StreamKind::Start;
  if (c == "write") return manager::StreamKind::WriteTag;
  if (c == "proxy") return manager::StreamKind::HttpProxy;
  return manager::KindFromName(c);
}

}  // namespace

int main(int argc, char** argv) {
  // `manager status [HOST:]PORT`: print the daemon's tables and leave.
  if (argc == 3 && std::string(argv[1]) == "status") {
    auto table = manager::FetchStatus(argv[2]);
    if (!table) {
      std::cerr << table.error().Text() << "\n";
      return 1;
    }
    std::cout << *table;
    return 0;
  }
  manager::Options opt;
  opt.port = 9224;
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (a == "--" + name && i + 1 < argc) return std::string(argv[++i]);
      if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
      return std::nullopt;
    };
    try {
      if (auto v = value("listen")) {
        opt.host = *v;
      } else if (auto v = value("port")) {
        opt.port = static_cast<uint16_t>(std::stoul(*v));
      } else if (auto v = value("limit")) {
        opt.limitMiB = std::stoi(*v);
      } else if (auto v = value("config")) {
        std::ifstream in(*v, std::ios::binary);
        if (!in) {
          std::cerr << "cannot read " << *v << "\n";
          return 2;
        }
        std::ostringstream s;
        s << in.rdbuf();
        opt.startConfig = s.str();
      } else if (a.rfind("--", 0) == 0) {
        return usage(argv[0]);
      } else {
        commands.push_back(a);
      }
    } catch (const std::exception&) {
      return usage(argv[0]);
    }
  }

  // Signals are taken by sigwait below, in no other thread.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  manager::Manager m(opt);
  m.OnAnswer([](const manager::Answer& a) {
    print(std::string("answer ") + manager::Name(a.kind) + " " + a.request + ": " + a.message);
  });
  m.OnStreamEvent([](manager::StreamKind k, bool opened, const std::map<std::string, std::string>& md) {
    std::string s = std::string("stream ") + manager::Name(k) + (opened ? " opened" : " ended");
    if (opened) {
      for (const char* key : {"serviceid", "projectid", "driverid", "drivername"}) {
        auto it = md.find(key);
        std::string v = it == md.end() ? "" : it->second;
        auto text = manager::FromHex(v);
        s += std::string(" ") + key + "=" + (text ? *text : "(not hex: " + v + ")");
      }
    }
    print(s);
  });
  auto port = m.Start();
  if (!port) {
    std::cerr << port.error().Text() << "\n";
    return 1;
  }
  print("manager listening on " + opt.host + ":" + std::to_string(*port));

  // Command-line commands wait for their stream, in order, then the prompt takes over.
  std::thread input([&m, commands] {
    for (const auto& c : commands) {
      if (auto k = streamOf(c); k && !m.WaitStream(*k, std::chrono::seconds(60))) {
        print(std::string("no ") + manager::Name(*k) + " stream within 60s: " + c);
        continue;
      }
      print(m.Command(c));
    }
    bool tty = isatty(STDIN_FILENO) != 0;
    for (std::string line;;) {
      if (tty) {
        std::scoped_lock l(g_out);
        std::cout << "> " << std::flush;
      }
      if (!std::getline(std::cin, line)) break;
      if (line == "quit" || line == "exit") {
        kill(getpid(), SIGTERM);
        break;
      }
      if (auto out = m.Command(line); !out.empty()) print(out);
    }
  });
  input.detach();  // may sit in a read of standard input until the process ends

  int sig = 0;
  sigwait(&sigs, &sig);
  m.Stop();
  print("manager stopped");
  return 0;
}
