// CLI11's inlined string handling trips -Wnull-dereference in g++ 12 (a false positive inside
// its own headers); this is the one file that includes CLI11, so the warning is off here.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cassert>
#include <utility>

#include "cli/decimal.h"
#include "cli/standard_streams.h"
#include "text/utf8_text.h"
#include "platform/terminal.h"

namespace quarry::tools::cli {
namespace {

// Help entries show the value name and, where there is one, the default and the possible
// values; CLI11's own decoration (type names, "REQUIRED", "Excludes: ...") is left out.
class HelpFormatter final : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(34); }

  // Only the value name is shown; positionals and options without value text get nothing, so
  // CLI11's type names never appear.
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_positional() || option->get_option_text().empty()) return {};
    return " " + option->get_option_text();
  }

  // One blank line between the about text, the usage line and each section.
  std::string make_description(const CLI::App* app) const override {
    std::string text = CLI::Formatter::make_description(app);
    return text.empty() ? text : text + "\n";
  }

  std::string make_positionals(const CLI::App* app) const override {
    std::string text = CLI::Formatter::make_positionals(app);
    return text.empty() ? text : "\n" + text + "\n";
  }

  // A heading plus each entry from make_option, with no further decoration.
  std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override {
    std::string text = group + ":\n";
    for (const CLI::Option* option : opts) text += make_option(option, is_positional);
    return text;
  }
};

// An empty string is how a CLI11 validator reports success, so a parsable piece returns nothing.
[[nodiscard]] std::string unsigned_problem(const std::string& piece) {
  const auto parsed = parse_unsigned_decimal(piece);
  if (parsed) return {};
  return fmt::format("invalid value '{}': {}", piece, describe(parsed.error()));
}

// The empty description keeps the validator's own text out of the help entry.
[[nodiscard]] CLI::Validator unsigned_validator() {
  return {[](std::string& value) { return unsigned_problem(value); }, "", "unsigned"};
}

// Every comma-separated piece must parse, and the first bad piece is reported: "1,x,3" names 'x'.
[[nodiscard]] CLI::Validator unsigned_list_validator() {
  return {[](std::string& value) {
            for (const std::string& piece : split_list_value(value)) {
              std::string problem = unsigned_problem(piece);
              if (!problem.empty()) return problem;
            }
            return std::string{};
          },
          "", "unsigned-list"};
}

// The rejected value is shown lossily, so the error message is itself valid UTF-8.
[[nodiscard]] CLI::Validator utf8_validator() {
  return {[](std::string& value) {
            if (is_well_formed_utf8(value)) return std::string{};
            return fmt::format("invalid UTF-8 in value '{}'", to_utf8_lossy(value));
          },
          "", "utf8"};
}

[[nodiscard]] CLI::Validator non_empty_validator() {
  return {[](std::string& value) { return value.empty() ? std::string("a value is required") : std::string{}; }, "",
          "non-empty"};
}

[[nodiscard]] std::uint64_t parse_checked(const std::string& text) {
  // The validators ran on every given value and defaults are our own constants, so this
  // cannot fail; 0 keeps release builds defined if a caller breaks that promise.
  const auto parsed = parse_unsigned_decimal(text);
  assert(parsed.has_value());
  return parsed.value_or(0);
}

// Joins the choices as "a, b, c"; an empty list gives an empty string.
[[nodiscard]] std::string join_choices(const std::vector<std::string>& choices) {
  std::string out;
  for (const std::string& choice : choices) {
    if (!out.empty()) out.append(", ");
    out.append(choice);
  }
  return out;
}

}  // namespace

// There is always at least one piece, and empty pieces are kept: "" gives [""], and "a,,b," gives
// ["a", "", "b", ""].
std::vector<std::string> split_list_value(std::string_view value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.emplace_back(value.substr(start));
      return pieces;
    }
    pieces.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

// app_ is built from spec_'s fields, so spec_ must be declared before app_ in the class.
// Windows-style "/x" options are off, unrecognised arguments are an error, and positionals may
// appear between options.
Command::Command(CommandSpec spec) : spec_(std::move(spec)), app_(std::make_unique<CLI::App>(spec_.about, spec_.name)) {
  app_->formatter(std::make_shared<HelpFormatter>());
  app_->set_help_flag("-h,--help", "Print help");
  app_->set_version_flag("-V,--version", spec_.name + " " + spec_.version, "Print version");
  app_->allow_windows_style_options(false);
  app_->allow_extras(false);
  app_->positionals_at_end(false);
}

Command::~Command() = default;

// The check is wrapped as a CLI11 validator; it may read the value but not change it.
void Command::add_check(Argument* argument, std::function<std::string(const std::string& value)> check) {
  argument->check(CLI::Validator([check = std::move(check)](std::string& value) { return check(value); }, "", "custom"));
}

