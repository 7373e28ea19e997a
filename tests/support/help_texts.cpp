/*
 * Holds the full help texts and error messages of tolvane's command line as literal strings. Each
 * text is assembled from shared pieces. Filter and map share one block of run options, and the
 * short and long forms of a help differ only in their description, their -h line and their extra
 * sections. Pieces are joined with no separator added, so each piece carries its own leading or
 * trailing newlines.
 */
#include "help_texts.h"

namespace {

// This is the -h wording of a short help; long forms pass plain "Print help" to config_commands
// and auth_commands instead.
const std::string kSeeMore = "Print help (see more with '--help')";

}  // namespace

const std::string kTopHelp = R"(A Unix pipe for typed decisions: stream records in, get calibrated decisions out

Usage: tolvane <COMMAND>

Options:
  -h, --help     Print help
  -V, --version  Print version

Commands:
  filter  Keep the records for which the answer to a yes/no question is yes
  map     Ask several typed questions about every record and print the answers as JSON lines
  config  Show or change the defaults for filter and map in the user config file
  auth    Store or remove the API key in the system keychain
  help    Print this message or the help of the given subcommand(s)
)";

// Ends in a blank line, so the usage or the long description can follow it directly.
const std::string kFilterAbout = "Keep the records for which the answer to a yes/no question is yes\n\n";

// The options common to filter and map. It comes after each command's own options and before its
// -h line, so filter lists --threshold first and map lists -q and -f first.
const std::string kRunOptions = R"(      --read-files                  Treat each record as a file path: judge the file's path and content
      --model <MODEL>               Model to ask; pin a version such as zenth-1.13 (OpenRouter) or zenth-1.13.0 (Kestrin) [default: zenth-latest]
      --concurrency <N>             Maximum requests in flight [default: 100]
      --request-timeout <DURATION>  Give up on a request after this long, retries included, e.g. 10s or 1m [default: 10s]
      --max-cost <DOLLARS|none>     Stop sending requests once this run's reported cost reaches this many US dollars [default: none]
      --max-tokens <COUNT|none>     Stop sending requests once this run's reported tokens reach COUNT, e.g. 250k or 5M [default: none]
      --max-time <DURATION|none>    Stop the run once it has taken this long, e.g. 90s, 10m or 1h30m [default: none]
)";

// The last option line of filter and map: -h names what --help adds.
const std::string kRunHelpLine = "  -h, --help                        Print help\n";
// It has the same column as kRunHelpLine, so the option descriptions stay aligned in both forms.
const std::string kRunSeeMoreLine = "  -h, --help                        Print help (see more with '--help')\n";

// Ends with kRunOptions and no -h line; the short and long forms add kRunSeeMoreLine or
// kRunHelpLine after it.
const std::string kFilterBody = R"(Usage: tolvane filter [OPTIONS] <QUESTION> [FILES]...

Arguments:
  <QUESTION>  The yes/no question asked about every record
  [FILES]...  Files to read records from, in order; none or - reads standard input

Options:
      --threshold <P>               Keep a record when the probability of yes is at least this (0 to 1) [default: 0.5]
)" + kRunOptions;

// The leading newline leaves a blank line between the -h line and the examples.
const std::string kFilterExamples = R"(
Examples:
  git ls-files | tolvane filter "Does this file parse command line arguments?" --read-files
  tolvane filter "Is this line an error worth a closer look?" app.log | head -20
)";

// The short filter help runs from the about line through the body, the see-more line and the
// examples. It has no description paragraph and no exit status section.
const std::string kFilterShortHelp = kFilterAbout + kFilterBody + kRunSeeMoreLine + kFilterExamples;

// The long form puts a description paragraph between the about line and the usage, ending in two
// newlines, and puts an exit status section before the examples.
const std::string kFilterLongHelp = kFilterAbout +
    "Like grep, but the match is a question: prints the lines answered yes, unchanged and in input order. "
    "With --read-files, each line is a file path and the file's path and content are judged. A one-line "
    "summary goes to standard error.\n\n" +
    kFilterBody + kRunHelpLine + R"(
Exit status:
  0  at least one record was kept
  1  no record was kept
  2  a record failed, or an error stopped the run
  3  a limit stopped the run early; standard error names the line to resume from
)" + kFilterExamples;

// Map's long help is a single text, with kRunOptions and kRunHelpLine joined in after the -f line.
// Its exit status section has no code 1.
const std::string kMapLongHelp = R"(Ask several typed questions about every record and print the answers as JSON lines

Each record is sent once with all the questions. Prints one JSON line per record, in input order, as soon as it is answered: pipe it through jq to select and project. With --read-files, each line is a file path and the file's path and content are judged. A one-line summary goes to standard error.

Usage: tolvane map [OPTIONS] <--questions <JSON>|--questions-file <FILE>> [FILES]...

Arguments:
  [FILES]...  Files to read records from, in order; none or - reads standard input

