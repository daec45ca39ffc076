// soak-driver: the daemon under a long run of faults. 2,000 devices behind 200
// simulated gateways (gateway-sim in its own process, faults through its
// control port), a 5 s period, a gateway fault injected every few seconds and
// cleared a few seconds later, connections dropped now and then, mosquitto
// restarted once. Every 10 s the daemon's RSS, open descriptors and threads
// are sampled; at the end the samples are judged for unbounded growth and the
// punctuality of the devices whose gateway was healthy at the time is shown.
//
//   soak-driver [--seconds N] [--out DIR] [--daemon PATH] [--gateway-sim PATH]
//
// Prints lines beginning with "SOAK" and ends with "SOAK RESULT PASS" or
// "SOAK RESULT FAIL"; the exit status is 0 or 1 accordingly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/faults_metrics.h"
#include "tests/support/faults_mosquitto.h"
#include "tests/support/faults_points.h"
#include "tests/support/faults_spawn.h"
#include "tests/support/process.h"
#include "tools/manager/manager.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::NowMs;

// 200 gateways times 10 units each gives the 2,000 devices; unit ids run from 1 to 10 on every
// gateway.
constexpr int kGateways = 200;
constexpr int kPerGateway = 10;
// Matches the table's "interval":5 (seconds) in Configuration; it is also the unit for the health
// margins and for the timeliness check.
constexpr int64_t kPeriodMs = 5000;
constexpr int kTimeout = 2;  // seconds: dial and exchange limit

// Flushing after each line keeps these lines in order with the printf sample rows when stdout is a
// pipe.
void Say(const std::string& line) {
  std::printf("SOAK %s\n", line.c_str());
  std::fflush(stdout);
}

// One line to gateway-sim's control port, one line back.
class Control {
 public:
  // The 5 s receive timeout bounds every reply read in Send. If the connect fails, fd_ becomes -1
  // and ok() returns false.
  explicit Control(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Control() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Reads the reply one byte at a time until a newline, EOF, an error or the 5 s timeout, and
  // drops the newline. On a short write it returns "error: write" instead. Callers in Run ignore
  // the reply.
  std::string Send(const std::string& line) {
    std::string out = line + "\n";
    if (write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "error: write";
    std::string reply;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }

 private:
  int fd_ = -1;
};

// One row of the resource table. polls is a single metric value, while published and failed are
// sums over every label set. faults is the number of open gateway fault spans when the row was
// taken.
struct Sample {
  int64_t atMs;
  double rssMb;
  int fds;
  int threads;
  double polls;
  double published;
  double failed;
  int faults;
};

// VmRSS (MB) and Threads from /proc/PID/status; the entries of /proc/PID/fd.
bool ReadProc(pid_t pid, double& rssMb, int& threads, int& fds) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rssMb = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  fds = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++fds;
  return true;
}

// For example g=3, u=7 gives "g3u7"; the point keys used later are "t1/g3u7".
std::string DeviceId(int g, int u) { return "g" + std::to_string(g) + "u" + std::to_string(u); }

// Builds one table "t1" with two tags. Each device overrides the table's port 1 with its gateway's
// port and its own unit. ports must hold kGateways entries, which Run checks before calling this.
std::string Configuration(const std::vector<uint16_t>& ports) {
  std::string devices;
  for (int g = 0; g < kGateways; ++g)
    for (int u = 1; u <= kPerGateway; ++u) {
      if (!devices.empty()) devices += ",";
      devices += R"({"id":")" + DeviceId(g, u) + R"(","device":{"settings":{"port":)" +
                 std::to_string(ports[static_cast<size_t>(g)]) + R"(,"unit":)" + std::to_string(u) + "}}}";
    }
  return R"({"id":"soak","tables":[{"id":"t1","device":{"tags":[
      {"id":"speed","offset":0,"area":3,"dataType":"Int16BE"},
      {"id":"flow","offset":2,"area":3,"dataType":"FloatBE","fixed":1}],
      "settings":{"ip":"127.0.0.1","port":1,"interval":5,"timeout":)" +
         std::to_string(kTimeout) + R"(,"unit":1}},"devices":[)" + devices + "]}]}";
}