// Each argument excludes the other, so the conflict is reported in whichever order they are given.
void Command::conflict(Argument* a, Argument* b) {
  a->excludes(b);
  b->excludes(a);
}

// Options in the order CLI11 met them on the command line.
std::vector<const Argument*> Command::parse_order() const {
  std::vector<const Argument*> order;
  for (const CLI::Option* option : app_->parse_order()) order.push_back(option);
  return order;
}

// The Throw policy makes a second occurrence a parse error; recording the option lets explain name
// it instead of repeating CLI11's wording.
CLI::Option* Command::remember_once(CLI::Option* option) {
  option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  once_options_.push_back(option);
  return option;
}

// Exactly one required value. The finisher writes `target` only after a successful parse, so
// `target` must outlive this Command's parse call.
CLI::Option* Command::add_positional_path(const std::string& value_name, std::string& target, const std::string& help,
                                          EmptyPath empty) {
  CLI::Option* option = app_->add_option(value_name, help)->required()->expected(1);
  if (empty == EmptyPath::Reject) option->check(non_empty_validator());
  finishers_.push_back([option, &target] { target = option->results().front(); });
  return option;
}

// Every value, in order, goes to `target`, and each one must be non-empty.
CLI::Option* Command::add_positional_paths(const std::string& value_name, std::vector<std::string>& target,
                                           const std::string& help) {
  CLI::Option* option = app_->add_option(value_name, help)->required()->expected(-1);  // one or more
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  option->check(non_empty_validator());
  finishers_.push_back([option, &target] { target = option->results(); });
  return option;
}

// A flag is true when it appears at least once; appearing twice is an error through remember_once.
CLI::Option* Command::add_flag(const std::string& names, bool& target, const std::string& help,
                               const std::string& group) {
  CLI::Option* option = app_->add_flag(names, help)->group(group);
  flags_.push_back(option);
  remember_once(option);
  finishers_.push_back([option, &target] { target = option->count() > 0; });
  return option;
}

// `target` is left untouched when the option is absent, so a caller's earlier value survives.
CLI::Option* Command::add_unsigned(const std::string& names, std::optional<std::uint64_t>& target,
                                   const std::string& value_name, const std::string& help, const std::string& group) {
  CLI::Option* option = app_->add_option(names, help)->group(group)->option_text(value_name)->expected(1);
  option->check(unsigned_validator());
  remember_once(option);
  finishers_.push_back([option, &target] {
    if (option->count() > 0) target = parse_checked(option->results().front());
  });
  return option;
}

// The default text is both shown in the help and parsed when the option is absent, so it must be a
// valid unsigned decimal or parse_checked's assert fires.
CLI::Option* Command::add_unsigned(const std::string& names, std::uint64_t& target, const std::string& value_name,
                                   std::string_view default_text, const std::string& help, const std::string& group) {
  CLI::Option* option = app_->add_option(names, help)
                            ->group(group)
                            ->option_text(fmt::format("{} [default: {}]", value_name, default_text))
                            ->expected(1);
  option->check(unsigned_validator());
  remember_once(option);
  finishers_.push_back([option, &target, fallback = std::string(default_text)] {
    target = parse_checked(option->count() > 0 ? option->results().front() : fallback);
  });
  return option;
}

// Not registered through remember_once, so the option may repeat. Every occurrence is split on
// commas and appended: "--x 1,2 --x 3" gives [1, 2, 3].
CLI::Option* Command::add_unsigned_list(const std::string& names, std::optional<std::vector<std::uint64_t>>& target,
                                        const std::string& value_name, const std::string& help,
                                        const std::string& group) {
  CLI::Option* option = app_->add_option(names, help)->group(group)->option_text(value_name)->expected(1);
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  option->check(unsigned_list_validator());
  finishers_.push_back([option, &target] {
    if (option->count() == 0) return;
    std::vector<std::uint64_t> values;
    for (const std::string& raw : option->results()) {
      for (const std::string& piece : split_list_value(raw)) values.push_back(parse_checked(piece));
    }
    target = std::move(values);
  });
  return option;
}

// Like add_unsigned_list, but the pieces are kept as text, untrimmed and possibly empty.
CLI::Option* Command::add_text_list(const std::string& names, std::optional<std::vector<std::string>>& target,
                                    const std::string& value_name, const std::string& help,
                                    const std::string& group) {
  CLI::Option* option = app_->add_option(names, help)->group(group)->option_text(value_name)->expected(1);
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  option->check(utf8_validator());
  finishers_.push_back([option, &target] {
    if (option->count() == 0) return;
    std::vector<std::string> values;
    for (const std::string& raw : option->results()) {
      for (std::string& piece : split_list_value(raw)) values.push_back(std::move(piece));
    }
    target = std::move(values);
  });
  return option;
}

