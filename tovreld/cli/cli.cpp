/*
 * Turns the process arguments into a Cli value, or into a ParseExit with the text and status to
 * end on. build_model declares the CLI11 options and subcommands, binds them to Slots and gives
 * every command but `help` an extractor that builds its cmd value. parse_cli_args runs check_words
 * for the rules CLI11 leaves open, lets CLI11 parse, places operands after "--" itself, then calls
 * the extractor of the parsed subcommand. That order is needed: slots hold their values only after
 * parsing, and extractors dereference numbers that the validators must already have accepted.
 */
#include "cli/cli.hpp"

#include <charconv>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "setup/relay_key.hpp"
#include "tovrel-core/endpoints.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/version.hpp"

namespace tovrel {

namespace {

using Path = std::filesystem::path;
namespace ip = boost::asio::ip;

constexpr const char* kAbout = "Tovrel by Brennhavik Systems \u2014 your AI deserves a memory.";
// Used as a C string, so the constant behind data() must have a null character right after its
// text. The same holds for kDefaultBind and kDefaultDaemonUrl where their data() is passed below.
constexpr const char* kVaultDefault = endpoints::kDefaultVaultOption.data();
constexpr const char* kPairCodeExample = "TVL-7K2M-9QXD-4HBR";
constexpr const char* kPassphraseWarning =
    " Note: a passphrase given on the command line is visible to other local users in the process list; "
    "TOVREL_PASSPHRASE or an env file is the safer way.";
constexpr const char* kRelayKeyNote =
    " Visible to other local users in the process list: TOVREL_SYNC_API_KEY is the safer way, and on a terminal "
    "the command asks for the key when neither is given.";

// ---- typed values ----------------------------------------------------------------------

// Decimal digits with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // from_chars does not accept a leading "+", so it is removed here. Only one is: "+5" gives 5,
  // but "++5" fails the digit test, as does "-0".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Two limits apply: from_chars reports a number beyond 64 bits, and `max` narrows the rest. With
  // UINT32_MAX, "4294967295" passes and "4294967296" does not.
  if (ec != std::errc() || ptr != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Decimal notation with an optional sign, fraction and exponent ("1", "-0.5", ".5", "1.",
// "2e-3"); no hexadecimal forms, no words such as "inf".
std::optional<double> parse_float(std::string_view text) {
  // The shape is checked by hand before from_chars sees the text, because from_chars would also
  // accept words such as "inf" and "nan".
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  // Digits before and after the point are counted together, so ".5" and "1." pass while "." and
  // "-" do not.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs digits of its own: "2e-3" passes, "2e" and "2e-" do not.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  std::string_view body = text;
  // Only the plus sign is dropped, since from_chars reads a minus but not a plus.
  if (body.starts_with('+')) body.remove_prefix(1);
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Out of range: from_chars reports it; the value is then infinite or zero like a strtod.
  if (ec == std::errc::result_out_of_range) {
    // "1e999" therefore passes as a number and becomes infinite. For the valence, run_capture's
    // finite check then refuses it.
    return std::strtod(std::string(body).c_str(), nullptr);
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return value;
}

// The float forms plus the words of the non-finite values ("NaN", "inf", "-infinity", any
// case): the valence takes them so that its command can refuse them with its own message.
std::optional<double> parse_float_or_non_finite(std::string_view text) {
  if (auto value = parse_float(text)) return value;
  std::string word;
  // Lower-cases ASCII letters by hand, which keeps the result independent of the locale.
  for (char c : text) word.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  const bool negative = word.starts_with('-');
  // Exactly one sign is removed: "-Infinity" becomes "infinity" with `negative` set, while "+-inf"
  // becomes "-inf" and matches nothing. The sign of a NaN is ignored.
  if (negative || word.starts_with('+')) word.erase(0, 1);
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// CLI11 reads an empty return string as acceptance and any other text as the error message. The
// validator only tests the text; the extractor parses it again, so both must use the same parser
// and the same maximum, or the extractor would dereference an empty optional.
CLI::Validator u64_value() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        if (parse_unsigned(v, UINT64_MAX)) return {};
        return "invalid value '" + v + "': not an unsigned 64-bit integer";
      },
      "", "UINT64");
}

CLI::Validator u32_value() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        if (parse_unsigned(v, UINT32_MAX)) return {};
        return "invalid value '" + v + "': not an unsigned 32-bit integer (0 to 4294967295)";
      },
      "", "UINT32");
}

// With non_finite_words set, the extractor has to read the value through parse_float_or_non_finite
// as well, since parse_float returns nothing for "nan".
CLI::Validator f64_value(bool non_finite_words = false) {
  return CLI::Validator(
      [non_finite_words](std::string& v) -> std::string {
        if (non_finite_words ? parse_float_or_non_finite(v) : parse_float(v)) return {};
        return "invalid value '" + v + "': not a number";
      },
      "", "FLOAT");
}

// Text values must be valid UTF-8; paths may be any name the file system accepts.
CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        if (json::is_valid_utf8(v)) return {};
        return "invalid UTF-8 was detected in the value";
      },
      "", "UTF8");
}

// Shares parse_socket_address with the code that later builds the endpoint, so a text accepted
// here also converts there.
CLI::Validator socket_address_value() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        if (parse_socket_address(v)) return {};
        return "invalid value '" + v + "': invalid socket address syntax (expected an IP address with a port)";
      },
      "", "SOCKET_ADDRESS");
}

// ---- the model -----------------------------------------------------------------------

struct Slot {
  // CLI11 keeps a reference to this string, or to the list for a repeated operand, and writes to
  // it during the parse. A Slot must therefore stay at one address for as long as the parser is in
  // use.
  std::string value;
  std::vector<std::string> list;
  CLI::Option* opt = nullptr;
  // A value taken from the environment counts as given too, because CLI11 records it as a result
  // of the option. A default shown in the help does not.
  bool given() const { return opt->count() > 0; }
};

struct Model;
using Extract = std::function<CliCommand()>;

// Pairs a subcommand with the function that reads its slots. The function may run only after a
// successful parse in which this subcommand was met.
struct Sub {
  CLI::App* app = nullptr;
  Extract extract;
};

