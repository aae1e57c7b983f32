// The vault-direct subcommands through the built tool: capture, search, today, eco, demo and
// backfill-links on prepared vaults, their errors and exit statuses, the vault resolution and
// open, and running beside a daemon that serves the same vault.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/embed_test_support.hpp"
#include "support/daemon.hpp"
#include "support/temp_env.hpp"
#include "support/tool_test_support.hpp"
#include "support/vault_test_support.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store_search.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::Tovrel;
using tovrel::TovrelStore;
using tovrel::test::Process;
using tovrel::test::query_rows;
using tovrel::test::RunResult;

// The vault as the test process sees it: the same machine key as the tool's.
TovrelStore open_vault(const std::filesystem::path& dir, std::optional<std::string> passphrase = std::nullopt) {
  // The directory is made first because some tests open a vault here before the tool has ever run;
  // the call must also accept one that already exists.
  if (auto made = tovrel::fs::create_private_directory(dir); !made) ADD_FAILURE() << made.error();
  // Without a passphrase the machine key is used, and both processes derive the same one, so the
  // test can read what the tool wrote and the other way round.
  auto store = tovrel::open_with_passphrase(dir, passphrase);
  if (!store) ADD_FAILURE() << store.error().to_string();
  return std::move(*store);
}

// Reads one memory for the checks. If it cannot be read, the failure is recorded and an empty
// memory returned, so the caller's comparisons fail one by one instead of ending the program.
Tovrel peek(const TovrelStore& store, const std::string& id) {
  auto m = store.with_connection([&](tovrel::sql::Connection& c) { return tovrel::peek_tovrel(c, id); });
  if (!m) ADD_FAILURE() << m.error().to_string();
  return m.value_or(Tovrel{});
}

// The id in "✅ Memory captured: <id>\n", or "" when the line is not there.
std::string captured_id(const std::string& out) {
  // A search and not a full match, because a warning from the log can stand in the same output
  // before this line.
  std::smatch m;
  static const std::regex line("\u2705 Memory captured: (tvl_[0-9a-f-]{16})\n");
  return std::regex_search(out, m, line) ? m[1].str() : std::string();
}

// Turns a time into the UTC clock text that today prints. The part since midnight is cut to whole
// minutes, and the remainder by 60 leaves those of the hour: 13:47:05 gives 13 hours and 827
// minutes, and 827 % 60 is 47. Seconds are dropped, not rounded.
std::string hh_mm(tovrel::UtcTime t) {
  const auto since_midnight = t - std::chrono::floor<std::chrono::days>(t);
  return fmt::format("{:02}:{:02}", std::chrono::duration_cast<std::chrono::hours>(since_midnight).count(),
                     std::chrono::duration_cast<std::chrono::minutes>(since_midnight).count() % 60);
}

// Runs the vault-direct subcommands on a vault of its own. Tests look at the result from two
// sides: the tool's output through in_vault(), and the stored rows through open_vault(), peek()
// and query_rows().
class CliVault : public tovrel::test::ToolTest {
 protected:
  // Outside the temporary home, so the tool finds it through --vault alone and not as the per-user
  // default.
  std::filesystem::path vault = root / "vault";

  // Adds --vault at the end, after the subcommand and its words. Tests of the vault resolution and
  // of options before the subcommand call tool() directly instead.
  RunResult in_vault(std::vector<std::string> args, const tovrel::test::EnvChanges& extra = {}) const {
    args.push_back("--vault");
    args.push_back(vault.string());
    return tool(std::move(args), extra);
  }
};