CLI::Option* Command::add_text(const std::string& names, std::optional<std::string>& target,
                               const std::string& value_name, const std::string& help, const std::string& group) {
  CLI::Option* option = app_->add_option(names, help)->group(group)->option_text(value_name)->expected(1);
  option->check(utf8_validator());
  remember_once(option);
  finishers_.push_back([option, &target] {
    if (option->count() > 0) target = option->results().front();
  });
  return option;
}

// Unlike add_text, there is no UTF-8 check, because a path keeps the operating system's bytes;
// only an empty value is refused.
CLI::Option* Command::add_path(const std::string& names, std::optional<std::string>& target,
                               const std::string& value_name, const std::string& help, const std::string& group) {
  CLI::Option* option = app_->add_option(names, help)->group(group)->option_text(value_name)->expected(1);
  option->check(non_empty_validator());
  remember_once(option);
  finishers_.push_back([option, &target] {
    if (option->count() > 0) target = option->results().front();
  });
  return option;
}

// The validator lambda copies `choices` before the finisher below moves them, so these two steps
// must stay in this order. The finisher stores the default first and then the position of the
// exact match.
CLI::Option* Command::add_choice(const std::string& names, std::size_t& target, std::vector<std::string> choices,
                                 std::size_t default_choice, const std::string& value_name, const std::string& help,
                                 const std::string& group) {
  assert(default_choice < choices.size());
  const std::string listed = join_choices(choices);
  CLI::Option* option =
      app_->add_option(names, help)
          ->group(group)
          ->option_text(fmt::format("{} [default: {}] [possible values: {}]", value_name, choices[default_choice], listed))
          ->expected(1);
  option->check(CLI::Validator(
      [choices, listed](std::string& value) {
        for (const std::string& choice : choices) {
          if (choice == value) return std::string{};
        }
        return fmt::format("invalid value '{}' [possible values: {}]", to_utf8_lossy(value), listed);
      },
      "", "choice"));
  remember_once(option);
  finishers_.push_back([option, &target, choices = std::move(choices), default_choice] {
    target = default_choice;
    if (option->count() == 0) return;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      if (choices[i] == option->results().front()) target = i;
    }
  });
  return option;
}

// Index 0, the program name, is skipped, and scanning stops at "--". "--verbose=yes" returns
// "--verbose". A short form counts only with a single letter, as in "-v=x"; "-vq=x" is passed
// over.
std::optional<std::string> Command::find_flag_with_value(std::span<const char* const> args) const {
  // CLI11 lets "--flag=value" set a flag from its value; our flags take none.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    const std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos || arg.size() < 2 || arg[0] != '-') continue;
    const bool is_long = arg.starts_with("--");
    const std::string_view name = arg.substr(is_long ? 2 : 1, eq - (is_long ? 2 : 1));
    if (!is_long && name.size() != 1) continue;
    for (const CLI::Option* flag : flags_) {
      const bool match = is_long ? flag->check_lname(std::string(name)) : flag->check_sname(std::string(name));
      // The returned text is the argument up to "=", as the user typed it.
      if (match) return std::string(arg.substr(0, eq));
    }
  }
  return std::nullopt;
}

std::string Command::help_text() const { return app_->help(); }

// Falls back to a bare line when the formatter is not a CLI::Formatter; with HelpFormatter
// installed, make_usage is used.
std::string Command::usage_line() const {
  const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app_->get_formatter());
  return formatter ? formatter->make_usage(app_.get(), spec_.name) : std::string("Usage: " + spec_.name + "\n");
}

// Null when no non-positional option has this letter.
CLI::Option* Command::short_option(char name) const {
  const std::string text(1, name);
  for (CLI::Option* option : app_->get_options()) {
    if (!option->get_positional() && option->check_sname(text)) return option;
  }
  return nullptr;
}

