// The realtime hub under a busy day: 10,000 clients in 100 rooms and
// 2,000 changes a second for 10 simulated seconds (a manual clock, so the
// coalescing windows run as they would), against a plain std::map + mutex
// fan-out that serialises the same change message for every recipient of
// every change. Both drain the clients' queues every simulated 10 ms, as
// socket writers would. Prints CPU per change and the ratio (goal: at most
// 1.5x the reference), then the heap allocations of a change that no one
// hears (goal: none).
//
// bench-deps: tavmo_realtime

#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/realtime/hub.h"
#include "alloc_count.h"

namespace {

constexpr int kClients = 10'000;
constexpr int kRooms = 100;
constexpr int kPerSecond = 2'000;
constexpr int kSeconds = 10;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string folderOf(int room) { return "team" + std::to_string(room); }

// The reference: every change serialised for, and offered to, every member
// of its folder.
struct PlainFanout {
  std::mutex mu;
  std::map<std::string, std::vector<tavmo::realtime::Client*>> rooms;
  void emit(const std::string& folder, const tavmo::realtime::ChangeEvent& ev) {
    std::lock_guard lk(mu);
    auto it = rooms.find(folder);
    if (it == rooms.end()) return;
    for (auto* c : it->second) {
      nlohmann::ordered_json j;
      j["type"] = "change";
      j["path"] = "Docs://" + folder;
      j["action"] = ev.Action;
      j["name"] = ev.Name;
      c->Send.TryPush(j.dump());
    }
  }
};

template <typename Emit, typename Tick>
double run(std::vector<std::unique_ptr<tavmo::realtime::Client>>& clients, Emit emit, Tick tick) {
  const int total = kPerSecond * kSeconds;
  const auto step = std::chrono::microseconds(1'000'000 / kPerSecond);
  double start = cpuSeconds();
  for (int i = 0; i < total; i++) {
    emit(folderOf(i % kRooms), tavmo::realtime::ChangeEvent{"upload", "f" + std::to_string(i), "", false});
    tick(step);
    if (i % (kPerSecond / 100) == 0)
      for (auto& c : clients) c->Send.Drain();
  }
  return (cpuSeconds() - start) / total;
}

}  // namespace

int main() {
  using namespace tavmo::realtime;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; i++) {
    auto c = std::make_unique<Client>();
    c->ID = i + 1;
    c->UserID = i + 1;
    c->Name = "user" + std::to_string(i);
    clients.push_back(std::move(c));
  }

  auto clock = std::make_shared<ManualClock>();
  auto sched = std::make_shared<Scheduler>(clock);
  // No one connected: a change costs no allocation.
  {
    Hub quiet(sched);
    const std::string folder = "team1";
    const ChangeEvent ev{"upload", "a", "", false};
    size_t before = tavmo::bench::Allocations();
    for (int i = 0; i < 1000; i++) quiet.EmitChange(3, folder, ev);
    std::printf("allocations per change with no client: %.2f (goal 0)\n",
                static_cast<double>(tavmo::bench::Allocations() - before) / 1000);
  }

  Hub hub(sched);
  for (int i = 0; i < kClients; i++) {
    hub.Connect(*clients[i]);
    hub.Subscribe(*clients[i], 3, folderOf(i % kRooms), "Docs://" + folderOf(i % kRooms));
  }
  for (auto& c : clients) c->Send.Drain();
  double ours = run(
      clients, [&](const std::string& f, const ChangeEvent& ev) { hub.EmitChange(3, f, ev); },
      [&](std::chrono::nanoseconds d) { sched->Advance(d); });

  PlainFanout ref;
  for (int i = 0; i < kClients; i++) ref.rooms[folderOf(i % kRooms)].push_back(clients[i].get());
  double plain = run(
      clients, [&](const std::string& f, const ChangeEvent& ev) { ref.emit(f, ev); },
      [](std::chrono::nanoseconds) {});

  std::printf("hub:       %8.2f us CPU per change\n", ours * 1e6);
  std::printf("reference: %8.2f us CPU per change\n", plain * 1e6);
  std::printf("ratio:     %8.3f (goal <= 1.5)\n", ours / plain);
  for (auto& c : clients) hub.Unsubscribe(*c);
  return 0;
}