// Owns the parser and everything the parser and extractors point into. It has to outlive both the
// parse and the extractor calls, which parse_cli_args ensures by holding it until it returns.
struct Model {
  std::unique_ptr<CLI::App> app;
  // A deque, because adding at its end leaves references to earlier elements valid. In a vector,
  // growth would move the slots and break the references held by CLI11, the extractors and the
  // pointers below.
  std::deque<Slot> slots;
  std::vector<Sub> subs;        // in tag order
  CLI::App* help_sub = nullptr; // the added `help` subcommand
  // Top-level slots.
  Slot* vault = nullptr;
  Slot* bind = nullptr;
  Slot* passphrase = nullptr;
  Slot* env_file = nullptr;
  Slot* ui_dir = nullptr;
  // Leads from a positional option back to its slot, so that words after "--" can be stored
  // without CLI11. Only operand() fills it.
  std::map<const CLI::Option*, Slot*> operands;

  Slot& new_slot() { return slots.emplace_back(); }

  // A long (and optional short) option taking one value. `names` as CLI11 writes them
  // ("-v,--vault"); `value_name` the upper-case field name.
  Slot& option(CLI::App* on, const std::string& names, const std::string& value_name, const std::string& help,
               const char* default_shown = nullptr, const char* env = nullptr) {
    Slot& s = new_slot();
    s.opt = on->add_option(names, s.value, help);
    s.opt->type_name(value_name);
    // The three names left out are those of path options. The choice goes by value_name, so a new
    // path option under another name would have its value checked as UTF-8.
    if (value_name != "VAULT" && value_name != "ENV_FILE" && value_name != "UI_DIR") s.opt->check(utf8_text());
    // This is help text only and never fills the slot. The value used when the option is absent is
    // the fallback in the command's extractor, so the two have to be changed together.
    if (default_shown) s.opt->default_str(default_shown);
    if (env) s.opt->envname(env);
    return s;
  }
  Slot& flag(CLI::App* on, const std::string& names, const std::string& help) {
    Slot& s = new_slot();
    // A flag has no variable to write to; only its count matters, which flag_set reads through
    // given().
    s.opt = on->add_flag(names, help);
    return s;
  }
  // A positional operand: one word, or (list) any number of words.
  Slot& operand(CLI::App* on, const std::string& name, const std::string& help, bool list, bool required) {
    Slot& s = new_slot();
    if (list) {
      s.opt = on->add_option(name, s.list, help);
      // Zero words are allowed, so a list operand can be empty after a successful parse.
      // run_capture refuses that with its own message, and run_search lists recent memories
      // instead.
      s.opt->expected(0, CLI::detail::expected_max_vector_size);
    } else {
      s.opt = on->add_option(name, s.value, help);
    }
    s.opt->type_name(name);
    s.opt->check(utf8_text());
    if (required) s.opt->required();
    // Needed for every operand: parse_cli_args looks the slot up with at(), which throws for an
    // option that is not registered.
    operands[s.opt] = &s;
    return s;
  }
  CLI::App* sub(const std::string& name, const std::string& about) {
    CLI::App* s = app->add_subcommand(name, about);
    return s;
  }
};

// Keeps "not given" apart from any given text, so that the command itself can choose what absence
// means.
std::optional<std::string> opt_text(const Slot& s) {
  if (!s.given()) return std::nullopt;
  return s.value;
}
std::optional<Path> opt_path(const Slot& s) {
  if (!s.given()) return std::nullopt;
  return Path(s.value);
}
std::string text_or(const Slot& s, std::string_view fallback) { return s.given() ? s.value : std::string(fallback); }
bool flag_set(const Slot& s) { return s.given(); }

// The options of daemon mode, given before any subcommand.
void add_top_options(Model& m) {
  CLI::App* top = m.app.get();
  m.vault = &m.option(top, "-v,--vault", "VAULT", "Path to the vault directory (daemon mode). Environment: TOVREL_VAULT",
                      kVaultDefault, "TOVREL_VAULT");
  m.bind = &m.option(top, "-b,--bind", "BIND", "Listen address (daemon mode). Environment: TOVREL_BIND",
                     kDefaultBind.data(), "TOVREL_BIND");
  // Adds to the UTF-8 check made by option(). parse_cli_args relies on it when it dereferences the
  // parsed address without a test.
  m.bind->opt->check(socket_address_value());
  m.passphrase = &m.option(
      top, "-p,--passphrase", "PASSPHRASE",
      std::string("Passphrase for vault encryption (daemon mode). Environment: TOVREL_PASSPHRASE.") + kPassphraseWarning,
      nullptr, "TOVREL_PASSPHRASE");
  m.env_file = &m.option(top, "--env-file", "ENV_FILE",
                         "Read KEY=VALUE lines from this file into the environment before parsing (fills gaps only "
                         "\u2014 real env and CLI flags win). Environment: TOVREL_ENV_FILE",
                         nullptr, "TOVREL_ENV_FILE");
  m.ui_dir = &m.option(top, "--ui-dir", "UI_DIR",
                       "Path to static UI files to serve (SPA fallback). When set, tovreld serves the vault UI "
                       "directly \u2014 no reverse proxy needed. Environment: TOVREL_UI_DIR",
                       nullptr, "TOVREL_UI_DIR");
}

// The daemon itself and the first steps: the set-up wizard and the guided onboarding.
void add_daemon_commands(Model& m) {
  {
    // These options repeat the top-level names but are separate CLI11 options with slots of their
    // own. In `tovreld -v a daemon -v b` the first value lands in the top-level slot and the
    // second in this one.
    CLI::App* s = m.sub("daemon", "Start the tovreld daemon (same as running `tovreld` directly)");
    Slot& vault = m.option(s, "-v,--vault", "VAULT", "Path to the vault directory", kVaultDefault, "TOVREL_VAULT");
    Slot& bind = m.option(s, "-b,--bind", "BIND", "Listen address", kDefaultBind.data(), "TOVREL_BIND");
    Slot& pass = m.option(s, "-p,--passphrase", "PASSPHRASE",
                          std::string("Passphrase for vault encryption.") + kPassphraseWarning, nullptr,
                          "TOVREL_PASSPHRASE");
    Slot& ui = m.option(s, "--ui-dir", "UI_DIR", "Path to static UI files to serve", nullptr, "TOVREL_UI_DIR");
    Slot& env = m.option(s, "--env-file", "ENV_FILE",
                         "Read KEY=VALUE lines from this file into the environment before parsing (fills gaps only "
                         "\u2014 real env and CLI flags win)",
                         nullptr, "TOVREL_ENV_FILE");
    // The lambda runs long after this function has returned. Its captures stay valid because
    // vault, bind and the others are references to slots in the model's deque, not to local
    // objects.
    m.subs.push_back({s, [&] {
                        return CliCommand(cmd::Daemon{Path(text_or(vault, kVaultDefault)), text_or(bind, kDefaultBind),
                                                      opt_text(pass), opt_path(ui), opt_path(env)});
                      }});
  }
  {
    CLI::App* s = m.sub("init", "Interactive setup wizard \u2014 configure your vault");
    m.subs.push_back({s, [] { return CliCommand(cmd::Init{}); }});
  }
  {
    CLI::App* s = m.sub("onboarding", "Guided 5-minute setup: vault \u2192 first memory \u2192 running daemon");
    Slot& bind = m.option(s, "--bind", "BIND", "Daemon listen address for the onboarding flow", kDefaultBind.data());
    m.subs.push_back({s, [&] { return CliCommand(cmd::Onboarding{text_or(bind, kDefaultBind)}); }});
  }
}