std::vector<std::string> Command::attach_short_values(std::span<const char* const> args) const {
  // CLI11 takes everything after a short option's letter as its value, so "-p=never" would
  // hand it "=never"; a value after "=" is as good as one attached directly.
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  bool next_is_value = false;  // the argument before takes this one as its value
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // The program name, anything after "--", and the value of the previous option are all copied
    // as they are. After "--out", for example, "-x=1" stays "-x=1".
    if (i == 0 || options_ended || next_is_value) {
      next_is_value = false;
      out.push_back(std::move(arg));
      continue;
    }
    // The "--" itself is also passed through unchanged.
    if (arg == "--") options_ended = true;
    if (options_ended) {
      out.push_back(std::move(arg));
      continue;
    }
    if (arg.starts_with("--")) {
      const CLI::Option* option = app_->get_option_no_throw(arg);
      // The lookup is by the whole argument, so "--out=x" is not found and the next argument is
      // not taken as its value.
      next_is_value = option != nullptr && option->get_items_expected_max() > 0;
      out.push_back(std::move(arg));
      continue;
    }
    // A cluster of flags, perhaps ended by one option that takes the rest as its value: the
    // value after "=" becomes the next argument, so that an empty one stays empty.
    std::optional<std::string> value;
    // Walks the letters of a cluster such as "-vp=never". An unknown letter stops the walk and
    // leaves the argument for CLI11 to report. Flags are stepped over; the first letter that takes
    // a value ends the walk. If it is the last letter, the next argument is its value; if "="
    // follows, "-vp=never" becomes "-vp" plus "never", and "-p=" becomes "-p" plus "". Any other
    // attached text is left as CLI11 reads it.
    for (std::size_t k = 1; arg.size() >= 2 && arg[0] == '-' && k < arg.size(); ++k) {
      const CLI::Option* option = short_option(arg[k]);
      if (option == nullptr) break;
      if (option->get_items_expected_max() == 0) continue;
      if (k + 1 == arg.size()) {
        next_is_value = true;
      } else if (arg[k + 1] == '=') {
        value = arg.substr(k + 2);
        arg.resize(k + 1);
      }
      break;
    }
    out.push_back(std::move(arg));
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

std::string Command::explain(const CLI::ParseError& error) const {
  const std::string name = error.get_name();
  const std::string what = error.what();
  if (name == "ArgumentMismatch") {
    // CLI11 words a repeated option as "At Most 1 required but received 2"; say what happened.
    for (const CLI::Option* option : once_options_) {
      // Only the first option found with more than one occurrence is named.
      if (option->count() > 1) return fmt::format("the argument '{}' cannot be used more than once", option->get_name());
    }
    // And an option left without its value as "{name}: 1 required {type} missing".
    const std::size_t colon = what.find(": ");
    if (colon != std::string::npos && what.ends_with(" missing")) {
      if (const CLI::Option* option = app_->get_option_no_throw(what.substr(0, colon))) {
        return fmt::format("the argument '{}' requires a value but none was given", option->get_name());
      }
    }
  }
  // CLI11 checks the required arguments before it looks at the ones it did not recognise,
  // so a lone "-x" would say "PATH is required"; name the argument, as it does otherwise.
  if (name == "RequiredError") {
    // remaining(false) lists the arguments CLI11 did not match; ExtrasError supplies its usual
    // wording for them.
    const std::vector<std::string> extras = app_->remaining(false);
    if (!extras.empty()) return CLI::ExtrasError(extras).what();
  }
  return what;
}

std::string Command::usage_message(std::string_view message) const {
  // "error:" is painted red only when standard error takes colours; the message is shown lossily
  // as UTF-8.
  const bool color = quarry::platform::colors_enabled(quarry::platform::StdStream::Err);
  const std::string prefix =
      color ? quarry::platform::paint("error:", {quarry::platform::Color::Red, quarry::platform::Color::None, true})
            : std::string("error:");
  return fmt::format("{} {}\n\n{}\nRun with --help for more information.\n", prefix, to_utf8_lossy(message),
                     usage_line());
}

// A value given to a flag is reported before any rewriting. Help and version print to standard
// output and return 0. A parse error prints to standard error and returns kUsageErrorStatus. Only
// a successful parse runs the finishers and returns none, meaning the program carries on; on the
// other paths no target is written.
std::optional<int> Command::parse(std::span<const char* const> args) {
  const auto usage_error = [this](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return kUsageErrorStatus;
  };

  if (const auto flag = find_flag_with_value(args)) {
    return usage_error(usage_message(fmt::format("the flag '{}' takes no value", *flag)));
  }
  // argv holds pointers into `attached`, which must stay alive until app_->parse returns.
  const std::vector<std::string> attached = attach_short_values(args);
  std::vector<const char*> argv;
  argv.reserve(attached.size());
  for (const std::string& arg : attached) argv.push_back(arg.c_str());
  try {
    app_->parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    (void)write_stdout(help_text());  // a failed write is reported when the program ends
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    (void)write_stdout(help_text());
    return 0;
  } catch (const CLI::CallForVersion&) {
    (void)write_stdout(spec_.name + " " + spec_.version + "\n");
    return 0;
  } catch (const CLI::ParseError& error) {
    return usage_error(usage_message(explain(error)));
  }
  for (const auto& finish : finishers_) finish();
  return std::nullopt;
}

}  // namespace quarry::tools::cli
