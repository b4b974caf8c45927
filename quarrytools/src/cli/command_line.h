// The declarative command lines of quarry-export and quarry-probe, on top of CLI11.
//
// CLI11's defaults differ from what our programs promise, so every argument is declared
// through this class:
//   * numbers go through our strict decimal parser (cli/decimal.h), not CLI11's, which
//     accepts "0x10", octal and wrapped negatives;
//   * a flag or single-value option may appear once; a second occurrence, or a value given to
//     a flag ("--json=true"), is a usage error;
//   * list options append every occurrence, and each value is split at every "," with empty
//     pieces kept ("a,,b" is three values) and nothing trimmed;
//   * text values must be valid UTF-8; paths may be any non-empty byte string;
//   * help and version print on standard output and end with status 0; a usage error prints
//     "error: {message}", the usage line and a hint on standard error and ends with status 2.
//
// Targets are written only after a successful parse.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CLI {
class App;
class Option;
class ParseError;
}  // namespace CLI

namespace quarry::tools::cli {

/// An argument of a Command, as returned by its add_ functions (opaque outside this module).
using Argument = CLI::Option;

/// The exit status after a usage error.
inline constexpr int kUsageErrorStatus = 2;

struct CommandSpec {
  std::string name;     // shown in usage and version: "{name} {version}"
  std::string version;  // "0.1.0"
  std::string about;    // first line of the help
};

/// Splits a list value at every ",", keeping empty pieces.
[[nodiscard]] std::vector<std::string> split_list_value(std::string_view value);

class Command {
 public:
  explicit Command(CommandSpec spec);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  /// The underlying CLI11 app, for declarations this class has no helper for.
  [[nodiscard]] CLI::App& app() noexcept { return *app_; }

  /// Adds a check of every value of `argument`: `check` returns an empty text to accept the
  /// value, or the reason for the usage error ("{argument}: {reason}").
  void add_check(Argument* argument, std::function<std::string(const std::string& value)> check);

  /// Giving both arguments is a usage error.
  void conflict(Argument* a, Argument* b);
  /// The arguments in the order they appeared on the command line (one entry per
  /// occurrence), after a successful parse; for options where the later one wins.
  [[nodiscard]] std::vector<const Argument*> parse_order() const;
  [[nodiscard]] const CommandSpec& spec() const noexcept { return spec_; }

  /// Whether an empty path is a usage error or is handed to the run (which then fails to
  /// open it).
  enum class EmptyPath : std::uint8_t { Reject, Accept };

  /// A required positional taken once: any byte string (a path).
  Argument* add_positional_path(const std::string& value_name, std::string& target, const std::string& help,
                                   EmptyPath empty = EmptyPath::Reject);
  /// A required positional taken one or more times, in command-line order (paths).
  Argument* add_positional_paths(const std::string& value_name, std::vector<std::string>& target,
                                    const std::string& help);

  /// A flag, at most once, without a value.
  Argument* add_flag(const std::string& names, bool& target, const std::string& help, const std::string& group);

  /// A single unsigned decimal value, at most once.
  Argument* add_unsigned(const std::string& names, std::optional<std::uint64_t>& target,
                            const std::string& value_name, const std::string& help, const std::string& group);
  /// The same with a default: `default_text` is shown in help and parsed like a given value
  /// when the option is absent (it must parse).
  Argument* add_unsigned(const std::string& names, std::uint64_t& target, const std::string& value_name,
                            std::string_view default_text, const std::string& help, const std::string& group);

  /// Repeatable; every value split at ",", each piece an unsigned decimal number. The target
  /// stays absent unless the option is given.
  Argument* add_unsigned_list(const std::string& names, std::optional<std::vector<std::uint64_t>>& target,
                                 const std::string& value_name, const std::string& help, const std::string& group);
  /// Repeatable; every value split at ",", each piece valid UTF-8 text.
  Argument* add_text_list(const std::string& names, std::optional<std::vector<std::string>>& target,
                             const std::string& value_name, const std::string& help, const std::string& group);

  /// A single UTF-8 text value, at most once.
  Argument* add_text(const std::string& names, std::optional<std::string>& target, const std::string& value_name,
                        const std::string& help, const std::string& group);
  /// A single path value (non-empty), at most once.
  Argument* add_path(const std::string& names, std::optional<std::string>& target, const std::string& value_name,
                        const std::string& help, const std::string& group);

  /// One of `choices`, compared exactly; `target` receives the index into `choices`, or the
  /// index of `default_choice` when absent. Help lists the default and the possible values.
  Argument* add_choice(const std::string& names, std::size_t& target, std::vector<std::string> choices,
                          std::size_t default_choice, const std::string& value_name, const std::string& help,
                          const std::string& group);

  /// Runs `fn` after a successful parse, once every target is written (for conversions
  /// that the declarations do not express).
  void on_success(std::function<void()> fn) { finishers_.push_back(std::move(fn)); }

  /// Parses `args` (args[0] is the program path). Returns nothing when the program should
  /// go on, or the exit status when it must end now: 0 after help or version (printed on
  /// standard output), kUsageErrorStatus after a usage error (printed on standard error).
  [[nodiscard]] std::optional<int> parse(std::span<const char* const> args);

  /// The text of the help (what -h prints) and of the usage line.
  [[nodiscard]] std::string help_text() const;
  [[nodiscard]] std::string usage_line() const;

 private:
  Argument* remember_once(Argument* option);
  [[nodiscard]] std::string explain(const CLI::ParseError& error) const;
  [[nodiscard]] std::string usage_message(std::string_view message) const;
  [[nodiscard]] std::optional<std::string> find_flag_with_value(std::span<const char* const> args) const;
  [[nodiscard]] CLI::Option* short_option(char name) const;
  /// The arguments with "=" removed between a short option and its value ("-p=never" as
  /// "-pnever"), arguments that are values of the option before them left alone.
  [[nodiscard]] std::vector<std::string> attach_short_values(std::span<const char* const> args) const;

  CommandSpec spec_;
  std::unique_ptr<CLI::App> app_;
  std::vector<Argument*> once_options_;
  std::vector<Argument*> flags_;
  std::vector<std::function<void()>> finishers_;  // run after a successful parse
};

}  // namespace quarry::tools::cli