// Connecting this machine to a synced vault: a team preset, pairing by code, linking through
// the browser, and the team key hand-off.
void add_sync_setup_commands(Model& m) {
  // These strings give option() a null-terminated default to show, which CLI11 copies. Being
  // locals, they must be captured by value in the extractors; a captured reference would dangle
  // once this function returns.
  const std::string relay(endpoints::kDefaultRelayUrl);
  const std::string site(endpoints::kDefaultWebAppUrl);
  {
    CLI::App* s = m.sub("join", "Join an existing team vault \u2014 fresh vault + sync preset");
    Slot& vault = m.option(s, "--vault", "VAULT", "Vault directory (defaults to ~/.tovrel/vault)");
    // The address shown in the help is a literal here, while the extractor falls back on
    // kDefaultJoinServerUrl, so a change to one needs the same change to the other.
    Slot& server = m.option(s, "--server-url", "SERVER_URL", "Sync server URL", "http://127.0.0.1:8788");
    Slot& key = m.option(s, "--api-key", "API_KEY",
                         std::string("Sync server API key (omit for loopback servers).") + kRelayKeyNote);
    Slot& vid = m.option(s, "--vault-id", "VAULT_ID", "Shared vault ID (derived from the passphrase when omitted)");
    Slot& name = m.option(s, "--name", "NAME", "Team display name (optional)");
    m.subs.push_back({s, [&] {
                        return CliCommand(cmd::Join{opt_path(vault), text_or(server, kDefaultJoinServerUrl),
                                                    opt_text(key), opt_text(vid), opt_text(name)});
                      }});
  }
  {
    CLI::App* s = m.sub("pair",
                        "Pair this machine with your Tovrel account \u2014 one-time code from the site. The code "
                        "carries the vault it was minted for, so no vault-id flag is needed");
    // A required operand, which lets the extractor read code.value without asking whether it was
    // given. For a code placed after "--", parse_cli_args makes the same check itself.
    Slot& code = m.operand(s, "CODE", std::string("One-time pairing code from the site (e.g. ") + kPairCodeExample + ")",
                           false, true);
    Slot& vault = m.option(s, "--vault", "VAULT", "Vault directory (defaults to ~/.tovrel/vault)");
    Slot& server = m.option(s, "--server-url", "SERVER_URL", "Sync relay URL (defaults to the public Tovrel relay)",
                            relay.c_str());
    Slot& st = m.option(s, "--site", "SITE", "Vault site URL (where your vault opens after pairing)", site.c_str());
    Slot& name = m.option(s, "--name", "NAME", "Device label shown in Account & Sync (optional)");
    Slot& vid = m.option(s, "--vault-id", "VAULT_ID",
                         "Escape hatch: pin the local sync config to this vault id. Normally unnecessary \u2014 the "
                         "code carries its vault, and the relay echoes it");
    // relay and site are copied into the lambda; everything else it names is a slot reference.
    m.subs.push_back({s, [&, relay, site] {
                        return CliCommand(cmd::Pair{code.value, opt_path(vault), text_or(server, relay),
                                                    text_or(st, site), opt_text(name), opt_text(vid)});
                      }});
  }
  {
    CLI::App* s = m.sub("link",
                        "Link this machine to your Tovrel account \u2014 opens your browser, one click to approve. "
                        "Use `tovrel pair` for headless setups");
    Slot& vault = m.option(s, "--vault", "VAULT", "Vault directory (defaults to ~/.tovrel/vault)");
    Slot& server = m.option(s, "--server-url", "SERVER_URL", "Sync relay URL (defaults to the public Tovrel relay)",
                            relay.c_str());
    Slot& st = m.option(s, "--site", "SITE", "Vault site URL opened for confirmation", site.c_str());
    Slot& name = m.option(s, "--name", "NAME", "Device label shown in Account & Sync (optional)");
    Slot& force = m.flag(s, "--force",
                         "Link even if this vault already has a sync key (the old key stays active until revoked in "
                         "Account & Sync)");
    m.subs.push_back({s, [&, relay, site] {
                        return CliCommand(cmd::Link{opt_path(vault), text_or(server, relay), text_or(st, site),
                                                    opt_text(name), flag_set(force)});
                      }});
  }
  {
    CLI::App* s = m.sub(
        "team-handoff",
        "Receive the team vault's sync keys through the zero-knowledge handoff mailbox: you post a P-256 public key, "
        "an owner/admin seals the shared vault's keys to it in the vault web app (Account & Sync \u2192 Teams), and "
        "this machine polls, unseals, verifies, and stores them for the daemon");
    Slot& team = m.option(s, "--team-id", "TEAM_ID", "Team id the handoff runs in (from Account & Sync \u2192 Teams)");
    // Unlike a required operand, a required option is not relaxed when "--" appears, so it has to
    // stand before the marker.
    team.opt->required();
    Slot& vid = m.option(s, "--vault-id", "VAULT_ID", "Shared vault id whose keys this machine will sync with");
    vid.opt->required();
    // Not marked as required, because the key may come from elsewhere. parse_cli_args makes that
    // decision after the extractor has run.
    Slot& key = m.option(s, "--api-key", "API_KEY",
                         std::string("Sync server API key scoped to the team's vault (from Account & Sync).") +
                             kRelayKeyNote);
    Slot& server =
        m.option(s, "--server", "SERVER", "Sync relay URL (defaults to the public Tovrel relay)", relay.c_str());
    Slot& vault = m.option(s, "--vault", "VAULT", "Vault directory (defaults to ~/.tovrel/vault)");
    Slot& name = m.option(s, "--name", "NAME", "Device label shown in Account & Sync (optional)");
    Slot& force = m.flag(s, "--force",
                         "Replace keys already stored in this vault's config (the old key stays active until "
                         "revoked in Account & Sync)");
    m.subs.push_back({s, [&, relay] {
                        return CliCommand(cmd::TeamHandoff{team.value, vid.value, opt_text(key), text_or(server, relay),
                                                           opt_path(vault), opt_text(name), flag_set(force)});
                      }});
  }
}

