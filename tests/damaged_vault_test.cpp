// A vault file with one damaged page, served by the daemon: the reads that meet the page fail
// with an error that says the file is damaged (and an ERROR line that says what to do), every
// other memory is still served, the daemon keeps answering, and nothing writes over the page.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"

namespace {

using nlohmann::json;
using tovrel::test::HttpClient;
using tovrel::test::TestDaemon;

constexpr std::size_t kPageSize = 4096;  // the vault's page size
constexpr int kMemories = 240;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each memory has a word of its own (found by search) and enough text to fill most of a page.
std::string marker(int i) { return "marker" + std::to_string(1000 + i); }
std::string content_of(int i) {
  std::string text = "Note " + marker(i) + " about the garden.";
  for (int k = 0; k < 60; ++k) text += " The tomatoes need water and the roses need pruning " + std::to_string(k);
  return text;
}

struct ReadOutcome {
  int served = 0;
  std::vector<json> damaged;  // the error bodies of reads that met the damaged page
  std::vector<std::string> other_failures;
};

// Reads every memory by id and finds it by its own word.
ReadOutcome read_everything(HttpClient& client, const std::vector<std::string>& ids) {
  ReadOutcome outcome;
  auto judge = [&](const tovrel::test::HttpReply& reply, bool found) {
    if (reply.status == 200 && found) {
      ++outcome.served;
      return;
    }
    const json body = reply.json();
    if (reply.status == 500 && body.contains("error")) {
      outcome.damaged.push_back(body);
    } else {
      outcome.other_failures.push_back(std::to_string(reply.status) + " " + reply.body);
    }
  };
  for (int i = 0; i < static_cast<int>(ids.size()); ++i) {
    judge(client.get("/memories/" + ids[i]), true);
    const auto found = client.post("/memories/search", {{"query", marker(i)}, {"search_mode", "fts5"}});
    const json body = found.json();
    bool hit = false;
    if (found.status == 200 && body.contains("results")) {
      for (const json& r : body["results"]) hit = hit || r.value("id", "") == ids[i];
    }
    judge(found, hit);
  }
  return outcome;
}

TEST(DamagedVaultFile, TheDamagedRowsSaySoAndEverythingElseIsStillServed) {
  TestDaemon daemon;
  std::vector<std::string> ids;
  {
    auto client = daemon.client();
    for (int i = 0; i < kMemories; ++i) {
      const auto reply = client->post("/memories", {{"content", content_of(i)}});
      ASSERT_EQ(reply.status, 200) << reply.body;
      ids.push_back(reply.json()["id"].get<std::string>());
    }
  }
  ASSERT_EQ(daemon.stop(), 0);
  const auto db = daemon.vault() / "tovrels.db";
  const auto wal = daemon.vault() / "tovrels.db-wal";
  ASSERT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0) << "the stop left a WAL";
  const std::string intact = read_file(db);
  const std::size_t pages = intact.size() / kPageSize;
  ASSERT_GT(pages, 100u);

  // The middle of the file holds memory rows, their full-text copies or their index; which one a
  // page holds is not known from outside the encryption, so the next page is tried when a
  // damaged page met no read.
  for (std::size_t page = pages / 2; page < pages / 2 + 6; ++page) {
    std::string damaged = intact;
    const std::size_t at = page * kPageSize + 1500;
    for (std::size_t k = 0; k < 48; ++k) damaged[at + k] = static_cast<char>(damaged[at + k] ^ 0x5a);
    write_file(db, damaged);

    ASSERT_TRUE(daemon.start()) << daemon.process().out() << daemon.process().err();
    auto client = daemon.client();
    const auto health = client->get("/health");
    ASSERT_EQ(health.status, 200) << health.body;

    const ReadOutcome outcome = read_everything(*client, ids);
    EXPECT_TRUE(outcome.other_failures.empty()) << outcome.other_failures.front();
    if (outcome.damaged.empty()) {
      ASSERT_EQ(daemon.stop(), 0);
      write_file(db, intact);
      continue;
    }

    for (const json& body : outcome.damaged) {
      EXPECT_EQ(body["error"]["code"], "database_error") << body.dump();
      const std::string message = body["error"]["message"];
      EXPECT_NE(message.find("corrupt"), std::string::npos) << message;
      EXPECT_EQ(message.find("intact"), std::string::npos) << message;
      EXPECT_NE(body.dump().find("malformed"), std::string::npos) << body.dump();
    }
    // A damaged page spoils what is on it, not the vault: reads after a failed one are served
    // (the daemon does not stay broken). A page holds one memory's row, or a part of the search
    // index that all the words share at most: at least every read of the other kind succeeds.
    EXPECT_GE(outcome.served, kMemories) << outcome.damaged.size() << " reads failed, the first with "
                                                  << outcome.damaged.front().dump();
    EXPECT_EQ(client->get("/health").status, 200);

    const std::string log = daemon.process().out() + daemon.process().err();
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find("vault file is damaged"), std::string::npos) << log;
    EXPECT_NE(log.find("copy the vault"), std::string::npos) << log;

    // The reads wrote nothing over the damaged file, and neither did the stop.
    EXPECT_EQ(read_file(db).substr(page * kPageSize, kPageSize), damaged.substr(page * kPageSize, kPageSize));
    ASSERT_EQ(daemon.stop(), 0);
    EXPECT_EQ(read_file(db).substr(page * kPageSize, kPageSize), damaged.substr(page * kPageSize, kPageSize));
    return;
  }
  FAIL() << "no read met a damaged page in the middle of the vault file";
}

}  // namespace
