// Retrieval quality on the LoCoMo conversations (../shared/bench/locomo, README there): every
// dialogue turn captured through POST /memories (episodic, content "<speaker>: <text>") into a
// fresh vault per conversation, every question of categories 1 to 4 asked through
// POST /memories/search (mode fts5, limit 10), and recall@5 / recall@10 of the evidence turns.
// Handlers driven in-process. Usage: locomo_bench [data directory].
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "routes/memories.hpp"
#include "routes/search.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-format/qem.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovrel;
using Json = nlohmann::json;

// Runs one handler to completion on the calling thread: the coroutine is spawned on a private
// io_context, run() returns once it has no work left, and the future then hands over the response
// or rethrows what the handler threw.
http::Response post(const http::Handler& handler, const std::string& path, const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.target = request.path = path;
  request.headers.add("content-type", "application/json");
  request.body = body;
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, handler(request), asio::use_future);
  ioc.run();
  return done.get();
}

// Filled once per conversation and once for the whole run. The hit fields count a question once
// however much evidence was found, the ev fields count each evidence turn: a question with three
// evidence turns, two of them in the first five, adds 1 to hit5 and 2 to ev5.
struct Totals {
  std::size_t questions = 0, hit5 = 0, hit10 = 0;
  std::size_t evidence = 0, ev5 = 0, ev10 = 0;
  std::size_t turns = 0, stored = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path data = argc > 1 ? argv[1] : TOVREL_SOURCE_DIR "/../shared/bench/locomo";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(data))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  // Directory iteration has no specified order; sorting keeps the report lines in the same order
  // from run to run.
  std::sort(files.begin(), files.end());
  Totals total;
  for (const auto& file : files) {
    std::ifstream in(file);
    const Json conv = Json::parse(in);
    const auto dir = std::filesystem::temp_directory_path() / ("tovrel-locomo-" + new_uuid_v4_simple().substr(0, 12));
    std::filesystem::create_directories(dir);
    auto opened = open_with_passphrase(dir, std::nullopt);
    if (!opened) {
      std::fprintf(stderr, "vault open failed\n");
      return 1;
    }
    AppState state;
    // The state's members are set before the route lists are built from it. front() picks the
    // handler by position, so the first route of each list has to be the one posted to below.
    state.store = std::make_shared<SharedStore>(*opened);
    state.vault_dir = dir;
    state.qem = std::make_shared<QemFilter>();
    state.events = std::make_shared<EventChannel>(kEventChannelCapacity);
    const http::Handler capture = memory_routes(state).front().handler;
    const http::Handler search = search_routes(state).front().handler;

    std::map<std::string, std::string> dia_of;  // memory id -> dia_id
    Totals t;
    // Sessions are numbered from 1 and the loop ends at the first gap: with session_1, session_2
    // and session_4 only two are captured.
    for (int n = 1; conv.contains("session_" + std::to_string(n)); ++n) {
      const std::string date = conv.value("session_" + std::to_string(n) + "_date_time", "");
      for (const auto& turn : conv["session_" + std::to_string(n)]) {
        ++t.turns;
        const std::string dia = turn.value("dia_id", "");
        Json body = {{"content", turn.value("speaker", "") + ": " + turn.value("text", "")},
                     {"context", {{"conversation", file.stem().string()}, {"dia_id", dia}, {"session_date", date}}},
                     {"source", "chat"},
                     {"layer", "episodic"}};
        const http::Response r = post(capture, "/memories", body.dump());
        if (r.status != 200) continue;
        const Json view = Json::parse(r.body);
        // A reply without "skipped" counts as skipped. Such a turn stays in turns but not in
        // stored and gets no dia_of entry, so evidence naming it counts as a miss.
        if (view.value("skipped", true)) continue;
        ++t.stored;
        dia_of[view["id"].get<std::string>()] = dia;
      }
    }
    for (const auto& qa : conv["qa"]) {
      const int category = qa.value("category", 0);
      if (category < 1 || category > 4 || !qa.contains("evidence")) continue;
      std::set<std::string> evidence;
      // The set drops repeated ids, so an evidence turn listed twice weighs once.
      for (const auto& e : qa["evidence"]) evidence.insert(e.get<std::string>());
      const Json body = {{"query", qa.value("question", "")}, {"search_mode", "fts5"}, {"limit", 10}};
      const http::Response r = post(search, "/memories/search", body.dump());
      // A failed search leaves the question out of the denominators too.
      if (r.status != 200) continue;
      const Json reply = Json::parse(r.body);
      std::vector<std::string> found;
      // Keeps the order of the reply. An id that was not captured above maps to an empty string
      // and still takes up its rank.
      for (const auto& v : reply["results"]) found.push_back(dia_of[v["id"].get<std::string>()]);
      // The min keeps the range valid for short replies: with three results, the top five are
      // those three.
      std::set<std::string> in5(found.begin(), found.begin() + std::min<std::size_t>(5, found.size()));
      std::set<std::string> in10(found.begin(), found.end());
      ++t.questions;
      std::size_t e5 = 0, e10 = 0;
      for (const auto& e : evidence) {
        e5 += in5.count(e);
        e10 += in10.count(e);
      }
      t.evidence += evidence.size();
      t.ev5 += e5;
      t.ev10 += e10;
      t.hit5 += e5 > 0;
      t.hit10 += e10 > 0;
    }
    std::printf("%s: turns %zu stored %zu questions %zu recall@5 %.3f recall@10 %.3f\n", file.stem().c_str(), t.turns,
                t.stored, t.questions, t.questions ? double(t.hit5) / t.questions : 0.0,
                t.questions ? double(t.hit10) / t.questions : 0.0);
    // Counts are summed, not rates averaged, so a conversation weighs by its questions: 8 of 10
    // and 30 of 90 give 38 of 100, 0.380, not the mean 0.567.
    total.turns += t.turns;
    total.stored += t.stored;
    total.questions += t.questions;
    total.hit5 += t.hit5;
    total.hit10 += t.hit10;
    total.evidence += t.evidence;
    total.ev5 += t.ev5;
    total.ev10 += t.ev10;
    // Lets go of this state's store before its directory is deleted; with the error_code overload
    // a failed removal does not throw and the run goes on.
    state = AppState{};
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::printf("all: turns %zu stored %zu questions %zu\n", total.turns, total.stored, total.questions);
  std::printf("recall@5 (question) %.3f  recall@10 (question) %.3f\n", double(total.hit5) / total.questions,
              double(total.hit10) / total.questions);
  std::printf("evidence found within 5 %.3f  within 10 %.3f\n", double(total.ev5) / total.evidence,
              double(total.ev10) / total.evidence);
  return 0;
}