// The devices synced to this vault, as the relay knows them.
void add_device_commands(Model& m) {
  {
    CLI::App* s = m.sub("devices", "List the devices synced to this vault (Account & Sync \u2192 Devices)");
    Slot& vault = m.option(s, "--vault", "VAULT", "Vault directory (defaults to ~/.tovrel/vault)");
    Slot& server =
        m.option(s, "--server-url", "SERVER_URL", "Sync relay URL (defaults to the one in this vault's config.json)");
    m.subs.push_back({s, [&] { return CliCommand(cmd::Devices{opt_path(vault), opt_text(server)}); }});
  }
  {
    CLI::App* s = m.sub("devices-rename", "Rename a device \u2014 the label shows in Account & Sync on the site");
    // Operands are filled in the order they are declared, so the id must be declared before the
    // label.
    Slot& id = m.operand(s, "DEVICE_ID", "Device id from `tovrel devices`", false, true);
    Slot& label = m.operand(s, "LABEL", "New label (\u2264128 characters)", false, true);
    Slot& vault = m.option(s, "--vault", "VAULT", "Vault directory (defaults to ~/.tovrel/vault)");
    Slot& server =
        m.option(s, "--server-url", "SERVER_URL", "Sync relay URL (defaults to the one in this vault's config.json)");
    m.subs.push_back({s, [&] {
                        return CliCommand(cmd::DevicesRename{id.value, label.value, opt_path(vault), opt_text(server)});
                      }});
  }
  {
    CLI::App* s = m.sub("devices-revoke",
                        "Revoke a device \u2014 the relay stops accepting its pushes. The device can still read the "
                        "vault's blobs until the vault is re-keyed, and revoking does not free a device slot (quota "
                        "counts revoked devices by design)");
    // The extractor reads id.value directly, which is valid only because the operand is required.
    Slot& id = m.operand(s, "DEVICE_ID", "Device id from `tovrel devices`", false, true);
    Slot& vault = m.option(s, "--vault", "VAULT", "Vault directory (defaults to ~/.tovrel/vault)");
    Slot& server =
        m.option(s, "--server-url", "SERVER_URL", "Sync relay URL (defaults to the one in this vault's config.json)");
    Slot& yes = m.flag(s, "--yes", "Skip the confirmation prompt");
    m.subs.push_back({s, [&] {
                        return CliCommand(cmd::DevicesRevoke{id.value, opt_path(vault), opt_text(server), flag_set(yes)});
                      }});
  }
}

// Memories straight from the vault: capture, search and the daily views.
void add_memory_commands(Model& m) {
  {
    CLI::App* s = m.sub("capture", "Capture a memory into the vault");
    // Declared optional so that an empty capture reaches run_capture, whose message includes an
    // example.
    Slot& content = m.operand(s, "CONTENT", "The memory content to store", true, false);
    Slot& tags = m.option(s, "-t,--tags", "TAGS", "Comma-separated tags");
    Slot& layer = m.option(s, "-l,--layer", "LAYER", "Memory layer (episodic, semantic, imagined)", "episodic");
    Slot& source = m.option(s, "-s,--source", "SOURCE", "Source of the memory", "interaction");
    // A negative value has to be attached, as in "--valence=-0.5". In "--valence -0.5" the second
    // word begins with "-", and check_words reports a missing value.
    Slot& valence = m.option(s, "--valence", "VALENCE", "Emotional valence (-1.0 to 1.0)", "0.0");
    valence.opt->check(f64_value(true));
    // After `capture`, "-p" is the project; before any subcommand it is the passphrase of daemon
    // mode. The position of the word decides.
    Slot& project = m.option(s, "-p,--project", "PROJECT", "Project identifier");
    Slot& vault = m.option(s, "--vault", "VAULT", "Path to vault (overrides config)");
    m.subs.push_back({s, [&] {
                        return CliCommand(cmd::Capture{content.list, opt_text(tags), text_or(layer, "episodic"),
                                                       text_or(source, "interaction"),
                                                       valence.given() ? *parse_float_or_non_finite(valence.value) : 0.0,
                                                       opt_text(project), opt_path(vault)});
                      }});
  }
  {
    CLI::App* s = m.sub("search", "Search memories by content or tags");
    Slot& query = m.operand(s, "QUERY", "Search query (content or tags)", true, false);
    // "-l" is the limit here but the layer in `capture`; each subcommand has its own set of short
    // names.
    Slot& limit = m.option(s, "-l,--limit", "LIMIT", "Max results to return", "10");
    // Allows the extractor to dereference parse_unsigned, which it calls with the same maximum.
    limit.opt->check(u64_value());
    Slot& layer = m.option(s, "--layer", "LAYER", "Filter by layer");
    Slot& vault = m.option(s, "--vault", "VAULT", "Path to vault (overrides config)");
    m.subs.push_back({s, [&] {
                        return CliCommand(cmd::Search{query.list,
                                                      limit.given() ? *parse_unsigned(limit.value, UINT64_MAX) : 10,
                                                      opt_text(layer), opt_path(vault)});
                      }});
  }
  {
    CLI::App* s = m.sub("today", "Show today's captured memories as a timeline");
    Slot& vault = m.option(s, "--vault", "VAULT", "Path to vault (overrides config)");
    m.subs.push_back({s, [&] { return CliCommand(cmd::Today{opt_path(vault)}); }});
  }
  {
    CLI::App* s = m.sub("eco", "Show estimated environmental savings (CO\u2082 + tokens)");
    Slot& vault = m.option(s, "--vault", "VAULT", "Path to vault (overrides config)");
    m.subs.push_back({s, [&] { return CliCommand(cmd::Eco{opt_path(vault)}); }});
  }
}