Options:
  -q, --questions <JSON>            The questions as JSON (format below)
  -f, --questions-file <FILE>       Read the questions from this JSON file (format below)
)" + kRunOptions + kRunHelpLine + R"(
Questions (-q or -f): a JSON object of named questions in Kestrin's Mardel format, e.g.
  {"relevant": {"type": "noul", "instructions": "Worth a closer look?"},
   "kind": {"type": "choice", "instructions": "What kind?", "criteria": {"flaky": "timing", "real": "bug"}},
   "severity": {"type": "score", "instructions": "How severe?", "criteria": ["low", "medium", "high"]}}
A noul is yes/no, a choice picks one of 1-255 options, a score rates on 2-10 levels (low to high).

Output, one JSON line per record: {"record": "<line>", "answers": {"<name>": {...}, ...}}
or {"record": "<line>", "outcome": "skipped" | "failed", "reason": "<why>"}

Exit status:
  0  no record failed
  2  a record failed, or an error stopped the run
  3  a limit stopped the run early; standard error names the line to resume from

Examples:
  tolvane map -f triage.json failures.log | jq -r 'select(.answers.kind.choice == "flaky") | .record'
  tolvane map -q '{"error": {"type": "noul", "instructions": "Is this line an error?"}}' app.log
)";

namespace {

// The end of the help of config, whose -h line differs between -h and --help.
std::string config_commands(const std::string& help) {
  // `help` lands on the same line as "-h, --help  "; with kSeeMore the line reads "-h, --help
  // Print help (see more with '--help')".
  return R"(Usage: tolvane config <COMMAND>

Options:
  -h, --help  )" + help + R"(

Commands:
  list   Print every setting with its value and where it comes from, as TOML
  get    Print the value of one setting
  set    Store a setting in the config file, checked like the option
  unset  Remove a setting from the config file, so its default applies again
  path   Print the path of the config file, whether or not it exists
  help   Print this message or the help of the given subcommand(s)
)";
}

}  // namespace

// The short config help is the about line, a blank line, then the usage and commands.
const std::string kConfigShortHelp = "Show or change the defaults for filter and map in the user config file\n\n" +
                                     config_commands(kSeeMore);

// The long form adds paragraphs on keys, provider prefixes and where the file lives. A blank line
// then separates them from config_commands("Print help").
const std::string kConfigLongHelp = R"(Show or change the defaults for filter and map in the user config file

Each option of filter and map that has a default is a key of the same name, such as max-cost.
provider is the service answering: openrouter (default) or kestrin, Kestrin's own API.
base-url is the service's address (default https://openrouter.ai/api, or
https://api.kestrin.dev with provider kestrin). An option on the command line beats the file,
and the file beats the built-in default.

A key prefixed with a provider applies only while that provider is in use and beats the same key
without prefix, e.g. tolvane config set openrouter.max-cost 0.5 or kestrin.model zenth-1.13.0.
The file keeps them in an [openrouter] or a [kestrin] section.

The file is config.toml in the user config directory: %APPDATA%\tolvane on Windows,
$XDG_CONFIG_HOME/tolvane or ~/.config/tolvane elsewhere. TOLVANE_CONFIG names another file.

)" + config_commands("Print help");

namespace {

// Has the same shape as config_commands: the `help` wording ends the -h line.
std::string auth_commands(const std::string& help) {
  return R"(Usage: tolvane auth <COMMAND>

Options:
  -h, --help  )" + help + R"(

Commands:
  set-key     Read the API key from standard input and store it in the keychain, replacing a stored key
  remove-key  Remove the stored API key from the keychain
  help        Print this message or the help of the given subcommand(s)
)";
}

}  // namespace

// The short about line says only "the API key"; the long form names the configured provider.
const std::string kAuthShortHelp = "Store or remove the API key in the system keychain\n\n" + auth_commands(kSeeMore);

// Like the long config help, this ends its examples with a blank line before the usage block.
const std::string kAuthLongHelp = R"(Store or remove the API key of the configured provider in the system keychain

Each provider has its own key. filter and map take it from OPENROUTER_API_KEY (provider
openrouter) or KESTRIN_API_KEY (provider kestrin) when that is set, otherwise from the keychain:
Credential Manager on Windows, the login keychain on macOS, the Secret Service on Linux.

Examples:
  tolvane auth set-key
  echo "$OPENROUTER_API_KEY" | tolvane auth set-key
  tolvane config set provider kestrin && echo "$KESTRIN_API_KEY" | tolvane auth set-key

)" + auth_commands("Print help");

// The only help for set-key here is the long form, whose -h line is plain "Print help".
const std::string kSetKeyLongHelp = R"(Read the API key from standard input and store it in the keychain, replacing a stored key

On a terminal it asks for the key and hides the typing; a piped key is read without asking.

Usage: tolvane auth set-key

Options:
  -h, --help  Print help

Example:
  echo "$OPENROUTER_API_KEY" | tolvane auth set-key
)";

// Lists the eight keys in alphabetical order.
const std::string kConfigSetHelp = R"(Store a setting in the config file, checked like the option

Usage: tolvane config set <KEY> <VALUE>

Arguments:
  <KEY>    base-url, concurrency, max-cost, max-time, max-tokens, model, provider, request-timeout
  <VALUE>  The value, written as for the option, e.g. 20s or none

Options:
  -h, --help  Print help
)";

// For example, usage_error("x", "tolvane filter <QUESTION>") gives "error: x", a blank line,
// "Usage: tolvane filter <QUESTION>", a blank line, then the --help hint ending in a newline.
std::string usage_error(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// The same layout as usage_error but without the usage block, so only a blank line separates the
// message from the hint.
std::string value_error(const std::string& message) {
  return "error: " + message + "\n\nFor more information, try '--help'.\n";
}