// Builds up one vault step by step, and the later listings depend on it: five captures leave three
// memories, because one is a duplicate and one is skipped as noise.
TEST_F(CliVault, CaptureSearchAndTodayOnOneVault) {
  // The values lie outside what is stored: the tag list has an empty entry and a trailing space,
  // and the valence 5 is cut to 1.0, as the stored row shows below.
  const RunResult first = in_vault({"capture", "We decided to freeze the API for the beta", "-t", "api, ,beta ",
                                    "--valence", "5", "-p", "apollo"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string id = captured_id(first.out);
  ASSERT_FALSE(id.empty()) << first.out;
  EXPECT_EQ(first.out, "\u2705 Memory captured: " + id + "\n   We decided to freeze the API for the beta\n");
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(std::filesystem::exists(vault / "tovrels.db"));

  // The same text again strengthens the first one.
  const RunResult again = in_vault({"capture", "We", "decided", "to", "freeze", "the", "API", "for", "the", "beta"});
  // The words came as separate arguments and were joined by single spaces, which gives the text of
  // the first capture again. A duplicate is no error.
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "\u267b Duplicate of " + id + " \u2014 strengthened instead\n");

  const std::string long_text(200, 'q');
  // Valence -2 is cut to -1.0. The text is 209 bytes, long enough for an embedding to be tried in
  // the semantic layer.
  const RunResult semantic = in_vault({"capture", "Semantic " + long_text, "-l", "semantic", "-s", "research",
                                       "--valence=-2", "-t", "roadmap"});
  EXPECT_EQ(semantic.status, 0) << semantic.err;
  const std::string semantic_id = captured_id(semantic.out);
  // No model files and no reachable hub: stored without a vector, the failure logged.
  EXPECT_NE(semantic.out.find("WARN tovreld: Embedding generation failed for capture: "), std::string::npos)
      << semantic.out;
  // The confirmation shows the first 80 characters: "Semantic " takes 9 of them and leaves 71 for
  // the q's. The next check makes sure that a 72nd is not printed.
  EXPECT_NE(semantic.out.find("\n   Semantic " + long_text.substr(0, 71) + "\n"), std::string::npos)
      << semantic.out;
  EXPECT_EQ(semantic.out.find(long_text.substr(0, 72)), std::string::npos);

  const RunResult noise = in_vault({"capture", "ls"});
  // Skipping noise is a normal outcome with status 0; the reason in the brackets is left open by
  // the prefix match.
  EXPECT_EQ(noise.status, 0);
  EXPECT_TRUE(noise.out.starts_with("\u23ed Skipped (noise: ")) << noise.out;

  // An unknown source is accepted and stored as an interaction, as checked below, whereas an
  // unknown layer is an error.
  const RunResult unknown_source = in_vault({"capture", "An imagined plan for the offsite", "-l", "imagined",
                                             "-s", "carrier-pigeon"});
  const std::string imagined_id = captured_id(unknown_source.out);
  ASSERT_FALSE(imagined_id.empty()) << unknown_source.out << unknown_source.err;

  {
    // The block closes this handle before the next commands run on the vault.
    TovrelStore store = open_vault(vault);
    const Tovrel m = peek(store, id);
    EXPECT_EQ(m.valence, 1.0);
    EXPECT_EQ(m.project, "apollo");
    EXPECT_EQ(m.layer, tovrel::Layer::Episodic);
    EXPECT_EQ(m.tags, (std::vector<std::string>{"api", "beta"}));  // the store drops the empty tag
    // The repeated capture raised the strength above 1.0; no second row was made for it.
    EXPECT_GT(m.strength, 1.0);
    const Tovrel s = peek(store, semantic_id);
    EXPECT_EQ(s.valence, -1.0);
    EXPECT_EQ(s.source, tovrel::SourceKind::Research);
    // The failed embedding must leave no row behind, not even an empty one.
    EXPECT_EQ(query_rows(store, "SELECT count(*) FROM tovrel_embeddings")[0][0], "0");
    EXPECT_EQ(peek(store, imagined_id).source, tovrel::SourceKind::Interaction);
  }

  const RunResult found = in_vault({"search", "freeze"});
  EXPECT_EQ(found.status, 0);
  // The words find the memory although it has no vector.
  EXPECT_EQ(found.out, "Found 1 memories:\n\n  1. [episodic] We decided to freeze the API for the beta (" + id +
                           ")\n     tags: api, beta\n\n");

  // A layer lists that layer and ignores the words; no words list the newest.
  const RunResult by_layer = in_vault({"search", "freeze", "--layer", "semantic"});
  // Search shows 100 characters of a memory, 9 for "Semantic " and 91 q's, with no sign that the
  // text was cut.
  EXPECT_EQ(by_layer.out, "Found 1 memories:\n\n  1. [semantic] Semantic " + long_text.substr(0, 91) + " (" +
                              semantic_id + ")\n     tags: roadmap\n\n");
  // In search -l is the limit, while in capture it is the layer. With a limit of 2 the oldest of
  // the three memories drops out, and the newest comes first.
  const RunResult newest = in_vault({"search", "-l", "2"});
  EXPECT_TRUE(newest.out.starts_with("Found 2 memories:\n\n  1. [imagined] An imagined plan for the offsite (" +
                                     imagined_id + ")\n"))
      << newest.out;
  EXPECT_EQ(in_vault({"search", "--limit", "0"}).out, "No memories found.\n");
  EXPECT_EQ(in_vault({"search", "nothing-like-this"}).out, "No memories found.\n");

  // Today, newest first, times in UTC.
  TovrelStore store = open_vault(vault);
  // The times are read from the store because they cannot be known in advance.
  const Tovrel a = peek(store, id);
  const Tovrel b = peek(store, semantic_id);
  const Tovrel c = peek(store, imagined_id);
  const RunResult today = in_vault({"today"});
  EXPECT_EQ(today.status, 0);
  // Today shows 90 characters, 9 and 81, and marks a cut text with an ellipsis. A text that fits
  // ends in a space, and a memory without tags gets no tags line.
  EXPECT_EQ(today.out, "Today's memories (3)\n\n  " + hh_mm(c.created_at) +
                           " [imagined] An imagined plan for the offsite \n  " +
                           hh_mm(b.created_at) + " [semantic] Semantic " + long_text.substr(0, 81) +
                           " \u2026\n         tags: roadmap\n  " + hh_mm(a.created_at) +
                           " [episodic] We decided to freeze the API for the beta \n         tags: api, beta\n")
      << "imagined tags: " << ::testing::PrintToString(c.tags);
}

// Saves the memory through the library, since the point is what the listing commands print for
// content that capture did not receive from the command line. Each listing must stay on its own
// lines with no control byte left in it.
TEST_F(CliVault, SearchAndTodayPrintAHostileMemoryEscaped) {
  // Stored as a pull stores what another device sealed: a window title, a clear screen, a
  // carriage return and backspace to overwrite the line, a NUL, a right-to-left override and a
  // line feed that would forge an entry of its own.
  using namespace std::string_literals;
  // The s suffix builds the string with its full length; from a plain literal the text would end
  // at the NUL. The space after \0 also keeps the escape from taking in further digits.
  const std::string content = "Notes\x1b]0;owned\x07\x1b[2J\rforged\b\0 \u202etxt.exe\n  2. [semantic] fake"s;
  std::string id;
  std::string time;
  {
    TovrelStore store = open_vault(vault);
    Tovrel m = Tovrel::make(content, tovrel::SourceKind::Interaction, nlohmann::json::object());
    // The second tag is split in two literals because a hex escape takes every hex digit that
    // follows, and the 2 would become part of it. C2 9B is the UTF-8 form of a single control
    // character that terminals may read like ESC followed by a bracket.
    m.tags = {"red\x1b[31m", "\xc2\x9b" "2j"};
    tovrel::SaveOptions o;
    // Without the capture checks the text goes in as it is.
    o.apply_capture_checks = false;
    ASSERT_TRUE(tovrel::save_tovrel(store, m, o).has_value());
    id = m.id;
    // The store must hold the raw bytes, so that the escapes seen below can only come from
    // printing.
    ASSERT_EQ(peek(store, id).content, content);
    time = hh_mm(peek(store, id).created_at);
  }
  // Carriage return and line feed get their short names, other control bytes the form \xNN. The
  // right-to-left override is escaped byte by byte as e2, 80 and ae. Printable characters such as
  // the brackets stay, so the text remains readable.
  const std::string escaped =
      "Notes\\x1b]0;owned\\x07\\x1b[2J\\rforged\\x08\\x00 \\xe2\\x80\\xaetxt.exe\\n  2. [semantic] fake";
  const std::string tags = "red\\x1b[31m, \\xc2\\x9b2j";

  const RunResult found = in_vault({"search"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out,
            "Found 1 memories:\n\n  1. [episodic] " + escaped + " (" + id + ")\n     tags: " + tags + "\n\n");

  const RunResult today = in_vault({"today"});
  EXPECT_EQ(today.status, 0) << today.err;
  EXPECT_EQ(today.out,
            "Today's memories (1)\n\n  " + time + " [episodic] " + escaped + " \n         tags: " + tags + "\n");
}

// Status 2 with "error:" comes from parsing the command line, status 1 with "Error:" from the
// tool's own checks. A NaN or an infinite valence parses as a number and so belongs to the second
// kind; "abc" belongs to the first.
TEST_F(CliVault, ErrorsAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, or a prefix when it ends in "*"
  };
  const std::string content_required =
      "Error: content is required (example: tovrel capture \"We decided to freeze the API for the beta\")\n";
  // Ten words of 100 000 bytes: 1 000 009 bytes once joined, more than any device takes.
  std::vector<std::string> oversized{"capture"};
  // Ten words and not one, because Linux limits a single argument to 128 KiB, and one longer than
  // that would keep the program from starting at all.
  oversized.insert(oversized.end(), 10, std::string(100'000, 'w'));
  // 1e999 is beyond the range of a double and becomes inf, which is why the message does not
  // repeat the text that was typed.
  const std::vector<Case> cases = {
      {{"capture"}, 1, content_required},
      {{"capture", ""}, 1, content_required},
      {{"capture", "hello there", "--valence", "NaN"}, 1, "Error: invalid valence: NaN (use -1.0 to 1.0)\n"},
      {{"capture", "hello there", "--valence", "inf"}, 1, "Error: invalid valence: inf (use -1.0 to 1.0)\n"},
      {{"capture", "hello there", "--valence=-Infinity"}, 1, "Error: invalid valence: -inf (use -1.0 to 1.0)\n"},
      {{"capture", "hello there", "--valence", "1e999"}, 1, "Error: invalid valence: inf (use -1.0 to 1.0)\n"},
      {{"capture", "hello there", "--valence", "abc"}, 2, "error: *"},
      {oversized, 1, "Error: content exceeds 1 MiB\n"},
      {{"capture", "hello there", "--project", std::string(513, 'p')}, 1, "Error: project exceeds 512 chars\n"},
      {{"capture", "hello there", "--frobnicate"}, 2, "error: *"},
      {{"search", "--limit", "-1"}, 2, "error: *"},
      {{"backfill-links", "--max-links", "many"}, 2, "error: *"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The vault is added after the case's own words, as in_vault() does, so each case names the
    // directory that must still be missing after the loop.
    args.insert(args.end(), {"--vault", vault.string()});
    const RunResult r = tool(args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    // The parser's messages are compared by their start alone, without the asterisk; the tool's
    // own are compared in full.
    if (c.err.ends_with("*")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 1))) << ::testing::PrintToString(c.args) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
  // None of them touched the vault directory.
  EXPECT_FALSE(std::filesystem::exists(vault));

  // Layer names are exact; capture checks after opening the vault, search names no choices.
  const RunResult capital = in_vault({"capture", "hello there", "--layer", "Semantic"});
  // The cases above failed before the vault was opened. This one fails afterwards, so the database
  // now exists.
  EXPECT_EQ(capital.status, 1);
  EXPECT_EQ(capital.err, "Error: invalid layer: Semantic (use episodic, semantic, or imagined)\n");
  EXPECT_TRUE(std::filesystem::exists(vault / "tovrels.db"));
  const RunResult search_layer = in_vault({"search", "--layer", "Semantic"});
  EXPECT_EQ(search_layer.status, 1);
  EXPECT_EQ(search_layer.err, "Error: invalid layer: Semantic\n");
  // The refused capture left the new vault empty.
  EXPECT_EQ(in_vault({"search"}).out, "No memories found.\n");
}

TEST_F(CliVault, PassphraseVaultsOpenWithTheEnvironmentOnly) {
  { open_vault(vault, "correct horse"); }
  // The machine key is tried first in each case, so its error is part of both messages below:
  // alone when no passphrase is set, and followed by the second error when the passphrase fails
  // too.
  const std::string machine_error =
      "Validation error: vault key mismatch: neither machine-id key nor legacy key can open this vault. If you used a "
      "passphrase, call open_with_passphrase().";
  // An empty variable gives the same text as an unset one.
  const std::string unset = "Error: cannot open vault " + vault.string() + ": " + machine_error +
                            ".\nIt may be passphrase-protected: set TOVREL_PASSPHRASE (e.g. via `--env-file FILE` "
                            "with TOVREL_PASSPHRASE=...) and retry.\n";
  // Both failed attempts are named, the machine key's and the passphrase's, so the user can tell a
  // wrong passphrase from a missing one.
  const std::string wrong = "Error: cannot open vault " + vault.string() + ": machine-key open failed (" +
                            machine_error +
                            ") and TOVREL_PASSPHRASE open failed (Validation error: vault key mismatch: wrong "
                            "passphrase or corrupt vault.).Check that TOVREL_PASSPHRASE is the passphrase this vault "
                            "was created with.\n";
  struct Case {
    std::optional<std::string> passphrase;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1, unset},
      {"", 1, unset},
      {"wrong horse", 1, wrong},
      {" correct horse", 1, wrong},  // used unchanged, not trimmed
      {"correct horse", 0, ""},
  };
  for (const Case& c : cases) {
    // Search serves as the probe because it has to open the vault but adds nothing to it, so the
    // cases do not affect each other.
    const RunResult r = in_vault({"search"}, {{"TOVREL_PASSPHRASE", c.passphrase}});
    EXPECT_EQ(r.status, c.status) << c.passphrase.value_or("<unset>");
    EXPECT_EQ(r.err, c.err) << c.passphrase.value_or("<unset>");
  }
  // The env file named on the command line supplies it too.
  tovrel::testing::write_text(root / "vault.env", "TOVREL_PASSPHRASE=correct horse\n");
  // --env-file stands before the subcommand, so the whole command line is written out here instead
  // of going through in_vault().
  const RunResult via_file = tool({"--env-file", (root / "vault.env").string(), "capture", "a note kept behind a "
                                   "passphrase", "--vault", vault.string()});
  EXPECT_EQ(via_file.status, 0) << via_file.err;

  // A machine-keyed vault never consults the variable; a new vault is machine-keyed.
  const auto other = root / "machine";
  // The variable does not turn a new vault into a passphrase vault: no salt file is made.
  const RunResult created = tool({"capture", "made without a passphrase", "--vault", other.string()},
                                 {{"TOVREL_PASSPHRASE", "ignored"}});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_FALSE(std::filesystem::exists(other / "salt"));
  // The machine key opens this vault at the first attempt, so the wrong passphrase is never tried
  // and causes no error.
  const RunResult reopened = tool({"search", "--vault", other.string()}, {{"TOVREL_PASSPHRASE", "wrong"}});
  EXPECT_EQ(reopened.status, 0) << reopened.err;
  EXPECT_TRUE(reopened.out.starts_with("Found 1 memories:")) << reopened.out;
}

// Without --vault the per-user vault is used if its directory exists, and otherwise ./tovrel-data.
// The steps are in this order because creating the per-user directory changes the answer for the
// later runs.
TEST_F(CliVault, WithoutAnyVaultTheCurrentDirectoryGetsOne) {
  const std::string notice =
      "no Tovrel vault found \u2014 creating a new one at ./tovrel-data (this directory). Run `tovrel onboarding` to "
      "create your permanent vault.\n";
  const RunResult first = tool({"today"});
  EXPECT_EQ(first.status, 0) << first.err;
  // The notice goes to stderr, so the command's own output on stdout stays usable by a script.
  EXPECT_EQ(first.err, notice);
  EXPECT_NE(first.out.find("No memories captured today.\nTry: tovrel capture \"something I learned today\"\n"),
            std::string::npos)
      << first.out;
  // The tool runs with root as its current directory, so the relative path in the notice ends up
  // here.
  EXPECT_TRUE(std::filesystem::exists(root / "tovrel-data" / "tovrels.db"));
  // The explicit default text behaves alike, and the second run prints no notice.
  const RunResult second = tool({"today", "--vault", "./tovrel-data"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");

  // The per-user default vault wins once it exists, without the notice.
  std::filesystem::create_directories(home / ".tovrel" / "vault");
  // An empty directory is enough to be chosen; the capture then creates the database in it. The
  // vault in ./tovrel-data still exists but is passed over.
  const RunResult user = tool({"capture", "kept in the per-user vault"});
  EXPECT_EQ(user.status, 0) << user.err;
  EXPECT_EQ(user.err, "");
  EXPECT_TRUE(std::filesystem::exists(home / ".tovrel" / "vault" / "tovrels.db"));
}

// Checks the report in three states: an empty vault, memories without counters, and counters set
// by hand to values whose sum is easy to follow.
TEST_F(CliVault, EcoReportsCountersAndEstimatesAMissingCaptureCounter) {
  // Builds the expected report. The total is the sum of the three counters, so a case gives the
  // parts and the weight as text; the weight is not calculated here, which keeps the tool's
  // formula from being tested against a copy of itself.
  const auto report = [](std::int64_t memories, std::int64_t capture, std::int64_t context, std::int64_t dedup,
                         const std::string& kg) {
    return fmt::format(
        "\n  \U0001F331 Tovrel by Brennhavik Systems \u2014 Environmental Impact\n  {}\n"
        "  Total memories:         {:>8}\n"
        "  Memory tokens counted:  {:>8} (captures {} \u00b7 context {} \u00b7 deduped {})\n"
        "  Est. CO\u2082e equivalent:   {:>8} kg\n\n"
        "  Estimates, not measurements: ~4 chars per token, counted as memories\n"
        "  are captured, context assembled, and duplicates rejected \u2014 0.4 g CO\u2082e\n"
        "  per 1K tokens (public estimate). These measure vault activity, not net\n"
        "  savings \u2014 retrieval itself costs tokens.\n\n",
        [] {
          std::string r;
          for (int i = 0; i < 55; ++i) r += "\u2550";
          return r;
        }(),
        memories, capture + context + dedup, capture, context, dedup, kg);
  };
  const RunResult empty = tool({"eco", "--vault", (root / "empty").string()});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, report(0, 0, 0, 0, "0.00"));

  // Three memories of 41 + 30 + 23 bytes and no counters: capture tokens estimated as 94 / 4,
  // and kept as the counter's starting value.
  for (const char* text : {"We decided to freeze the API for the beta", "Release notes go out on Friday",
                           "The build uses ccache 4"}) {
    ASSERT_EQ(in_vault({"capture", text}).status, 0);
  }
  // 94 / 4 is 23.5 and is rounded down to 23. At 0.4 g per 1000 tokens that is about 0.009 g,
  // which prints as 0.00 kg.
  const RunResult estimated = in_vault({"eco"});
  EXPECT_EQ(estimated.out, report(3, 23, 0, 0, "0.00"));
  {
    TovrelStore store = open_vault(vault);
    // Reading the report has written to the vault: the estimate is now a stored counter, and the
    // UPDATE below relies on that row.
    EXPECT_EQ(query_rows(store, "SELECT value FROM app_metrics WHERE key = 'capture_tokens'"),
              (std::vector<std::vector<std::string>>{{"23"}}));
    // Counters of two and a half million tokens in all.
    ASSERT_NO_FATAL_FAILURE(store.with_connection([](tovrel::sql::Connection& c) {
      // An ASSERT only leaves the lambda it stands in; the ASSERT_NO_FATAL_FAILURE around the call
      // passes the failure on to the test.
      ASSERT_TRUE(tovrel::test::exec_ok(c, "UPDATE app_metrics SET value = 2000000 WHERE key = 'capture_tokens'"));
      ASSERT_TRUE(tovrel::test::exec_ok(c,
                                        "INSERT INTO app_metrics (key, value) VALUES ('context_tokens', 400000), "
                                        "('dedup_tokens', 100000)"));
    }));
  }
  // 2 000 000 + 400 000 + 100 000 are 2.5 million tokens; 2500 times 0.4 g is 1000 g, hence 1.00
  // kg. The stored counter is used now and not the estimate from the text lengths.
  EXPECT_EQ(in_vault({"eco"}).out, report(3, 2000000, 400000, 100000, "1.00"));
}

// Seeds one vault twice and a second vault once. The first pair shows that samples are not added
// again, the second that they do not depend on the vault.
TEST_F(CliVault, DemoSeedsTheSamplesOnceWithFixedStrengths) {
  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "\u2550";
  const std::string banner =
      "\n  \U0001F9EC Tovrel by Brennhavik Systems Demo \u2014 The Memory Lifecycle\n  " + rule + "\n\n";
  const std::string open_ui = "    tovrel daemon\n    \u2192 http://localhost:8787\n\n";
  const RunResult seeded = in_vault({"demo"});
  EXPECT_EQ(seeded.status, 0) << seeded.err;
  // The two layers add up to 21 of the 25; the other four memories belong to neither of the lines
  // shown.
  EXPECT_EQ(seeded.out, banner +
                            "  Seeding 25 sample memories...\n  \u2705 Seeded 25 memories\n\n  Vault status:\n"
                            "    Total:     25\n    Episodic:  8\n    Semantic:  13\n\n"
                            "  Open the UI to see your memory graph:\n" +
                            open_ui);

  const RunResult again = in_vault({"demo"});
  EXPECT_EQ(again.status, 0);
  // The total stays at 25, and the status leaves out the layers this time.
  EXPECT_EQ(again.out, banner +
                           "  \u26a0\ufe0f  Demo data already exists. Skipping seed.\n\n  Vault status:\n"
                           "    Total:     25\n\n  To re-run the demo, use a fresh vault:\n"
                           "    tovrel demo --vault ./demo-vault\n\n  Open the UI:\n" +
                           open_ui);

  // A second vault gets the same strengths, each between 0.3 and 1.0, all different.
  const auto other = root / "other";
  ASSERT_EQ(tool({"demo", "--vault", other.string()}).status, 0);
  // Sorting by content puts the rows of both vaults in the same order. Ids and creation times are
  // not selected, so the comparison covers only what the samples fix.
  const char* by_content = "SELECT content, strength, layer, source, tags FROM tovrels ORDER BY content";
  const auto first_rows = query_rows(open_vault(vault), by_content);
  const auto second_rows = query_rows(open_vault(other), by_content);
  EXPECT_EQ(first_rows, second_rows);
  ASSERT_EQ(first_rows.size(), 25u);
  std::map<std::string, int> sources;
  std::set<std::string> strengths;
  for (const auto& row : first_rows) {
    const double strength = std::stod(row[1]);
    EXPECT_GE(strength, 0.3);
    EXPECT_LE(strength, 1.0);
    // The strengths are collected as text, so two equal values would make the set smaller than 25.
    strengths.insert(row[1]);
    ++sources[row[3]];
  }
  EXPECT_EQ(strengths.size(), 25u);
  // The counts add up to 25, so a sample with another source would show up here.
  EXPECT_EQ(sources, (std::map<std::string, int>{
                         {"interaction", 10}, {"chat", 2}, {"research", 4}, {"system", 6}, {"consolidation", 3}}));
}

// A vault whose memories carry chosen vectors and no associative links: three alike, one of
// another size, one orthogonal, one quarantined, and a temporal link between two of them.
class Backfill : public CliVault {
 protected:
  // Filled by SetUp. The tests speak of memories by these short names, and links() translates the
  // ids back.
  std::map<std::string, std::string> ids;  // name -> id

  void SetUp() override {
    CliVault::SetUp();
    // The handle lives until SetUp returns, so the vault is closed again before the tool opens it.
    TovrelStore store = open_vault(vault);
    // a, b and c have a cosine similarity of 1 with each other and of 0 with cross. short has two
    // dimensions, so it cannot be compared with the rest. hidden has the same vector as a, so only
    // its quarantine can keep it out of the links.
    const std::vector<std::tuple<std::string, std::vector<double>, bool>> fixture = {
        {"a", {1, 0, 0}, false}, {"b", {1, 0, 0}, false},  {"c", {1, 0, 0}, false},
        {"short", {1, 0}, false}, {"cross", {0, 1, 0}, false}, {"hidden", {1, 0, 0}, true},
    };
    for (const auto& [name, vector, quarantined] : fixture) {
      Tovrel m = Tovrel::make("memory " + name + " for the link backfill", tovrel::SourceKind::Interaction,
                              nlohmann::json::object());
      if (quarantined) m.imagined = true;
      tovrel::SaveOptions o;
      o.apply_capture_checks = false;
      // The vector is given directly, so no model is needed and the similarities are known
      // exactly.
      o.embedding = vector;
      ASSERT_TRUE(tovrel::save_tovrel(store, m, o).has_value());
      ids[name] = m.id;
    }
    store.with_connection([&](tovrel::sql::Connection& c) {
      // Saving may already have linked the memories. Clearing the table first makes the temporal
      // link the only row before the backfill.
      ASSERT_TRUE(tovrel::test::exec_ok(c, "DELETE FROM tovrel_links"));
      ASSERT_TRUE(
          tovrel::test::exec_ok(c, "INSERT INTO tovrel_links (source_id, target_id, weight, link_type) VALUES ('" +
                                       ids["a"] + "', '" + ids["b"] + "', 0.25, 'temporal')"));
    });
  }

  // "source target type" for every link, with names in place of ids, sorted; `weights` gets
  // each link's weight under the same text.
  std::vector<std::string> links(std::map<std::string, double>* weights = nullptr) {
    // The map is turned round, from id to name, so that the expected lists can be written without
    // the ids, which are made anew for each vault.
    std::map<std::string, std::string> names;
    for (const auto& [name, id] : ids) names[id] = name;
    std::vector<std::string> out;
    for (const auto& row : query_rows(open_vault(vault), "SELECT source_id, target_id, weight, link_type FROM tovrel_links")) {
      out.push_back(names[row[0]] + " " + names[row[1]] + " " + row[3]);
      // The key is the text just added, so the weights can be looked up by the same words as the
      // links.
      if (weights != nullptr) (*weights)[out.back()] = std::stod(row[2]);
    }
    // The query has no ORDER BY, so the rows are sorted here to be compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Three alike memories link to two others each, which makes 6 rows, one per direction. The
// temporal row from a to b is gone from the list: the associative link took its place.
TEST_F(Backfill, LinksAlikeMemoriesBothWaysAndReplacesOtherKinds) {
  const RunResult r = in_vault({"backfill-links"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\U0001F517 Backfilled 6 link rows (max 5/memory, min similarity 0.35)\n");
  std::map<std::string, double> weights;
  EXPECT_EQ(links(&weights), (std::vector<std::string>{"a b associative", "a c associative", "b a associative",
                                                       "b c associative", "c a associative", "c b associative"}));
  // The weight is the similarity. The link from a to b began at 0.25, so 1.0 shows that its weight
  // was replaced along with its kind.
  for (const auto& [link, weight] : weights) EXPECT_NEAR(weight, 1.0, 1e-12) << link;
  // Running it again writes the same rows again.
  EXPECT_EQ(in_vault({"backfill-links"}).out, r.out);
  // The count in the output tells how many rows were written, not how many are new; the table
  // still holds 6.
  EXPECT_EQ(links().size(), 6u);
}

TEST_F(Backfill, OptionsBoundTheLinks) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::size_t associative;
  };
  // With one link per memory a, b and c get one each, 3 in all. A minimum of 1.5 is above the
  // highest possible cosine of 1, so nothing qualifies and no error is raised.
  const std::vector<Case> cases = {
      {{"--max-links", "0"}, "\U0001F517 Backfilled 0 link rows (max 0/memory, min similarity 0.35)\n", 0},
      {{"--max-links", "1", "--min-similarity", "0.5"},
       "\U0001F517 Backfilled 3 link rows (max 1/memory, min similarity 0.5)\n", 3},
      {{"--min-similarity", "1.5"}, "\U0001F517 Backfilled 0 link rows (max 5/memory, min similarity 1.5)\n", 0},
      // At 0 every other vector qualifies, the one of another size and the orthogonal one
      // included (similarity 0): each of the five gets four.
      {{"--min-similarity", "0"}, "\U0001F517 Backfilled 20 link rows (max 5/memory, min similarity 0)\n", 20},
  };
  for (const Case& c : cases) {
    // Links from one case would remain for the next, so the vault is deleted and filled again. No
    // store may be open at this point; SetUp and links() close theirs on return.
    std::filesystem::remove_all(vault);
    SetUp();  // a fresh fixture
    std::vector<std::string> args = {"backfill-links"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = in_vault(args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args) << r.err;
    const auto got = links();
    // Only associative links are counted, because the temporal one stays when the backfill does
    // not write over it, as in the cases with 0 rows.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.ends_with("associative"); }),
              static_cast<std::ptrdiff_t>(c.associative))
        << ::testing::PrintToString(got);
    // The quarantined memory must be missing at both ends of a link, so the whole text is
    // searched.
    for (const auto& link : got) EXPECT_EQ(link.find("hidden"), std::string::npos) << link;
  }
}

// Puts a model into the vault so that embedding can succeed, and then tries the three sides of the
// rule: exactly 100 bytes, one more, and one more in another layer.
TEST_F(CliVault, SemanticCapturesLongerThanOneHundredBytesAreEmbedded) {
  const auto model_dir = vault / ".tovrel" / "models" / "sentence-transformers" / "all-MiniLM-L6-v2";
  ASSERT_TRUE(tovrel::fs::create_private_directory(vault).has_value());  // private, as the tool keeps it
  std::filesystem::create_directories(model_dir);
  ASSERT_NO_FATAL_FAILURE(tovrel::embed_test::make_model(model_dir));
  // 16 bytes of text and 84 x's give exactly 100. The ASSERT keeps a later change to the wording
  // from moving the limit unnoticed.
  const std::string hundred = "A semantic note " + std::string(84, 'x');
  ASSERT_EQ(hundred.size(), 100u);
  const RunResult exact = in_vault({"capture", hundred, "-l", "semantic"});
  // The letter in front makes 101 bytes and also a text of its own, so the capture is not taken
  // for a duplicate of the one before.
  const RunResult longer = in_vault({"capture", "B" + hundred, "-l", "semantic"});
  const RunResult episodic = in_vault({"capture", "C" + hundred});
  for (const RunResult* r : {&exact, &longer, &episodic}) {
    EXPECT_EQ(r->status, 0) << r->err;
    // A warning would mean that an embedding was tried and failed; a missing row below could then
    // come from that instead of the rule.
    EXPECT_EQ(r->out.find("WARN"), std::string::npos) << r->out;
  }
  TovrelStore store = open_vault(vault);
  // The whole table is compared, so the one row also shows that the other two captures got no
  // vector.
  EXPECT_EQ(query_rows(store, "SELECT tovrel_id, model FROM tovrel_embeddings"),
            (std::vector<std::vector<std::string>>{{captured_id(longer.out), "sentence-transformers/all-MiniLM-L6-v2"}}));
}

TEST_F(CliVault, RunsBesideADaemonServingTheSameVault) {
  tovrel::test::DaemonOptions o;
  o.vault = vault;
  tovrel::test::TestDaemon daemon(o);
  ASSERT_EQ(daemon.client()->get("/health").status, 200) << daemon.process().out();

  // The daemon captures over HTTP while the tool captures and reads the same vault.
  std::thread http_writer([&] {
    // The thread takes a client of its own from the daemon and does not share one with the test's
    // main thread.
    auto client = daemon.client();
    for (int i = 0; i < 20; ++i) {
      const auto r = client->post("/memories", {{"content", fmt::format("daemon capture number {} about the roadmap", i)}});
      EXPECT_EQ(r.status, 200) << r.body;
    }
  });
  // The ids are collected so that the daemon can be asked for exactly these memories at the end.
  std::vector<std::string> tool_ids;
  for (int i = 0; i < 5; ++i) {
    const RunResult r = in_vault({"capture", fmt::format("tool capture number {} about the release train", i)});
    EXPECT_EQ(r.status, 0) << r.err;
    tool_ids.push_back(captured_id(r.out));
    // Reading between the writes is part of the test: neither a capture nor a listing may fail
    // because the daemon is writing.
    EXPECT_EQ(in_vault({"today"}).status, 0);
  }
  // Joined before the count, so that the 20 HTTP captures are complete, and before the daemon is
  // stopped.
  http_writer.join();

  const RunResult listed = in_vault({"search", "--limit", "100"});
  // 20 captures by the daemon and 5 by the tool. The limit of 100 lies well above that, so the
  // number is not cut off.
  EXPECT_TRUE(listed.out.starts_with("Found 25 memories:")) << listed.out << listed.err;
  // The daemon reads what the tool wrote.
  const auto search = daemon.client()->post("/memories/search", {{"query", "release train"}, {"limit", 50}});
  ASSERT_EQ(search.status, 200) << search.body;
  std::set<std::string> found;
  // The reply is kept in a variable because the loop below holds a reference into it; one into a
  // temporary would dangle.
  const nlohmann::json reply = search.json();
  for (const auto& m : reply["results"]) found.insert(m["id"].get<std::string>());
  for (const auto& id : tool_ids) EXPECT_TRUE(found.contains(id)) << id;
  EXPECT_EQ(daemon.stop(), 0);
}

// Two processes write in turn, and the daemon must report the total of both and not just its own
// captures.
TEST_F(CliVault, TheDaemonsHealthCountsWhatTheToolWrote) {
  tovrel::test::DaemonOptions o;
  o.vault = vault;
  tovrel::test::TestDaemon daemon(o);
  auto client = daemon.client();
  // A reply without the field gives -1, which no step expects, so a missing count cannot pass for
  // 0.
  const auto total = [&] {
    const auto r = client->get("/health");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("memories_total", -1);
  };
  // A first reading before the steps, so the daemon has already counted an empty vault when the
  // tool writes to it from outside.
  ASSERT_EQ(total(), 0) << daemon.process().out();

  struct Step {
    const char* what;
    std::function<void()> write;
    int expected;
  };
  const auto tool_capture = [&](const std::string& text) { EXPECT_EQ(in_vault({"capture", text}).status, 0); };
  // The steps build on each other: the expected number is the total so far, not what the step
  // adds. The last one repeats the text of the first and therefore leaves it at 4.
  const std::vector<Step> steps = {
      {"the tool captures", [&] { tool_capture("the tool noted the staging outage"); }, 1},
      {"the daemon captures",
       [&] { EXPECT_EQ(client->post("/memories", {{"content", "the daemon noted the rollback"}}).status, 200); }, 2},
      {"the tool captures twice",
       [&] {
         tool_capture("the tool noted the new on-call rota");
         tool_capture("the tool noted the cost review");
       },
       4},
      {"the tool repeats a memory", [&] { tool_capture("the tool noted the staging outage"); }, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    EXPECT_EQ(total(), step.expected);
    // Asked again with no write in between, the daemon must give the same number, so a correct
    // answer cannot be a matter of a single request.
    EXPECT_EQ(total(), step.expected);
  }
  EXPECT_EQ(daemon.stop(), 0);
}

// The test process plays the other writer by holding SQLite's write lock, once for less than the
// tool's wait of five seconds and once for longer.
TEST_F(CliVault, AVaultLockedPastTheBusyWaitNamesTheDaemon) {
  // Creates the vault and its tables beforehand, so the later commands meet the lock when they
  // write and not a vault that is still empty.
  ASSERT_EQ(in_vault({"capture", "written before the lock"}).status, 0);
  TovrelStore holder = open_vault(vault);
  // The guard gives the test the store's own connection, and both transactions run on it. It is
  // kept until the end so that the lock can be taken twice.
  auto guard = holder.lock_blocking();
  const auto take_write_lock = [&] {
    // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait until the first
    // write. The DELETE that follows matches no row, so the transaction writes without changing
    // the counters.
    ASSERT_TRUE(tovrel::test::exec_ok(guard.connection(), "BEGIN IMMEDIATE"));
    ASSERT_TRUE(tovrel::test::exec_ok(guard.connection(), "DELETE FROM app_metrics WHERE key = 'nothing'"));
  };

  // A writer that lets go within the busy wait: the command waits for it and succeeds.
  ASSERT_NO_FATAL_FAILURE(take_write_lock());
  // Started in the background, because the test itself has to release the lock while the command
  // is waiting for it.
  Process waiting(TOVREL_EXE, options({"capture", "written once the lock was free", "--vault", vault.string()}));
  std::this_thread::sleep_for(1500ms);
  // After 1.5 of the 5 seconds the command must still be running: wait() with no time to spare
  // returns no status. An early exit here would mean that it did not wait.
  EXPECT_FALSE(waiting.wait(0ms).has_value());
  ASSERT_TRUE(tovrel::test::exec_ok(guard.connection(), "COMMIT"));
  EXPECT_EQ(waiting.wait(30s), 0) << waiting.err();
  EXPECT_FALSE(captured_id(waiting.out()).empty()) << waiting.out();

  // One that holds on past it: a clear error, nothing written.
  ASSERT_NO_FATAL_FAILURE(take_write_lock());
  const RunResult r = in_vault({"capture", "written while another process holds the lock"});
  // The lock is released before the checks, and the command has already ended by then, so it
  // cannot have written afterwards.
  ASSERT_TRUE(tovrel::test::exec_ok(guard.connection(), "ROLLBACK"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: the vault at " + vault.string() +
                       " stayed locked by another process for more than 5 seconds \u2014 most likely a running tovrel "
                       "daemon is writing to it. Try again in a moment, or stop the daemon (`tovrel daemon`) while "
                       "this command runs.\n\nCaused by:\n    Database error: database is locked\n");
  // Released first, since the query below goes through the same store and its connection.
  guard.unlock();
  // Two memories: the one before the lock and the one that waited. The third command gave up and
  // left nothing behind.
  EXPECT_EQ(query_rows(holder, "SELECT count(*) FROM tovrels"), (std::vector<std::vector<std::string>>{{"2"}}));
}

}  // namespace