// The vault's secrets and contents: the passphrase, the browser hand-off, the demo and the
// link backfill.
void add_vault_commands(Model& m) {
  const std::string site(endpoints::kDefaultWebAppUrl);
  {
    CLI::App* s = m.sub("show-passphrase",
                        "Print the vault passphrase from the env file (a secret \u2014 save it, never share it)");
    // Has no environment variable attached, unlike the --env-file options of daemon mode, so only
    // the command line fills it.
    Slot& env = m.option(s, "--env-file", "ENV_FILE", "Path to the env file (defaults to ~/.tovrel/env)");
    m.subs.push_back({s, [&] { return CliCommand(cmd::ShowPassphrase{opt_path(env)}); }});
  }
  {
    CLI::App* s = m.sub("handoff",
                        "Hand the vault sync keys to the browser exactly once: mints a one-time link that makes this "
                        "vault \"open by default\" under the account signed in on the hosted site. The vault "
                        "passphrase is never typed or shown");
    Slot& vault = m.option(s, "--vault", "VAULT", "Path to vault (overrides config)");
    Slot& bind = m.option(s, "--bind", "BIND", "Daemon address to mint the handoff from (defaults to 127.0.0.1:8787)",
                          kDefaultBind.data());
    Slot& st = m.option(s, "--site", "SITE",
                        "Site URL the link opens (defaults to " + site +
                            " \u2014 the SPA root; the bare host serves the landing page, which ignores the "
                            "#/handoff fragment)",
                        site.c_str());
    m.subs.push_back({s, [&, site] {
                        return CliCommand(cmd::Handoff{opt_path(vault), text_or(bind, kDefaultBind), text_or(st, site)});
                      }});
  }
  {
    CLI::App* s = m.sub("demo", "Seed 25 sample memories and simulate a month of decay \u2014 the \"wow\" demo");
    Slot& vault = m.option(s, "--vault", "VAULT", "Path to vault (overrides config)");
    m.subs.push_back({s, [&] { return CliCommand(cmd::Demo{opt_path(vault)}); }});
  }
  {
    CLI::App* s = m.sub("backfill-links", "Backfill associative links between existing memories from their embeddings");
    Slot& vault = m.option(s, "--vault", "VAULT", "Path to vault (overrides config)");
    Slot& max = m.option(s, "--max-links", "MAX_LINKS", "Max neighbors per memory", "5");
    // Zero passes this check; the only bound applied here is the 64-bit range.
    max.opt->check(u64_value());
    Slot& min = m.option(s, "--min-similarity", "MIN_SIMILARITY", "Minimum cosine similarity for a link", "0.35");
    // Finite words only: "nan" and "inf" are refused here, as the extractor reads the value with
    // plain parse_float.
    min.opt->check(f64_value());
    m.subs.push_back({s, [&] {
                        return CliCommand(cmd::BackfillLinks{opt_path(vault),
                                                             max.given() ? *parse_unsigned(max.value, UINT64_MAX) : 5,
                                                             min.given() ? *parse_float(min.value) : 0.35});
                      }});
  }
}

// What the AI assistants call: the MCP set-up and the session hooks (statusline, brief,
// checkpoint).
void add_assistant_commands(Model& m) {
  {
    CLI::App* s = m.sub("mcp", "Install MCP server config for AI editors (Claude Desktop, Cursor, Windsurf)");
    Slot& command = m.operand(s, "COMMAND", "\"install\" or \"status\"", false, false);
    // Affects the help alone. The word itself is supplied by text_or in the extractor, and an
    // unknown word is passed on unchanged.
    command.opt->default_str("status");
    Slot& url = m.option(s, "--url", "URL", "Tovreld API URL the MCP server should talk to", kDefaultDaemonUrl.data(),
                         "TOVRELD_URL");
    Slot& dry = m.flag(s, "--dry-run", "Print what would happen without writing anything");
    Slot& yes = m.flag(s, "--yes", "Skip all confirmation prompts (non-interactive install)");
    m.subs.push_back({s, [&] {
                        return CliCommand(cmd::Mcp{text_or(command, "status"), text_or(url, kDefaultDaemonUrl),
                                                   flag_set(dry), flag_set(yes)});
                      }});
  }
  {
    CLI::App* s = m.sub("statusline",
                        "Print one markdown line of live vault state \u2014 for the Claude Code statusline. Session "
                        "JSON on stdin is ignored (the daemon is machine-scoped). Never fails the bar: always exits 0");
    Slot& url = m.option(s, "--url", "URL", "Tovreld API URL", kDefaultDaemonUrl.data(), "TOVRELD_URL");
    m.subs.push_back({s, [&] { return CliCommand(cmd::Statusline{text_or(url, kDefaultDaemonUrl)}); }});
  }
  {
    CLI::App* s = m.sub("brief",
                        "Compose a short session brief from the vault: recent memories plus the latest compact-time "
                        "checkpoint, bounded to a few hundred tokens. Reads only. Daemon down \u2192 empty output, "
                        "exit 0 \u2014 never blocks session start");
    Slot& url = m.option(s, "--url", "URL", "Tovreld API URL", kDefaultDaemonUrl.data(), "TOVRELD_URL");
    Slot& session = m.flag(s, "--session", "Phrase the brief for the host model (SessionStart hook mode)");
    m.subs.push_back(
        {s, [&] { return CliCommand(cmd::Brief{text_or(url, kDefaultDaemonUrl), flag_set(session)}); }});
  }
  {
    CLI::App* s = m.sub("checkpoint",
                        "Write ONE metadata checkpoint row marking that a session compacted here (the PreCompact "
                        "hook). No transcript content is captured \u2014 explicit-capture policy; the row is a "
                        "working-state bookmark the next session's `tovrel brief` reads. Never fails the hook: exits 0");
    Slot& vault = m.option(s, "--vault", "VAULT", "Vault directory (defaults to the resolved vault)");
    m.subs.push_back({s, [&] { return CliCommand(cmd::Checkpoint{opt_path(vault)}); }});
  }
}