// For example Fixed(12.345) gives "12.3", and Fixed(98.7, 2) gives "98.70".
std::string Fixed(double v, int decimals = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A span during which a gateway (or, with gateway -1, the broker) was not healthy.
struct Span {
  int gateway;
  // Milliseconds from NowMs. For gateway faults, to starts as the planned end and is overwritten
  // with the time the fault was actually cleared.
  int64_t from;
  int64_t to;
  std::string kind;
};

struct Args {
  int seconds = 1200;
  fs::path out;
  std::string daemon = MRT_SOAK_DAEMON;
  std::string gatewaySim = MRT_SOAK_GATEWAY_SIM;
};

// The order matters. The broker comes first because the subscriber and the daemon's config need
// its port. The gateways come next because the device configuration needs their ports. Then the
// manager, then the daemon, and only after every device is publishing do the faults start.
int Run(const Args& args) {
  fs::create_directories(args.out / "etc");
  Say("out " + args.out.string() + " seconds " + std::to_string(args.seconds));
  std::vector<std::string> problems;

  // The broker and an independent subscriber.
  testsupport::RestartableMosquitto broker(args.out);
  if (!broker.Start()) {
    Say("mosquitto did not start");
    return 1;
  }
  testsupport::PointLog points;
  auto subscriber = std::make_unique<testsupport::Subscriber>(
      testsupport::MqttSubscriberArgs(broker.port(), "e2e", "secret", "soak-sub-" + std::to_string(getpid())), '/',
      points, (args.out / "subscriber.err").string());
  // Without a confirmed subscription, points would miss early deliveries, and the lost count at
  // the end would be wrong.
  if (!subscriber->WaitSubscribed(1, 20s)) {
    Say("the subscriber did not subscribe");
    return 1;
  }

  // 200 gateways in their own process, every slave id answering.
  const uint16_t controlPort = testsupport::FreeLoopbackPort();
  // gateway-sim's stdout goes to a file so the listening ports and the control announcement can be
  // parsed from it.
  const int simOut = open((args.out / "gateway-sim.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  testsupport::CleanChild sim({args.gatewaySim, "--gateways", std::to_string(kGateways), "--any-slave", "--control",
                               std::to_string(controlPort)},
                              (args.out / "gateway-sim.err").string(), simOut);
  std::vector<uint16_t> ports;
  // The result is ignored. If "control " never appears, the port count or control.ok() check below
  // ends the run.
  testsupport::WaitFor(
      [&] { return testsupport::ReadAll(args.out / "gateway-sim.out").find("control ") != std::string::npos; }, 30s);
  {
    std::istringstream in(testsupport::ReadAll(args.out / "gateway-sim.out"));
    // Every word "listening" is followed by a port number. The order of these ports becomes the
    // gateway index g everywhere else.
    for (std::string word; in >> word;)
      if (word == "listening") {
        unsigned p = 0;
        in >> p;
        ports.push_back(static_cast<uint16_t>(p));
      }
  }
  Control control(controlPort);
  // Exactly kGateways ports are required, because ports[g] is indexed for every g.
  if (ports.size() != kGateways || !control.ok()) {
    Say("gateway-sim did not come up: " + testsupport::ReadAll(args.out / "gateway-sim.err"));
    return 1;
  }
  // Gives every gateway the same register contents; the replies are not checked.
  for (uint16_t p : ports) control.Send("set " + std::to_string(p) + " 0 holding 0 1500 0 16712 0");

  // The manager stand-in with the whole configuration, then the daemon.
  manager::Options mo;
  mo.startConfig = Configuration(ports);
  manager::Manager mgr(mo);
  auto managerPort = mgr.Start();
  if (!managerPort) {
    Say("the manager stand-in did not listen");
    return 1;
  }
  // Metrics are scraped from this port in takeSample and again when measuring delivery.
  const uint16_t pprof = testsupport::FreeLoopbackPort();
  // The file is written before the daemon is spawned, which reads it from the --config directory.
  std::ofstream(args.out / "etc" / "config.yaml")
      << "pprof:\n  enable: true\n  port: \"" << pprof
      << "\"\nserviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: modbus\ndriverGrpc:\n  host: 127.0.0.1\n  port: "
      << *managerPort
      << "\n  waitTime: 1s\nlog:\n  level: 4\n  format: json\n  output: file\n  outputFile: "
      << (args.out / "daemon.log").string() << "\n  rotationSize: 20\n  rotationCount: 3\n"
      << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << broker.port()
      << "\n    username: e2e\n    password: secret\n";
  // Standard output carries the gateway frame traces: far too many to keep.
  const int devNull = open("/dev/null", O_WRONLY);
  testsupport::CleanChild daemon({args.daemon, "--config", (args.out / "etc").string() + "/"},
                                 (args.out / "daemon.err").string(), devNull);
  if (!mgr.WaitOpen(7, 60s)) {
    Say("the daemon opened no seven streams: " + testsupport::ReadAll(args.out / "daemon.err"));
    return 1;
  }
  std::vector<std::string> keys;
  for (int g = 0; g < kGateways; ++g)
    for (int u = 1; u <= kPerGateway; ++u) keys.push_back("t1/" + DeviceId(g, u));
  // All 2,000 keys need at least one point before faults begin; otherwise a silent device could
  // not be told apart from a faulted one.
  const bool allUp = testsupport::WaitFor(
      [&] {
        for (const auto& k : keys)
          if (points.Points(k) == 0) return false;
        return true;
      },
      60s);
  if (!allUp) {
    Say("not every device published within a minute of the start");
    return 1;
  }
  Say("all " + std::to_string(keys.size()) + " devices publishing; faults begin");

  // The run: faults, samples, one broker restart.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"silent", "silent"},      {"slow", "delay=3000"},    {"wrong_crc", "badcrc"},
      {"wrong_slave", "wrongslave"}, {"exception", "exc=0,2"}, {"close", "close"},
      {"refuse", "refuse"},      {"reset", "reset"},        {"twice", "twice"}};
  // A fixed seed makes the gateway picks and durations come from the same sequence on every run,
  // though the times they land at still depend on timing.
  std::mt19937 rng(20260101);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<Span> spans;
  // A gateway has at most one open fault. Drop spans are never entered here, so they are never
  // cleared through control.
  std::map<int, size_t> active;  // gateway -> its open span
  std::vector<Sample> samples;
  size_t nextKind = 0;
  int injected = 0, drops = 0;
  const int64_t start = NowMs();
  // One row of the table: false when the daemon is gone.
  auto takeSample = [&](int faults, const char* note) {
    Sample s{NowMs(), 0, 0, 0, 0, 0, 0, faults};
    if (!ReadProc(daemon.pid(), s.rssMb, s.threads, s.fds)) return false;
    auto m = testsupport::ScrapeMetrics(pprof);
    s.polls = m.Value("modbus_rtutcp_polls_total");
    s.published = m.Sum("modbus_rtutcp_publishes_total");
    s.failed = m.Sum("modbus_rtutcp_publish_failures_total");
    samples.push_back(s);
    std::printf("SOAK sample %8lld %8s %6d %8d %10.0f %12.0f %10.0f %7d%s\n",
                static_cast<long long>((s.atMs - start) / 1000), Fixed(s.rssMb).c_str(), s.fds, s.threads, s.polls,
                s.published, s.failed, s.faults, note);
    std::fflush(stdout);
    return true;
  };
  const int64_t end = start + static_cast<int64_t>(args.seconds) * 1000;
  // The first fault comes 1 s in, the first sample right away and the first connection drop after
  // 30 s.
  int64_t nextFault = start + 1000, nextSample = start, nextDrop = start + 30000;
  // Half the run: seconds × 500 ms. For example 1200 s gives a stop at 600,000 ms.
  const int64_t brokerStop = start + static_cast<int64_t>(args.seconds) * 500;
  std::thread brokerThread;
  // gateway stays 0 until the restart thread sets it to -1. That value is what later marks that a
  // restart happened.
  Span brokerSpan{0, 0, 0, ""};
  std::string brokerProblem;
  std::printf("SOAK sample %8s %8s %6s %8s %10s %12s %10s %7s\n", "t_s", "rss_mb", "fds", "threads", "polls",
              "published", "failed", "faults");
  while (NowMs() < end) {
    const int64_t now = NowMs();
    // Clear what is due.
    for (auto it = active.begin(); it != active.end();) {
      if (spans[it->second].to <= now) {
        control.Send("faults " + std::to_string(ports[static_cast<size_t>(it->first)]));
        spans[it->second].to = NowMs();
        it = active.erase(it);
      } else {
        ++it;
      }
    }
    if (now >= nextFault) {
      // If the chosen gateway already has a fault, this round injects nothing, but the next fault
      // is still scheduled.
      int g = uniform(0, kGateways - 1);
      if (!active.count(g)) {
        const auto& [kind, words] = kinds[nextKind++ % kinds.size()];
        const std::string port = std::to_string(ports[static_cast<size_t>(g)]);
        control.Send("faults " + port + " " + words);
        if (kind == "refuse") control.Send("drop " + port);  // it still serves what it accepted
        // A fault lasts 3–8 s.
        spans.push_back({g, NowMs(), NowMs() + uniform(3000, 8000), kind});
        active[g] = spans.size() - 1;
        ++injected;
      }
      nextFault = now + uniform(2000, 4000);
    }
    if (now >= nextDrop) {
      int g = uniform(0, kGateways - 1);
      if (!active.count(g)) {
        control.Send("drop " + std::to_string(ports[static_cast<size_t>(g)]));
        // A drop is recorded as two periods (10 s) of unhealthiness, only so it is left out of the
        // timeliness count.
        spans.push_back({g, NowMs(), NowMs() + 2 * kPeriodMs, "drop"});
        ++drops;
      }
      nextDrop = now + uniform(20000, 40000);
    }
    // joinable() stays true until the join after the loop, so the restart happens only once.
    if (!brokerThread.joinable() && now >= brokerStop) {
      // On its own thread, so that faults come and go meanwhile.
      brokerThread = std::thread([&] {
        Say("mosquitto stops for 5 s");
        const int64_t from = NowMs();
        broker.Stop();
        std::this_thread::sleep_for(5s);
        if (!broker.Start()) brokerProblem = "mosquitto did not start again";
        // Until the client's reconnect back-off brings publishing back.
        const int64_t up = NowMs();
        testsupport::WaitFor([&] { return points.FirstArrivalAfter(keys, up).has_value(); }, 120s);
        auto arrived = points.FirstArrivalAfter(keys, up);
        // The outage counts from 1 s before the stop until two periods after the first point that
        // arrives after the restart. If no point arrives, it ends two periods after now.
        brokerSpan = {-1, from - 1000, (arrived ? *arrived : NowMs()) + 2 * kPeriodMs, "broker"};
        Say("mosquitto back; publishing again after " + (arrived ? std::to_string(*arrived - up) + " ms" : "never"));
      });
    }
    // Adding 10 s to nextSample, rather than to now, keeps samples on a 10 s grid from start. A
    // late loop catches up with samples on the following ticks.
    if (now >= nextSample) {
      if (!takeSample(static_cast<int>(active.size()), "")) {
        problems.push_back("the daemon is gone at " + std::to_string((now - start) / 1000) + " s");
        break;
      }
      nextSample += 10000;
    }
    // The 100 ms tick is how precise every schedule in the loop can be.
    std::this_thread::sleep_for(100ms);
  }
  // The join comes before brokerSpan is read. It may wait for the thread's 120 s wait to finish.
  if (brokerThread.joinable()) brokerThread.join();
  if (!brokerProblem.empty()) problems.push_back(brokerProblem);
  if (brokerSpan.gateway == -1) spans.push_back(brokerSpan);
  // Every fault cleared; every device must publish again.
  for (auto& [g, i] : active) {
    control.Send("faults " + std::to_string(ports[static_cast<size_t>(g)]));
    spans[i].to = NowMs();
  }
  active.clear();
  const int64_t cleared = NowMs();
  std::vector<std::string> missing;
  // missing is rebuilt on every poll, so after a timeout it lists only the devices still silent.
  testsupport::WaitFor(
      [&] {
        missing.clear();
        for (const auto& k : keys)
          if (!points.FirstAfter(k, cleared)) missing.push_back(k);
        return missing.empty();
      },
      60s);
  if (!missing.empty())
    problems.push_back(std::to_string(missing.size()) +
                       " devices never published after the last fault was cleared, e.g. " + missing[0]);
  // Settled after the faults: the closing sample.
  std::this_thread::sleep_for(10s);
  {
    // Taken 10 s after the faults were cleared, with faults 0. The growth checks use this row as
    // the settled state.
    if (!takeSample(0, "  (settled)")) problems.push_back("the daemon is gone after the run");
  }

  // Punctuality of the healthy: each device's spans away from its gateway's
  // faults (a period before a fault until three periods after its clearing)
  // and from the broker's outage.
  testsupport::TimelinessCounter healthy;
  // For each gateway, every span of its own and the broker span become bad intervals, widened by
  // one period before and three after. For example a fault from 100,000 to 106,000 becomes
  // 95,000–121,000. The good intervals are the gaps between bad ones, from start + 10,000 up to
  // end.
  for (int g = 0; g < kGateways; ++g) {
    std::vector<std::pair<int64_t, int64_t>> bad;
    for (const auto& s : spans)
      if (s.gateway == g || s.gateway == -1) bad.push_back({s.from - kPeriodMs, s.to + 3 * kPeriodMs});
    std::sort(bad.begin(), bad.end());
    std::vector<std::pair<int64_t, int64_t>> good;
    int64_t cursor = start + 2 * kPeriodMs;
    for (const auto& [f, t] : bad) {
      if (f > cursor) good.push_back({cursor, f});
      // Taking the max lets overlapping bad intervals merge. A bad interval of 20–50 s followed by
      // one of 30–40 s leaves the cursor at 50 s.
      cursor = std::max(cursor, t);
    }
    if (cursor < end) good.push_back({cursor, end});
    for (int u = 1; u <= kPerGateway; ++u) {
      std::vector<int64_t> times = points.Times("t1/" + DeviceId(g, u));
      std::sort(times.begin(), times.end());
      // Every device of the gateway is judged on the same good intervals.
      for (const auto& [f, t] : good) healthy.Add(times, kPeriodMs, f, t);
    }
  }
  const testsupport::Timeliness t = healthy.Result();

  // Delivery: stop polling, let publishing settle, compare with the subscriber.
  auto noDevices = mgr.Send(manager::StreamKind::Start, {"", "", {}, "", R"({"id":"soak","tables":[]})", "", ""});
  if (noDevices) mgr.WaitAnswer(*noDevices, 30s);
  double published = -1, last = -2;
  // Reads the counter once a second until two reads in a row match, for at most 30 reads. The
  // starting values -1 and -2 differ, so the loop always runs at least once.
  for (int i = 0; i < 30 && published != last; ++i) {
    last = published;
    std::this_thread::sleep_for(1s);
    published = testsupport::ScrapeMetrics(pprof).Sum("modbus_rtutcp_publishes_total");
  }
  testsupport::WaitFor([&] { return static_cast<double>(points.Total()) >= published; }, 20s);
  // Negative when the subscriber counted more points than the metric reports.
  const double lost = published - static_cast<double>(points.Total());

  // The daemon ends cleanly.
  const auto termAt = std::chrono::steady_clock::now();
  kill(daemon.pid(), SIGTERM);
  const bool ended = daemon.Wait(30s);
  const auto termMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - termAt).count();
  if (!ended) problems.push_back("the daemon did not end within 30 s of SIGTERM");
  else if (!WIFEXITED(daemon.status()) || WEXITSTATUS(daemon.status()) != 0)
    problems.push_back("the daemon ended with wait status " + std::to_string(daemon.status()));

  // Growth: the last third of the run against the first, leaving out the
  // first minute (buffers and pools fill while every device starts polling);
  // descriptors and threads back to their level once the faults are gone.
  std::vector<Sample> run;
  // Leaves out the first minute and the final settled sample.
  for (size_t i = 0; i + 1 < samples.size(); ++i)
    if (samples[i].atMs - start >= 60000) run.push_back(samples[i]);
  // With fewer than 6 rows left, every sample except the settled one is used.
  if (run.size() < 6) run.assign(samples.begin(), samples.end() - (samples.empty() ? 0 : 1));
  if (run.size() < 3 || samples.size() < 2) {
    problems.push_back("too few samples");
  } else {
    // For a 1200 s run the loop takes samples at about 0–1190 s. About 114 of them are at or after
    // 60 s, which gives thirds of about 38.
    const size_t third = run.size() / 3;
    auto mean = [&](size_t from, size_t to) {
      double sum = 0;
      for (size_t i = from; i < to; ++i) sum += run[i].rssMb;
      return sum / static_cast<double>(to - from);
    };
    const double firstRss = mean(0, third), lastRss = mean(run.size() - third, run.size());
    int firstFds = 0, firstThreads = 0;
    for (size_t i = 0; i < third; ++i) {
      firstFds = std::max(firstFds, run[i].fds);
      firstThreads = std::max(firstThreads, run[i].threads);
    }
    const Sample& settled = samples.back();
    // The margin is 15% of the first-third mean or 8 MB, whichever is larger. 40 MB gives 8 MB;
    // 100 MB gives 15 MB.
    const double rssMargin = std::max(firstRss * 0.15, 8.0);
    Say("rss first_third_mean=" + Fixed(firstRss) + "MB last_third_mean=" + Fixed(lastRss) + "MB margin=" +
        Fixed(rssMargin) + "MB " + (lastRss <= firstRss + rssMargin ? "ok" : "GROWS"));
    // The settled sample may have at most 5 more descriptors and 2 more threads than the highest
    // count in the first third.
    Say("fds first_third_max=" + std::to_string(firstFds) + " settled=" + std::to_string(settled.fds) +
        (settled.fds <= firstFds + 5 ? " ok" : " GROWS"));
    Say("threads first_third_max=" + std::to_string(firstThreads) + " settled=" + std::to_string(settled.threads) +
        (settled.threads <= firstThreads + 2 ? " ok" : " GROWS"));
    if (lastRss > firstRss + rssMargin) problems.push_back("RSS grows");
    if (settled.fds > firstFds + 5) problems.push_back("descriptors grow");
    if (settled.threads > firstThreads + 2) problems.push_back("threads grow");
    auto show = [&](const char* what, const Sample& s) {
      Say(std::string(what) + " t=" + std::to_string((s.atMs - start) / 1000) + "s rss=" + Fixed(s.rssMb) +
          "MB fds=" + std::to_string(s.fds) + " threads=" + std::to_string(s.threads));
    };
    show("first", samples.front());
    show("last", samples.back());
    // Only rssMb, fds and threads are maxed; the other fields are those of the first sample.
    Sample mx = samples.front();
    for (const auto& s : samples) {
      mx.rssMb = std::max(mx.rssMb, s.rssMb);
      mx.fds = std::max(mx.fds, s.fds);
      mx.threads = std::max(mx.threads, s.threads);
    }
    Say("max rss=" + Fixed(mx.rssMb) + "MB fds=" + std::to_string(mx.fds) + " threads=" + std::to_string(mx.threads));
  }
  Say("healthy_on_time=" + Fixed(t.Share() * 100, 2) + "% polls=" + std::to_string(t.polls) + " on_time=" +
      std::to_string(t.onTime) + " p99_late_ms=" + std::to_string(t.p99LateMs) + " max_late_ms=" +
      std::to_string(t.maxLateMs));
  Say("faults_injected=" + std::to_string(injected) + " drops=" + std::to_string(drops) +
      " mosquitto_restarts=" + std::to_string(brokerSpan.gateway == -1 ? 1 : 0) + " published=" + Fixed(published, 0) +
      " received=" + std::to_string(points.Total()) + " lost=" + Fixed(lost, 0) +
      " shutdown_ms=" + std::to_string(termMs));
  // Below 90% on time for healthy devices, the run fails even when every other check passed.
  if (t.Share() < 0.9) problems.push_back("healthy devices on time below 90%");
  for (const auto& p : problems) Say("problem: " + p);
  Say(std::string("RESULT ") + (problems.empty() ? "PASS" : "FAIL"));
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  // The default output directory is under the temporary directory and named by pid, so parallel
  // runs do not collide.
  args.out = fs::temp_directory_path() / ("soak-" + std::to_string(getpid()));
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument. A flag given as the last argument exits with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // atoi turns a value that is not a number into 0, which the minimum below raises to 60.
    if (a == "--seconds") args.seconds = std::atoi(next().c_str());
    else if (a == "--out") args.out = next();
    else if (a == "--daemon") args.daemon = next();
    else if (a == "--gateway-sim") args.gatewaySim = next();
    else {
      std::fprintf(stderr, "usage: soak-driver [--seconds N] [--out DIR] [--daemon PATH] [--gateway-sim PATH]\n");
      return 2;
    }
  }
  // Runs shorter than a minute are raised to 60 s, because the growth check leaves out the first
  // minute.
  if (args.seconds < 60) args.seconds = 60;
  // Writes to a closed socket then return an error instead of ending the driver.
  signal(SIGPIPE, SIG_IGN);
  return Run(args);
}
