// The commands that attach a machine to the relay against a relay that tries to steer them: one
// that sends its reply a byte a second cannot keep a command past its deadline, and one that
// redirects elsewhere gets nothing sent there.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/setup_commands.hpp"
#include "support/stand_in_relay.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::RelayFault;
using tovrel::test::RunResult;
using tovrel::test::StandInRelay;
using tovrel::testing::write_text;

class SetupAgainstAHostileRelay : public tovrel::test::RelaySetupTest {
 protected:
  SetupAgainstAHostileRelay() { setup.add_team("team 7", "team-key"); }
};

TEST_F(SetupAgainstAHostileRelay, ATrickleEndsAtTheDeadlineAndARedirectElsewhereIsRefused) {
  StandInRelay elsewhere;
  existing_vault(vault);
  const std::string before = R"({"sync": {"vault_id": "v"}})";
  struct Command {
    std::string route;  // the command's first request
    std::vector<std::string> args;
  };
  const Command commands[] = {
      {"pair", {"pair", "TVL-AB12-CD34-EF56", "--server-url", relay.url(), "--site", tovrel::test::kStandInSite}},
      {"link_intent", {"link", "--server-url", relay.url(), "--site", tovrel::test::kStandInSite}},
      {"handoff_create",
       {"team-handoff", "--team-id", "team 7", "--vault-id", "shared-vault", "--api-key", "team-key", "--server",
        relay.url()}},
  };
  struct Fault {
    std::string name;
    RelayFault fault;
    std::string reason;  // inside "cannot reach <relay> (...)"
  };
  const Fault faults[] = {
      // The reply would take minutes at this pace; the deadline is set to 2 s.
      {"one byte a second", RelayFault::trickled(1s), "Operation timed out after "},
      {"redirect to another port", RelayFault::redirect(307, elsewhere.url() + "/devices/pair"),
       "refused a redirect to another origin (http://127.0.0.1:" + std::to_string(elsewhere.port()) + ")"},
  };
  for (const Fault& f : faults) {
    for (const Command& c : commands) {
      SCOPED_TRACE(f.name + ", " + c.args[0]);
      write_text(vault / "config.json", before);
      relay.clear_faults();
      relay.set_fault(c.route, f.fault);
      const auto start = std::chrono::steady_clock::now();
      const RunResult r = run(c.args, std::nullopt, {{"TOVREL_SETUP_DEADLINE_SECS", "2"}}, 60s);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(r.err.starts_with("Error: cannot reach " + relay.url() + " (" + f.reason)) << r.err;
      EXPECT_EQ(config(), before);
      EXPECT_EQ(relay.requests_to(c.route).size(), 1u);
    }
    relay.clear_requests();
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