// Reports from the running daemon and from the version endpoint.
void add_report_commands(Model& m) {
  const std::string version_url(endpoints::kDefaultVersionUrl);
  {
    CLI::App* s = m.sub("digest", "Show the weekly digest \u2014 what your AI learned about you this week");
    Slot& url = m.option(s, "--url", "URL", "Tovreld API URL", kDefaultDaemonUrl.data());
    Slot& days = m.option(s, "-d,--days", "DAYS", "Window length in days (1\u201390)", "7");
    // Bounds the width of the number, not the window named in the help. Since larger values are
    // refused, the cast to 32 bits in the extractor loses nothing.
    days.opt->check(u32_value());
    Slot& prose =
        m.flag(s, "--prose", "Generate LLM prose (requires summarization.llm in the daemon's config.json)");
    m.subs.push_back({s, [&] {
                        return CliCommand(cmd::Digest{
                            text_or(url, kDefaultDaemonUrl),
                            days.given() ? static_cast<std::uint32_t>(*parse_unsigned(days.value, UINT32_MAX)) : 7u,
                            flag_set(prose)});
                      }});
  }
  {
    CLI::App* s = m.sub("update-check",
                        "Check the public version endpoint for a newer release. Prints the comparison; never installs "
                        "(the installer is the upgrade path). Exits 1 when the check itself fails \u2014 a failed "
                        "check is never reported as \"up to date\"");
    // The shown default and the extractor's fallback come from the same string, so they cannot
    // drift apart.
    Slot& url = m.option(s, "--url", "URL", "version.json URL to compare against", version_url.c_str());
    m.subs.push_back({s, [&, version_url] { return CliCommand(cmd::UpdateCheck{text_or(url, version_url)}); }});
  }
}

std::unique_ptr<Model> build_model(const std::string& program_name) {
  auto m = std::make_unique<Model>();
  m->app = std::make_unique<CLI::App>(kAbout, program_name);
  CLI::App* top = m->app.get();
  // Set before the subcommands are added, because CLI11 passes the help flag on to a subcommand
  // when it is created. check_words depends on this when it asks a subcommand for its help option.
  top->set_help_flag("-h,--help", "Print help");
  top->set_version_flag("-V,--version", std::string("tovrel ") + std::string(kVersion), "Print version");
  // Zero is allowed, which leaves cli.command empty. At most one can be parsed, so the search for
  // the parsed subcommand may stop at the first hit.
  top->require_subcommand(0, 1);
  // Has to come before the options and subcommands are added: CLI11 copies these defaults at
  // creation, and later changes do not reach what already exists.
  top->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  add_top_options(*m);
  add_daemon_commands(*m);
  add_sync_setup_commands(*m);
  add_device_commands(*m);
  add_memory_commands(*m);
  add_vault_commands(*m);
  add_assistant_commands(*m);
  add_report_commands(*m);

  // The parser's own `help` subcommand, listed last.
  m->help_sub = m->sub("help", "Print this message or the help of the given subcommand");
  m->operand(m->help_sub, "COMMAND", "The subcommand whose help to print", false, false);
  return m;
}

// ---- the rules CLI11 leaves open ---------------------------------------------------------

// Where "--" ends the options: its index among the words and the command it appears in.
struct OperandMarker {
  // Counts from the first word after the program path, as check_words sees them.
  std::size_t index = 0;
  CLI::App* app = nullptr;
};

// Tells value options from flags. A flag expects no items, so the second test fails for it.
bool takes_value(const CLI::Option* opt) { return opt->get_type_size_max() > 0 && opt->get_expected_max() > 0; }

// Prefers the long name and adds the value name, as in "--env-file <ENV_FILE>"; a flag shows its
// name alone.
std::string describe(const CLI::Option* opt) {
  std::string name = opt->get_name(false, false);
  if (takes_value(opt)) name += " <" + opt->get_type_name() + ">";
  return name;
}

// Declared ahead because check_words reports through it, while its definition needs usage_of
// further down.
ParseExit failure(const std::string& message, const CLI::App* app, const std::string& program);

ParseExit printed(std::string text) {
  ParseExit exit;
  exit.status = 0;
  exit.out = std::move(text);
  return exit;
}

