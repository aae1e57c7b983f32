/*
 * Builds the temporary home in which the command-line tool runs, and the exact texts its output
 * and files are compared with. Settings flow one way: env() layers the variables, options() adds
 * arguments, input and working directory, and run() or start() launches the tool with the result.
 * The text helpers stand apart and use no state of the home.
 */
#include "support/setup_commands.hpp"

#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel::test {

namespace {
// The tool is expected beside the daemon's executable: /build/tovreld leads to /build/tovrel.
const std::string kTool = std::filesystem::path(TOVRELD_EXE).parent_path() / "tovrel";
}  // namespace

// The vault directory is not made here, so a test starts without one until existing_vault or a
// command creates it.
SetupHome::SetupHome() {
  for (const auto& dir : {home, bin, work}) std::filesystem::create_directories(dir);
}

// Later layers win: the isolated base, the values set here, fixture_env, then `extra`. HOSTNAME is
// unset by default, for instance, yet a run can give it a value through `extra`.
EnvChanges SetupHome::env(const EnvChanges& extra) const {
  EnvChanges changes = isolated_env(home);
  changes["PATH"] = bin.string();
  changes["TOVREL_MACHINE_FALLBACK_ID"] = "setup-test-machine";
  changes["TOVREL_SETUP_DEADLINE_SECS"] = std::nullopt;
  changes["HOSTNAME"] = std::nullopt;
  changes["COMPUTERNAME"] = std::nullopt;
  for (const auto& [name, value] : fixture_env) changes[name] = value;
  for (const auto& [name, value] : extra) changes[name] = value;
  return changes;
}

ProcessOptions SetupHome::options(std::vector<std::string> args, std::optional<std::string> stdin_text,
                                  const EnvChanges& extra) const {
  ProcessOptions o;
  o.args = std::move(args);
  o.env = env(extra);
  // Relative paths among the arguments resolve against this directory, not the test's own.
  o.cwd = work;
  o.stdin_text = std::move(stdin_text);
  return o;
}

RunResult SetupHome::run(std::vector<std::string> args, std::optional<std::string> stdin_text, const EnvChanges& extra,
                         std::chrono::milliseconds timeout) const {
  return run_program(kTool, options(std::move(args), std::move(stdin_text), extra), timeout);
}

// The caller owns the process, and destroying it kills a child that still runs.
std::unique_ptr<Process> SetupHome::start(std::vector<std::string> args, std::optional<std::string> stdin_text,
                                          const EnvChanges& extra) const {
  return std::make_unique<Process>(kTool, options(std::move(args), std::move(stdin_text), extra));
}

// A directory that cannot be made is recorded as a test failure without stopping the function, as
// ADD_FAILURE is not fatal.
void SetupHome::existing_vault(const std::filesystem::path& dir) const {
  // Private, as the commands make vault directories (and ~/.tovrel around the default one).
  if (auto made = tovrel::fs::create_private_directory(dir); !made) ADD_FAILURE() << made.error();
  tovrel::testing::write_text(dir / "tovrels.db", "");
}

std::string SetupHome::file(const std::filesystem::path& path) const { return tovrel::testing::read_text(path); }

// Only step 1 depends on `created_vault`; the leading blank line and the final newline belong to
// the text compared.
std::string sync_next_steps_text(bool created_vault) {
  std::string out = "\n  Next steps:\n";
  out += created_vault ? "    1. Start the daemon:\n"
                         "       tovrel daemon        # the passphrase auto-loads from ~/.tovrel/env\n"
                       : "    1. Restart the daemon so it picks up the sync preset\n"
                         "       (same passphrase setup as it already runs with).\n";
  out += "    2. The device appears in Account & Sync → Devices after its first sync.\n";
  return out;
}

// Compares the fixed start and end literally and leaves only the time and the id to patterns. The
// label passes through json::quote, so one holding quotes is expected in its escaped form.
bool is_new_device_file(const std::string& text, const std::string& label) {
  const std::string head = "{\n  \"created_at\": \"";
  const std::string tail = "\",\n  \"label\": " + json::quote(label) + "\n}";
  if (!text.starts_with(head) || !text.ends_with(tail)) return false;
  // The outer quotes belong to `head` and `tail`, so the inner text begins with the time and ends
  // with the id, both unquoted.
  static const std::regex middle("([^\"]+)\",\n  \"device_id\": \"([^\"]+)");
  const std::string inner = text.substr(head.size(), text.size() - head.size() - tail.size());
  std::smatch m;
  // regex_match must cover the whole string, so extra characters around the time or the id make
  // the check fail.
  return std::regex_match(inner, m, middle) && std::regex_match(m[1].str(), store_time_pattern()) &&
         std::regex_match(m[2].str(), uuid_v4_pattern());
}

}  // namespace tovrel::test
