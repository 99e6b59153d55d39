#include "server/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <sstream>
#include <vector>

#include "core/base/unicode.h"

namespace server {
namespace {

/// One option's help: the short text (-h) and, where it says more, the long (--help).
struct Help {
  std::string_view brief;
  std::string_view more = {};  // the paragraph --help adds after a blank line
};

constexpr Help kConfigHelp = {"Path to the server configuration file (TOML)",
                              "Required unless `--check-mods` or `--create-mod` is given."};
constexpr Help kCheckHelp = {
    "Validate a mod directory and exit, without touching a world",
    "Loads, resolves, and runs the registration window in a dry-run sandbox. Exits 0 if every "
    "mod is usable and 1 otherwise, so CI can gate on it."};
constexpr Help kCreateHelp = {
    "Start a new mod from the template and exit",
    "Writes `<dir>/<id>/`: the manifest, an init.lua touring the API, a texture, a sound, the "
    "editor config, and the API stubs and AGENTS.md vendored from `api/`. Then checks it the "
    "way `--check-mods` would, and exits 0 only if that check passes."};
constexpr Help kIntoHelp = {"Where `--create-mod` puts the new directory. Default: here"};
constexpr Help kNameHelp = {"The new mod's display name. Default: made from the id"};
constexpr Help kLicenseHelp = {"The SPDX licence identifier the new mod's files carry. Default: MIT"};
constexpr Help kCopyrightHelp = {
    "The copyright holder the new mod's headers name. Default: \"<name> authors\""};

/// The help listing: option names in one column ("-h, --help", "    --config <path>"),
/// descriptions beside them from `kDescriptionColumn`, paragraphs wrapped so that no line
/// passes `kHelpWidth` columns and kept apart by an empty line. No constraint notes: the
/// long help says them in words.
class HelpFormatter : public CLI::Formatter {
 public:
  static constexpr std::size_t kHelpWidth = 80;
  static constexpr std::size_t kDescriptionColumn = 28;

  std::string make_option(const CLI::Option* opt, bool /*is_positional*/) const override {
    std::string names = opt->get_snames().empty() ? "    " : "-" + opt->get_snames()[0] + ", ";
    names += "--" + opt->get_lnames()[0];
    if (!opt->get_type_name().empty()) names += " <" + opt->get_type_name() + ">";
    std::string out = "  " + names;
    const std::string indent(kDescriptionColumn, ' ');
    bool first = true;
    for (const std::string& line : wrap(opt->get_description())) {
      if (first && out.size() + 2 <= kDescriptionColumn) {
        out.append(kDescriptionColumn - out.size(), ' ');
      } else if (first) {
        out += "\n" + indent;
      } else {
        out += line.empty() ? "\n" : "\n" + indent;
      }
      out += line;
      first = false;
    }
    return out + "\n";
  }

 private:
  /// The paragraphs (split at empty lines) as lines of at most the description's width;
  /// an empty line between two paragraphs.
  static std::vector<std::string> wrap(const std::string& text) {
    constexpr std::size_t kWidth = kHelpWidth - kDescriptionColumn;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find("\n\n", start);
      if (end == std::string::npos) end = text.size();
      if (!lines.empty()) lines.emplace_back();
      std::istringstream words(text.substr(start, end - start));
      std::string word, line;
      while (words >> word) {
        if (!line.empty() && line.size() + 1 + word.size() > kWidth) {
          lines.push_back(std::move(line));
          line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
      }
      lines.push_back(std::move(line));
      start = end + 2;
    }
    return lines;
  }
};

std::string describe(const Help& help, bool long_help) {
  if (!long_help || help.more.empty()) return std::string(help.brief);
  return std::string(help.brief) + ".\n\n" + std::string(help.more);
}

/// Whether --help comes before any "--" (the parser picks the help texts before it runs).
bool wants_long_help(std::span<const std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    if (args[i] == "--help") return true;
  }
  return false;
}

/// One option that takes exactly one value and may be given once.
CLI::Option* single(CLI::App& app, const std::string& flag, std::string& into,
                    const std::string& value_name, const Help& help, bool long_help) {
  CLI::Option* option = app.add_option(flag, into, describe(help, long_help));
  option->type_name(value_name)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return option;
}

template <class T>
std::optional<T> given(const CLI::Option* option, const std::string& value) {
  if (option->count() == 0) return std::nullopt;
  return T(value);
}

CliExit usage_error(const CLI::App& app, std::string_view message) {
  return CliExit{2, {}, "error: " + std::string(message) + "\n\n" + app.help("", CLI::AppFormatMode::Normal)};
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  const bool long_help = wants_long_help(args);
  CLI::App app{"Headless Orrvik voxel engine server", "server"};
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", long_help ? "Print help" : "Print help (see more with '--help')");
  app.set_version_flag("-V,--version", std::string(kVersion), "Print version");
  // Raw texts; which options were given is asked of the parser afterwards.
  std::array<std::string, 7> raw;
  auto* config = single(app, "--config", raw[0], "path", kConfigHelp, long_help);
  auto* check = single(app, "--check-mods", raw[1], "dir", kCheckHelp, long_help);
  auto* create = single(app, "--create-mod", raw[2], "id", kCreateHelp, long_help);
  check->excludes(config);
  create->excludes(config)->excludes(check);
  auto* into = single(app, "--into", raw[3], "dir", kIntoHelp, long_help)->needs(create);
  auto* name = single(app, "--name", raw[4], "name", kNameHelp, long_help)->needs(create);
  auto* license = single(app, "--license", raw[5], "spdx", kLicenseHelp, long_help)->needs(create);
  auto* copyright =
      single(app, "--copyright", raw[6], "holder", kCopyrightHelp, long_help)->needs(create);

  std::vector<std::string> reversed(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::reverse(reversed.begin(), reversed.end());  // CLI11 takes the arguments back to front
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help(), {}};
  } catch (const CLI::CallForVersion&) {
    return CliExit{0, "server " + std::string(kVersion) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e.what());
  }
  if (config->count() == 0 && check->count() == 0 && create->count() == 0)
    return usage_error(app, "the following required argument was not provided: --config <path>");
  for (std::size_t i : {2u, 4u, 5u, 6u}) {  // the text values
    if (orrvik_core::unicode::first_invalid_utf8(raw[i]))
      return usage_error(app, "invalid UTF-8 was detected in one or more arguments");
  }
  Cli cli;
  cli.config = given<std::filesystem::path>(config, raw[0]);
  cli.check_mods = given<std::filesystem::path>(check, raw[1]);
  cli.create_mod = given<std::string>(create, raw[2]);
  cli.into = given<std::filesystem::path>(into, raw[3]);
  cli.name = given<std::string>(name, raw[4]);
  cli.license = given<std::string>(license, raw[5]);
  cli.copyright = given<std::string>(copyright, raw[6]);
  return cli;
}

}  // namespace server