// Walks the words the way the parser will and rejects what CLI11 would let through: a
// repeated option or flag, a separate word beginning with "-" as an option's value or as an
// operand, a value attached to a flag. Help and version requests (and the `help` subcommand)
// are answered here, before CLI11 would check values from the environment. Unknown names are
// left to CLI11; "--" is reported through `marker`.
std::optional<ParseExit> check_words(Model& m, std::span<const std::string> words, const std::string& program,
                                     std::optional<OperandMarker>& marker) {
  // The command whose options apply at this point. It starts at the top level and changes once, at
  // the first plain word that names a subcommand.
  CLI::App* current = m.app.get();
  // Keyed by the option object rather than by spelling, so "-v a --vault b" counts as two uses of
  // one option.
  std::map<const CLI::Option*, int> seen;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Nothing after the marker is checked here, as those words are operands even when they begin
    // with "-". An empty return means no objection, not that the parse succeeded.
    if (w == "--") {
      marker = OperandMarker{i, current};
      return std::nullopt;
    }
    // Inside a subcommand a plain word is an operand and passes; whether there are too many is
    // left to CLI11. At the top level it must be `help` or a command name.
    if (!w.starts_with('-')) {
      if (current == m.app.get()) {
        if (w == "help") {
          // Everything after `help` is a topic, options included. `help capture` prints that
          // command's help, `help nosuch` reports an unrecognized subcommand, and `help capture
          // extra` reports "extra" as unexpected.
          const auto topics = words.subspan(i + 1);
          if (topics.empty()) return printed(m.app->help());
          for (auto& sub : m.subs) {
            if (sub.app->get_name() == topics[0] && topics.size() == 1) return printed(sub.app->help(program));
          }
          if (topics[0] == "help" && topics.size() == 1) return printed(m.help_sub->help(program));
          const std::string& bad = topics.size() == 1 ? topics[0] : topics[1];
          return failure(topics.size() == 1 ? "unrecognized subcommand '" + bad + "'"
                                            : "unexpected argument '" + bad + "' found",
                         m.help_sub, program);
        }
        CLI::App* next = nullptr;
        for (auto& sub : m.subs) {
          if (sub.app->get_name() == w) next = sub.app;
        }
        if (next == nullptr) return std::nullopt;  // CLI11 reports the unknown word
        current = next;
        seen.clear();
      }
      continue;
    }
    // Refusing a lone dash here also guarantees a second character for the code below, which reads
    // w[1].
    if (w == "-") return failure("unexpected argument '-' found", current, program);
    const bool is_long = w.starts_with("--");
    std::string name = w;
    std::optional<std::string> attached;
    if (is_long) {
      // Splits at the first "=" only, so "--name=a=b" yields the name "--name" and the value
      // "a=b".
      if (auto eq = w.find('='); eq != std::string::npos) {
        name = w.substr(0, eq);
        attached = w.substr(eq + 1);
      }
    } else {
      // A short option is one letter, and whatever follows is its attached text: "-l5" becomes
      // "-l" with "5".
      name = w.substr(0, 2);
      if (w.size() > 2) attached = w.substr(2);
    }
    const CLI::Option* opt = current->get_option_no_throw(name);
    if (opt == nullptr) {
      // A word such as "-5" or "-0.5" would reach CLI11 as an operand; it is an unknown option.
      if (!is_long && w[1] >= '0' && w[1] <= '9') {
        return failure("unexpected argument '" + w + "' found", current, program);
      }
      // Ends the whole check, not just this word: CLI11 will fail on the unknown name, so later
      // words no longer matter.
      return std::nullopt;
    }
    if ((opt == current->get_help_ptr() || opt == current->get_version_ptr()) && attached) {
      return std::nullopt;  // "--help=x", "-hV": CLI11 decides
    }
    // Answers at once, so the words after a help request are not looked at. Errors in earlier
    // words have already been reported by then.
    if (opt == current->get_help_ptr()) {
      return printed(current == m.app.get() ? m.app->help() : current->help(program));
    }
    if (opt == current->get_version_ptr()) return printed("tovrel " + std::string(kVersion) + "\n");
    // Counts before the value is examined, so a repeated option is reported as such even if its
    // second value is missing.
    if (++seen[opt] > 1) {
      return failure("the argument '" + describe(opt) + "' cannot be used multiple times", current, program);
    }
    if (!takes_value(opt)) {
      if (attached) {
        if (!is_long) return std::nullopt;  // "-xy": grouped short flags, CLI11 decides
        return failure("unexpected value '" + *attached + "' for '" + name + "' found; no more were expected",
                       current, program);
      }
      continue;
    }
    // An attached value may begin with "-", which makes this the way to pass one: "--valence=-0.5"
    // is accepted.
    if (attached) continue;
    if (i + 1 >= words.size()) return std::nullopt;  // CLI11 reports the missing value
    // This also catches "--" directly after an option: it is not taken as the value, and the
    // marker is not honoured there.
    if (words[i + 1].starts_with('-')) {
      return failure("a value is required for '" + describe(opt) + "' but none was supplied", current, program);
    }
    // Steps over the value so that it is not read as a command name. In "-v daemon search" the
    // vault is "daemon" and the command is `search`.
    ++i;
  }
  return std::nullopt;
}

// Walks from the command up to the root, putting each name in front. The root has no parent and is
// left out, with `program` in its place: "tovrel" and `capture` give "tovrel capture".
std::string command_path(const CLI::App* app, const std::string& program) {
  std::string path;
  for (const CLI::App* a = app; a != nullptr && a->get_parent() != nullptr; a = a->get_parent()) {
    path = " " + a->get_name() + path;
  }
  return program + path;
}

std::string usage_of(const CLI::App* app, const std::string& program) {
  // The formatter surrounds its text with line breaks; they are trimmed because failure() sets its
  // own blank lines around the usage.
  std::string usage = CLI::Formatter().make_usage(app, command_path(app, program));
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  while (!usage.empty() && usage.front() == '\n') usage.erase(usage.begin());
  return usage;
}

// Status 2 marks a usage error, with the text going to `err`; the answers built by printed() carry
// status 0 and use `out`.
ParseExit failure(const std::string& message, const CLI::App* app, const std::string& program) {
  ParseExit exit;
  exit.status = 2;
  exit.err = "error: " + message + "\n\n" + usage_of(app, program) + "\n\nFor more information, try '--help'.\n";
  return exit;
}

// The name is used in usage lines, so it must not be empty. An empty argument list, an empty first
// argument or a path ending in "/" all give "tovrel"; "/opt/bin/tovreld" gives "tovreld".
std::string program_name(std::span<const std::string> args) {
  if (args.empty()) return "tovrel";
  std::string name = Path(args[0]).filename().string();
  return name.empty() ? std::string("tovrel") : name;
}

}  // namespace

// The table is indexed by the variant's position, so its order must match the alternatives of
// CliCommand. The assertion compares only the counts: two swapped names would still compile and be
// reported wrongly.
std::string_view command_name(const CliCommand& command) {
  static constexpr std::string_view kNames[] = {
      "daemon",  "init",   "onboarding",     "join",    "pair", "link",           "team-handoff", "devices",
      "devices-rename", "devices-revoke", "capture", "search", "today", "eco", "show-passphrase", "handoff",
      "demo",    "backfill-links", "mcp", "statusline", "brief", "checkpoint", "digest", "update-check"};
  static_assert(std::size(kNames) == std::variant_size_v<CliCommand>);
  return kNames[command.index()];
}

std::optional<ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // For "[::1]:8787" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6. "[::1]" alone fails, because nothing follows the bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // The address parser would accept a scope such as "%eth0", so it is refused before the text
    // gets there.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  // Five digits at most keeps stoul below from throwing on a huge number. Leading zeros count
  // towards the length: "00080" is port 80, "000080" is refused.
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const unsigned long port_number = std::stoul(std::string(port));
  // Five digits can still reach 99999; without this test the cast to 16 bits would turn 65536 into
  // port 0.
  if (port_number > 65535) return std::nullopt;
  boost::system::error_code ec;
  ip::address address;
  if (text.starts_with('[')) {
    address = ip::make_address_v6(std::string(host), ec);
  } else {
    // Only a literal IPv4 address passes. A name such as "localhost" sets `ec` and is refused, and
    // nothing is looked up.
    address = ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return ip::tcp::endpoint(address, static_cast<unsigned short>(port_number));
}

std::string format_socket_address(const ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep the colons of the address apart from the one before the port, which is the
  // form parse_socket_address needs to read it back.
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

std::expected<Cli, ParseExit> parse_cli_args(std::span<const std::string> args) {
  const std::string program = program_name(args);
  auto model = build_model(program);
  CLI::App& app = *model->app;
  // subspan(1) is not allowed on an empty span, hence the separate case. The program path is
  // dropped, so marker indexes refer to `words`.
  const std::span<const std::string> words = args.empty() ? args : args.subspan(1);

  std::optional<OperandMarker> marker;
  if (auto early = check_words(*model, words, program, marker)) return std::unexpected(std::move(*early));

  // CLI11 gives "--" inside a subcommand back to the top level once the subcommand's operands
  // reached their minimum; so the words after it are kept out of CLI11 and handed to the
  // subcommand's operands below, which are not required from CLI11 meanwhile.
  std::span<const std::string> for_parser = words;
  std::span<const std::string> tail;
  std::vector<CLI::Option*> required_operands;
  // A marker at the top level stays among the words for CLI11 to handle; only one inside a
  // subcommand is split off here.
  if (marker && marker->app != &app) {
    // For `capture a b -- -5 c`, CLI11 receives "capture a b" and the tail is "-5 c". The marker
    // itself goes to neither side.
    for_parser = words.subspan(0, marker->index);
    tail = words.subspan(marker->index + 1);
    for (CLI::Option* opt : marker->app->get_options()) {
      if (opt->get_positional() && opt->get_required()) {
        required_operands.push_back(opt);
        // CLI11 would otherwise reject `pair -- CODE`, because it never sees the operand. The list
        // remembers which options to check again once the tail is placed.
        opt->required(false);
      }
    }
  }

  // CLI11 wants the words last first.
  std::vector<std::string> reversed(for_parser.rbegin(), for_parser.rend());
  // CLI11 ends a help or version request with an exception derived from ParseError, so those
  // handlers must stand before the general one. Plain requests were answered by check_words; these
  // serve forms it leaves alone, such as "-hV".
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    ParseExit exit;
    exit.status = 0;
    exit.out = app.help();
    return std::unexpected(std::move(exit));
  } catch (const CLI::CallForAllHelp&) {
    ParseExit exit;
    exit.status = 0;
    exit.out = app.help("", CLI::AppFormatMode::All);
    return std::unexpected(std::move(exit));
  } catch (const CLI::CallForVersion& e) {
    ParseExit exit;
    exit.status = 0;
    exit.out = std::string(e.what()) + "\n";
    return std::unexpected(std::move(exit));
  } catch (const CLI::ParseError& e) {
    const CLI::App* concerned = &app;
    // Shows the usage of the subcommand if CLI11 had got that far, and the top-level usage
    // otherwise.
    if (auto parsed = app.get_subcommands(); !parsed.empty()) concerned = parsed.front();
    return std::unexpected(failure(e.what(), concerned, program));
  }

  if (marker && marker->app != &app) {
    // The validators ran inside CLI11 and did not see these words, so the UTF-8 rule for operands
    // is applied by hand.
    for (const auto& word : tail) {
      if (!json::is_valid_utf8(word)) {
        return std::unexpected(failure("invalid UTF-8 was detected in an operand", marker->app, program));
      }
    }
    std::size_t next = 0;
    for (CLI::Option* opt : marker->app->get_options()) {
      // Goes through the operands in declaration order. Options with names are skipped, since
      // nothing after the marker can be an option.
      if (!opt->get_positional() || next >= tail.size()) continue;
      Slot* slot = model->operands.at(opt);
      // Only a list operand expects more than one item. It takes the whole rest, after any words
      // CLI11 stored before the marker: "a b -- -5 c" ends as a, b, -5, c. Adding each word as a
      // result keeps count() in step with the slot.
      if (opt->get_items_expected_max() > 1) {
        for (; next < tail.size(); ++next) {
          slot->list.push_back(tail[next]);
          opt->add_result(tail[next]);
        }
      } else if (opt->count() == 0) {
        slot->value = tail[next];
        opt->add_result(tail[next++]);
      }
    }
    // Words are left over when the command has no free operand, as in `today -- x`.
    if (next < tail.size()) {
      return std::unexpected(failure("unexpected argument '" + tail[next] + "' found", marker->app, program));
    }
    // Restores the check that was lifted before the parse, now counting words from both sides of
    // the marker.
    for (CLI::Option* opt : required_operands) {
      if (opt->count() == 0) {
        return std::unexpected(
            failure("the following required argument was not provided: " + opt->get_name(), marker->app, program));
      }
    }
  }

  Cli cli;
  for (auto& sub : model->subs) {
    // With no subcommand parsed, the loop finishes without a hit and cli.command stays empty.
    if (sub.app->parsed()) {
      cli.command = sub.extract();
      // The team's relay key may also come from the environment or, on a terminal, a hidden
      // prompt; with neither, a missing --api-key stays the parse error it always was.
      if (auto* handoff = std::get_if<cmd::TeamHandoff>(&*cli.command);
          handoff != nullptr && !handoff->api_key && !relay_api_key_available()) {
        return std::unexpected(failure("--api-key is required", sub.app, program));
      }
      break;
    }
  }
  // The top-level values are filled in whichever subcommand ran. Values given after the subcommand
  // are in its own cmd value, not here. For the bind address below, kDefaultBind must itself be a
  // valid address, as the result is dereferenced untested.
  cli.vault = Path(text_or(*model->vault, kVaultDefault));
  // Validated by the parser, from the command line or from TOVREL_BIND.
  cli.bind = *parse_socket_address(text_or(*model->bind, kDefaultBind));
  cli.passphrase = opt_text(*model->passphrase);
  cli.env_file = opt_path(*model->env_file);
  cli.ui_dir = opt_path(*model->ui_dir);
  return cli;
}

// Runs the ordinary parse on a made-up command line, so the text is the same as for `tovrel
// --help`. check_words answers it, and the help comes back through the error side with status 0.
ParseExit top_level_help() {
  const std::string args[] = {"tovrel", "--help"};
  auto result = parse_cli_args(args);
  if (result) return ParseExit{0, {}, {}};  // cannot happen: --help always ends the parse
  return std::move(result.error());
}

}  // namespace tovrel
