// Writes keplux's shell completions (bash, zsh, fish) and the manual pages of keplux and
// keplux-dev-gateway from the option table, so what the shells offer and what the pages say is
// what the parsers accept. Run by the build:
//
//   generate_docs TEMPLATE_DIR OUT_DIR VERSION
//
// TEMPLATE_DIR holds keplux.1.in and keplux-dev-gateway.1.in: the prose of each page, with
// lines such as "@COMMANDS@" where the generated parts go. OUT_DIR receives man/keplux.1,
// man/keplux-dev-gateway.1, completions/keplux.bash, completions/_keplux and
// completions/keplux.fish.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/option_table.h"

namespace keplux::docs {
namespace {

using grammar::Cmd;
using grammar::CmdSet;
using grammar::CommandInfo;
using grammar::OptionInfo;
using grammar::Value;

// ---------------------------------------------------------------------------------------------
// Reading the table

// "app new", "health", or "" for the program alone.
std::string command_words(const CommandInfo& info) {
  std::string out(info.group);
  if (!out.empty() && !info.word.empty()) out += ' ';
  out += info.word;
  return out;
}

bool accepts(const OptionInfo& option, Cmd id) {
  return (option.accepted_by & grammar::cmd_bit(id)) != 0;
}

// The options `id` takes, the help option first when it is one of them.
std::vector<const OptionInfo*> options_of(Cmd id) {
  std::vector<const OptionInfo*> out;
  if (accepts(grammar::help_option(), id)) out.push_back(&grammar::help_option());
  for (const OptionInfo& option : grammar::options()) {
    if (accepts(option, id)) out.push_back(&option);
  }
  return out;
}

std::vector<std::string_view> spellings(const OptionInfo& option) {
  std::vector<std::string_view> out;
  if (!option.short_name.empty()) out.push_back(option.short_name);
  out.push_back(option.name);
  return out;
}

// The groups of top-level words: "app", "origin", "sandbox", then the single words.
std::vector<std::string_view> groups() {
  std::vector<std::string_view> out;
  for (const CommandInfo& info : grammar::commands()) {
    if (info.group.empty()) continue;
    if (std::find(out.begin(), out.end(), info.group) == out.end()) out.push_back(info.group);
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view between) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += between;
    out += item;
  }
  return out;
}

// What a shell offers for a value: files, folders, fixed words, or nothing.
enum class Offer { Nothing, Files, Folders, Words };

Offer offer_for(Value value, std::span<const std::string_view> choices) {
  switch (value) {
    // A saved app's ID or name could only be listed by reading the private store, which needs a
    // command of its own; file names are what a user most often types there instead.
    case Value::App:
    case Value::File:
    case Value::FileOrFolder: return Offer::Files;
    case Value::Folder: return Offer::Folders;
    default: return choices.empty() ? Offer::Nothing : Offer::Words;
  }
}

std::string words_of(std::span<const std::string_view> choices) {
  std::vector<std::string> items(choices.begin(), choices.end());
  return join(items, " ");
}

// ---------------------------------------------------------------------------------------------
// roff

// Text for a roff line: backslashes and hyphens escaped, a leading control character
// neutralised, and anything outside ASCII written as a named glyph so no warning is raised.
std::string roff(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c < 0x80) {
      if (out.empty() && (c == '.' || c == '\'')) out += "\\&";
      out += static_cast<char>(c);
    } else {
      // Decode one UTF-8 sequence (the table holds valid UTF-8 only).
      int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      unsigned code = c & (0x3F >> extra);
      for (int k = 0; k < extra && i + 1 < text.size(); ++k) code = (code << 6) | (text[++i] & 0x3F);
      if (code == 0x2013) {
        out += "\\(en";
      } else if (code == 0x2014) {
        out += "\\(em";
      } else {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\[u%04X]", code);
        out += buffer;
      }
    }
  }
  return out;
}

std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

std::string sentence(std::string_view help) {
  std::string out = roff(help);
  if (!out.empty() && out.back() != '.' && out.back() != ')') out += '.';
  if (!out.empty() && out.back() == ')') out += '.';
  return out;
}

// "-X, --request METHOD" in roff.
std::string option_tag(const OptionInfo& option) {
  std::vector<std::string> names;
  for (std::string_view spelling : spellings(option)) names.push_back(bold(spelling));
  std::string out = join(names, ", ");
  if (option.value != Value::None) out += " " + italic(option.placeholder);
  return out;
}

std::string command_list(CmdSet set) {
  std::vector<std::string> names;
  auto take = [&](CmdSet group, std::string name) {
    if ((set & group) == group) {
      names.push_back(std::move(name));
      set &= ~group;
    }
  };
  take(grammar::kAppCommands, "every app command");
  take(grammar::kOriginCommands, "every origin command");
  for (const CommandInfo& info : grammar::commands()) {
    if ((set & grammar::cmd_bit(info.id)) == 0) continue;
    names.push_back(info.id == Cmd::Top ? "keplux alone" : command_words(info));
  }
  return join(names, ", ");
}

std::string man_option_entry(const OptionInfo& option, bool with_commands) {
  std::string out = ".TP\n" + option_tag(option) + "\n" + sentence(option.help) + "\n";
  if (!option.same_as.empty()) out += "Another spelling of " + bold(option.same_as) + ".\n";
  if (!option.choices.empty()) {
    std::vector<std::string> words;
    for (std::string_view choice : option.choices) words.push_back(bold(choice));
    out += (option.value == Value::Choice ? "One of: " : "For example: ") + join(words, ", ") +
           ".\n";
  }
  if (with_commands) out += "Accepted by: " + roff(command_list(option.accepted_by)) + ".\n";
  return out;
}

std::string man_synopsis() {
  const OptionInfo& global = grammar::sandbox_option();
  return ".B keplux\n[" + bold(global.name) + "[" + bold("=") + italic(global.placeholder) +
         "]]\n" + italic("COMMAND") + " [" + italic("ARGUMENTS") + "] [" + italic("OPTIONS") +
         "]\n";
}

std::string man_commands() {
  std::string out;
  for (const CommandInfo& info : grammar::commands()) {
    std::string words = command_words(info);
    out += ".TP\n" + bold(words.empty() ? "keplux" : "keplux " + words);
    for (const grammar::Positional& p : info.positionals) {
      out += p.optional ? " [" + italic(p.name) + "]" : " " + italic(p.name);
    }
    out += "\n" + sentence(info.help) + "\n";
    if (!info.alias.empty()) {
      out += bold(std::string(info.group) + " " + std::string(info.alias)) +
             " is the same command.\n";
    }
    std::vector<std::string> names;
    for (const OptionInfo* option : options_of(info.id)) names.push_back(bold(option->name));
    if (!names.empty()) out += "Options: " + join(names, ", ") + ".\n";
  }
  return out;
}

std::string man_options() {
  std::string out = ".SS \"Global option\"\n";
  const OptionInfo& global = grammar::sandbox_option();
  out += ".TP\n" + bold(global.name) + "[" + bold("=") + italic(global.placeholder) + "]\n" +
         "Given as the first argument only. " + sentence(global.help) + "\n";
  out += "One of: " + bold("auto") + ", " + bold("required") + ", " + bold("off") + ".\n";

  struct Section {
    std::string_view title;
    CmdSet commands;
  };
  const Section sections[] = {
      {"Options of the program alone", grammar::cmd_bit(Cmd::Top)},
      {"Options of health, catalog and sandbox status",
       grammar::cmds(Cmd::Health, Cmd::Catalog, Cmd::SandboxStatus)},
      {"Options of the app and origin commands and tui", grammar::kAppFamily},
      {"Options of request", grammar::cmd_bit(Cmd::Request)},
  };
  out += ".SS \"Help\"\n" + man_option_entry(grammar::help_option(), false) +
         "Accepted by every command but " + bold("help") + " and " + bold("sandbox status") +
         "; with " + bold("request") + " and " + bold("tui") +
         " only as the one argument after the command.\n";
  for (const Section& section : sections) {
    out += ".SS \"" + std::string(section.title) + "\"\n";
    for (const OptionInfo& option : grammar::options()) {
      // Each row goes in the first section whose commands it serves.
      bool here = (option.accepted_by & section.commands) != 0;
      for (const Section& earlier : sections) {
        if (&earlier == &section) break;
        if ((option.accepted_by & earlier.commands) != 0) here = false;
      }
      if (here) out += man_option_entry(option, true);
    }
  }
  return out;
}

std::string gateway_synopsis() {
  std::string out = ".B keplux-dev-gateway\n";
  for (const OptionInfo& option : grammar::gateway_options()) {
    out += "[" + bold(option.name);
    if (option.value != Value::None) out += " " + italic(option.placeholder);
    out += "]\n";
  }
  return out;
}

std::string gateway_options() {
  std::string out;
  for (const OptionInfo& option : grammar::gateway_options()) {
    out += man_option_entry(option, false);
  }
  return out;
}

// The template with each marker line replaced by its generated text.
std::string fill(const std::string& text, const std::map<std::string, std::string>& parts,
                 std::string_view version) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    auto part = parts.find(line);
    if (part != parts.end()) {
      out += part->second;
      continue;
    }
    for (size_t at; (at = line.find("@VERSION@")) != std::string::npos;) {
      line.replace(at, 9, version);
    }
    out += line + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// bash

// Every way of writing the command's words: "app name" and "app title"; "health", "healthz".
std::vector<std::string> command_keys(const CommandInfo& info) {
  if (info.id == Cmd::Top) return {""};
  std::vector<std::string> keys;
  auto add = [&](std::string_view word) {
    std::string key(info.group);
    if (!key.empty()) key += ' ';
    key += word;
    keys.push_back(std::move(key));
  };
  add(info.word);
  if (!info.alias.empty()) add(info.alias);
  std::string_view hidden = info.hidden_aliases;
  while (!hidden.empty()) {
    size_t space = hidden.find(' ');
    add(hidden.substr(0, space));
    hidden = space == std::string_view::npos ? "" : hidden.substr(space + 1);
  }
  return keys;
}

// A bash case pattern matching "KEY|SUFFIX" for every key of the command.
std::string bash_pattern(const CommandInfo& info, std::string_view suffix) {
  std::vector<std::string> patterns;
  for (const std::string& key : command_keys(info)) {
    patterns.push_back("'" + key + (suffix.empty() ? "" : "|" + std::string(suffix)) + "'");
  }
  return join(patterns, "|");
}

std::string bash_offer(Offer offer, std::span<const std::string_view> choices) {
  switch (offer) {
    case Offer::Files: return "_keplux_files";
    case Offer::Folders: return "_keplux_folders";
    case Offer::Words: return "_keplux_words '" + words_of(choices) + "'";
    case Offer::Nothing: break;
  }
  return ":";
}

std::string bash_script() {
  std::vector<std::string> top;
  for (std::string_view group : groups()) top.emplace_back(group);
  for (const CommandInfo& info : grammar::commands()) {
    if (info.group.empty() && !info.word.empty()) top.emplace_back(info.word);
  }
  std::vector<std::string> top_options = {"--sandbox", "--sandbox="};
  for (const OptionInfo* option : options_of(Cmd::Top)) {
    for (std::string_view spelling : spellings(*option)) top_options.emplace_back(spelling);
  }

  std::string out =
      "# bash completion for keplux. Generated from keplux's option table; do not edit.\n"
      "\n"
      "_keplux_words() { mapfile -t COMPREPLY < <(compgen -W \"$1\" -- \"$cur\"); }\n"
      "_keplux_files() {\n"
      "  compopt -o filenames 2>/dev/null\n"
      "  mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
      "}\n"
      "_keplux_folders() {\n"
      "  compopt -o filenames 2>/dev/null\n"
      "  mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
      "}\n"
      "\n"
      "_keplux() {\n"
      "  # bash splits \"--sandbox=off\" at \"=\" (COMP_WORDBREAKS); join the pieces again so\n"
      "  # that words are the program's own arguments.\n"
      "  local words=() cword=0 i\n"
      "  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do\n"
      "    if ((i > 1)) && [[ ${COMP_WORDS[i]} == = || ${COMP_WORDS[i-1]} == = ]]; then\n"
      "      words[${#words[@]}-1]+=${COMP_WORDS[i]}\n"
      "    else\n"
      "      words+=(\"${COMP_WORDS[i]}\")\n"
      "    fi\n"
      "    ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))\n"
      "  done\n"
      "  local cur=${words[cword]} prev=${words[cword-1]}\n"
      "  COMPREPLY=()\n"
      "\n"
      "  # The global option is only ever the first argument. Its modes replace what follows\n"
      "  # the \"=\" when bash split the word there, else the whole word.\n"
      "  if ((cword == 1)) && [[ $cur == --sandbox=* ]]; then\n"
      "    local prefix=\n"
      "    [[ ${COMP_WORDS[COMP_CWORD]} == \"$cur\" ]] && prefix=--sandbox=\n"
      "    mapfile -t COMPREPLY < <(compgen -P \"$prefix\" -W '" +
      words_of(grammar::sandbox_option().choices) +
      "' -- \"${cur#--sandbox=}\")\n"
      "    return 0\n"
      "  fi\n"
      "  local n=1\n"
      "  [[ ${words[1]} == --sandbox || ${words[1]} == --sandbox=* ]] && n=2\n"
      "  if ((cword == n)); then\n"
      "    if ((n == 1)) && [[ $cur == -* ]]; then\n"
      "      _keplux_words '" + join(top_options, " ") + "'\n"
      "      [[ ${COMPREPLY[*]} == *= ]] && compopt -o nospace 2>/dev/null\n"
      "    else\n"
      "      _keplux_words '" + join(top, " ") + "'\n"
      "    fi\n"
      "    return 0\n"
      "  fi\n"
      "\n"
      "  # The command: one word, or a group word and the word after it.\n"
      "  local command=${words[n]} start=$((n + 1))\n"
      "  case ${words[n]} in\n";
  for (std::string_view group : groups()) {
    std::vector<std::string> subs;
    for (const CommandInfo& info : grammar::commands()) {
      if (info.group != group) continue;
      subs.emplace_back(info.word);
      if (!info.alias.empty()) subs.emplace_back(info.alias);
    }
    out += "    " + std::string(group) + ")\n"
           "      if ((cword == n + 1)); then\n"
           "        _keplux_words '" + join(subs, " ") + "'\n"
           "        return 0\n"
           "      fi\n"
           "      command=\"" + std::string(group) + " ${words[n+1]}\" start=$((n + 2)) ;;\n";
  }
  out += "  esac\n"
         "\n"
         "  # The value of the option just before the cursor.\n"
         "  case \"$command|$prev\" in\n";
  for (const CommandInfo& info : grammar::commands()) {
    for (const OptionInfo* option : options_of(info.id)) {
      if (option->value == Value::None) continue;
      for (std::string_view spelling : spellings(*option)) {
        out += "    " + bash_pattern(info, spelling) + ") " +
               bash_offer(offer_for(option->value, option->choices), option->choices) +
               "; return 0 ;;\n";
      }
    }
  }
  out += "  esac\n"
         "\n"
         "  if [[ $cur == -* ]]; then\n"
         "    _keplux_words \"$(_keplux_options \"$command\")\"\n"
         "    return 0\n"
         "  fi\n"
         "\n"
         "  # Which positional the cursor is on: the words before it that are neither options nor\n"
         "  # option values.\n"
         "  local i position=0 valued\n"
         "  valued=\" $(_keplux_value_options \"$command\") \"\n"
         "  for ((i = start; i < cword; i++)); do\n"
         "    if [[ ${words[i]} == -* ]]; then\n"
         "      [[ $valued == *\" ${words[i]} \"* ]] && ((i++))\n"
         "    else\n"
         "      ((position++))\n"
         "    fi\n"
         "  done\n"
         "  case \"$command|$position\" in\n";
  for (const CommandInfo& info : grammar::commands()) {
    for (size_t k = 0; k < info.positionals.size(); ++k) {
      const grammar::Positional& p = info.positionals[k];
      Offer offer = offer_for(p.value, p.choices);
      if (offer == Offer::Nothing) continue;
      out += "    " + bash_pattern(info, std::to_string(k)) + ") " + bash_offer(offer, p.choices) +
             " ;;\n";
    }
  }
  out += "  esac\n"
         "  return 0\n"
         "}\n"
         "\n"
         "# The options each command takes.\n"
         "_keplux_options() {\n"
         "  case $1 in\n";
  for (const CommandInfo& info : grammar::commands()) {
    if (info.id == Cmd::Top) continue;
    std::vector<std::string> all;
    for (const OptionInfo* option : options_of(info.id)) {
      for (std::string_view spelling : spellings(*option)) all.emplace_back(spelling);
    }
    if (all.empty()) continue;
    out += "    " + bash_pattern(info, "") + ") echo '" + join(all, " ") + "' ;;\n";
  }
  out += "  esac\n"
         "}\n"
         "\n"
         "# The options of a command that take a value.\n"
         "_keplux_value_options() {\n"
         "  case $1 in\n";
  for (const CommandInfo& info : grammar::commands()) {
    if (info.id == Cmd::Top) continue;
    std::vector<std::string> valued;
    for (const OptionInfo* option : options_of(info.id)) {
      if (option->value == Value::None) continue;
      for (std::string_view spelling : spellings(*option)) valued.emplace_back(spelling);
    }
    if (valued.empty()) continue;
    out += "    " + bash_pattern(info, "") + ") echo '" + join(valued, " ") + "' ;;\n";
  }
  out += "  esac\n"
         "}\n"
         "\n"
         "complete -F _keplux keplux\n";
  return out;
}

}  // namespace
}  // namespace keplux::docs

namespace keplux::docs {
namespace {

// What the group words stand for; the commands under them carry their own lines.
std::string_view group_help(std::string_view group) {
  if (group == "app") return "Create, select, publish and label apps";
  if (group == "origin") return "Serve local folders and services through Origin";
  return "See isolation and exposed paths";
}

// ---------------------------------------------------------------------------------------------
// zsh

// Text inside a single-quoted zsh word.
std::string zsh_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// Text inside an _arguments description "[...]" or message ":...:" field.
std::string zsh_field(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ':' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return zsh_quoted(out);
}

std::string zsh_action(Offer offer, std::span<const std::string_view> choices) {
  switch (offer) {
    case Offer::Files: return "_files";
    case Offer::Folders: return "_files -/";
    case Offer::Words: return "(" + words_of(choices) + ")";
    case Offer::Nothing: break;
  }
  return " ";
}

// One "name:description" item for _describe.
std::string zsh_item(std::string_view name, std::string_view help) {
  std::string escaped;
  for (char c : name) {
    if (c == ':') escaped += '\\';
    escaped += c;
  }
  return "'" + zsh_quoted(escaped) + ":" + zsh_quoted(help) + "'";
}

std::string zsh_arguments(const CommandInfo& info) {
  std::vector<std::string> arg_lines;
  for (const OptionInfo* option : options_of(info.id)) {
    // Spellings that exclude one another: the short and long form and every other spelling of
    // the same option (-d, --data, --data-binary). The help option ends every completion.
    std::vector<std::string> excluded;
    bool help = option == &grammar::help_option();
    if (!option->repeatable) {
      for (const OptionInfo* other : options_of(info.id)) {
        if (grammar::canonical_name(*other) != grammar::canonical_name(*option)) continue;
        for (std::string_view spelling : spellings(*other)) excluded.emplace_back(spelling);
      }
    }
    std::string prefix = help ? "(- *)" : option->repeatable ? "*" : "(" + join(excluded, " ") + ")";
    for (std::string_view spelling : spellings(*option)) {
      std::string one = "'" + prefix + std::string(spelling) + "[" + zsh_field(option->help) + "]";
      if (option->value != Value::None) {
        one += ":" + zsh_field(option->placeholder) + ":" +
               zsh_quoted(zsh_action(offer_for(option->value, option->choices), option->choices));
      }
      arg_lines.push_back(one + "'");
    }
  }
  for (const grammar::Positional& p : info.positionals) {
    arg_lines.push_back("'" + std::string(p.optional ? "::" : ":") + zsh_field(p.name) + ":" +
                    zsh_quoted(zsh_action(offer_for(p.value, p.choices), p.choices)) + "'");
  }
  return join(arg_lines, " \\\n        ");
}

std::string zsh_script() {
  const OptionInfo& global = grammar::sandbox_option();
  std::string out =
      "#compdef keplux\n"
      "# zsh completion for keplux. Generated from keplux's option table; do not edit.\n"
      "\n"
      "_keplux() {\n"
      "  local -a items\n"
      "  integer n=2\n"
      "  [[ $words[2] == --sandbox(|=*) ]] && (( CURRENT > 2 )) && n=3\n"
      "\n"
      "  if (( CURRENT == n )); then\n"
      "    if (( n == 2 )) && [[ $PREFIX == -* ]]; then\n"
      "      if compset -P '--sandbox='; then\n"
      "        compadd -- " + words_of(global.choices) + "\n"
      "        return\n"
      "      fi\n"
      "      items=(" + zsh_item(global.name, global.help);
  for (const OptionInfo* option : options_of(Cmd::Top)) {
    for (std::string_view spelling : spellings(*option)) out += " " + zsh_item(spelling, option->help);
  }
  out += ")\n"
         "      _describe -t options 'global option' items\n"
         "      compadd -S '' -- --sandbox=\n"
         "      return\n"
         "    fi\n"
         "    items=(";
  {
    std::vector<std::string> items;
    for (std::string_view group : groups()) items.push_back(zsh_item(group, group_help(group)));
    for (const CommandInfo& info : grammar::commands()) {
      if (info.group.empty() && !info.word.empty()) items.push_back(zsh_item(info.word, info.help));
    }
    out += join(items, " ");
  }
  out += ")\n"
         "    _describe -t commands 'keplux command' items\n"
         "    return\n"
         "  fi\n"
         "\n"
         "  local key=$words[n]\n"
         "  integer last=n\n"
         "  case $key in\n";
  for (std::string_view group : groups()) {
    std::vector<std::string> items;
    for (const CommandInfo& info : grammar::commands()) {
      if (info.group != group) continue;
      items.push_back(zsh_item(info.word, info.help));
      if (!info.alias.empty()) items.push_back(zsh_item(info.alias, info.help));
    }
    out += "    " + std::string(group) + ")\n"
           "      if (( CURRENT == n + 1 )); then\n"
           "        items=(" + join(items, " ") + ")\n"
           "        _describe -t commands 'keplux " + std::string(group) + " command' items\n"
           "        return\n"
           "      fi\n"
           "      key=\"$key $words[n+1]\"\n"
           "      last=$((n + 1)) ;;\n";
  }
  out += "  esac\n"
         "\n"
         "  # What follows the command words is completed by _arguments, with the command as its\n"
         "  # command name.\n"
         "  words=(\"$key\" \"${(@)words[last+1,-1]}\")\n"
         "  (( CURRENT = CURRENT - last + 1 ))\n"
         "  case $key in\n";
  for (const CommandInfo& info : grammar::commands()) {
    if (info.id == Cmd::Top) continue;
    std::vector<std::string> labels;
    for (const std::string& key : command_keys(info)) labels.push_back("'" + key + "'");
    std::string arg_lines = zsh_arguments(info);
    out += "    " + join(labels, "|") + ")\n";
    out += arg_lines.empty() ? "      _message 'no more arguments' ;;\n"
                         : "      _arguments -S : \\\n        " + arg_lines + " ;;\n";
  }
  out += "  esac\n"
         "}\n"
         "\n"
         "_keplux \"$@\"\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// fish

std::string fish_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fish_condition(const CommandInfo& info) {
  std::vector<std::string> keys;
  for (const std::string& key : command_keys(info)) keys.push_back(fish_quoted(key));
  return fish_quoted("__keplux_is " + join(keys, " "));
}

std::string fish_offer(Offer offer, std::span<const std::string_view> choices, bool option) {
  switch (offer) {
    case Offer::Files: return option ? " -r -F" : " -F";
    case Offer::Folders: return " -x -a '(__fish_complete_directories)'";
    case Offer::Words: return " -x -a " + fish_quoted(words_of(choices));
    case Offer::Nothing: break;
  }
  return option ? " -x" : "";
}

std::string fish_option_flags(const OptionInfo& option) {
  std::string out;
  if (!option.short_name.empty()) out += " -s " + std::string(option.short_name.substr(1));
  out += " -l " + std::string(option.name.substr(2));
  return out;
}

std::string fish_script() {
  const OptionInfo& global = grammar::sandbox_option();
  std::string out =
      "# fish completion for keplux. Generated from keplux's option table; do not edit.\n"
      "\n"
      "# The command being completed: \"app new\", \"request\", ...; nothing (and false) while\n"
      "# the command word itself is being typed.\n"
      "function __keplux_command\n"
      "    set -l tokens (commandline -opc)\n"
      "    set -e tokens[1]\n"
      "    if set -q tokens[1]; and string match -q -- '--sandbox*' $tokens[1]\n"
      "        set -e tokens[1]\n"
      "    end\n"
      "    set -q tokens[1]; or return 1\n"
      "    switch $tokens[1]\n"
      "        case " + join([] {
        std::vector<std::string> g;
        for (std::string_view group : groups()) g.emplace_back(group);
        return g;
      }(), " ") + "\n"
      "            if set -q tokens[2]\n"
      "                echo \"$tokens[1] $tokens[2]\"\n"
      "            else\n"
      "                echo $tokens[1]\n"
      "            end\n"
      "        case '*'\n"
      "            echo $tokens[1]\n"
      "    end\n"
      "end\n"
      "\n"
      "function __keplux_at_command\n"
      "    not __keplux_command >/dev/null\n"
      "end\n"
      "\n"
      "function __keplux_at_first\n"
      "    test (count (commandline -opc)) -eq 1\n"
      "end\n"
      "\n"
      "function __keplux_is\n"
      "    contains -- (__keplux_command) $argv\n"
      "end\n"
      "\n"
      "complete -c keplux -f\n"
      "complete -c keplux -n __keplux_at_first -l " + std::string(global.name.substr(2)) +
      " -x -a " + fish_quoted(words_of(global.choices)) + " -d " + fish_quoted(global.help) + "\n";
  for (const OptionInfo* option : options_of(Cmd::Top)) {
    out += "complete -c keplux -n __keplux_at_first" + fish_option_flags(*option) + " -d " +
           fish_quoted(option->help) + "\n";
  }
  for (std::string_view group : groups()) {
    out += "complete -c keplux -n __keplux_at_command -a " + std::string(group) + " -d " +
           fish_quoted(group_help(group)) + "\n";
  }
  for (const CommandInfo& info : grammar::commands()) {
    if (info.group.empty() && !info.word.empty()) {
      out += "complete -c keplux -n __keplux_at_command -a " + std::string(info.word) + " -d " +
             fish_quoted(info.help) + "\n";
    }
  }
  for (const CommandInfo& info : grammar::commands()) {
    if (info.group.empty()) continue;
    for (std::string_view word : {info.word, info.alias}) {
      if (word.empty()) continue;
      out += "complete -c keplux -n " + fish_quoted("__keplux_is " + std::string(info.group)) +
             " -a " + std::string(word) + " -d " + fish_quoted(info.help) + "\n";
    }
  }
  for (const CommandInfo& info : grammar::commands()) {
    if (info.id == Cmd::Top) continue;
    out += "\n# keplux " + command_words(info) + "\n";
    for (const OptionInfo* option : options_of(info.id)) {
      out += "complete -c keplux -n " + fish_condition(info) + fish_option_flags(*option);
      if (option->value != Value::None) {
        out += fish_offer(offer_for(option->value, option->choices), option->choices, true);
      }
      out += " -d " + fish_quoted(option->help) + "\n";
    }
    for (const grammar::Positional& p : info.positionals) {
      std::string offer = fish_offer(offer_for(p.value, p.choices), p.choices, false);
      if (offer.empty()) continue;
      out += "complete -c keplux -n " + fish_condition(info) + offer + " -d " +
             fish_quoted(p.name) + "\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "generate_docs: can't read %s\n", path.c_str());
    std::exit(1);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes beside the target and renames, so a failed run never leaves half a page behind.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::fprintf(stderr, "generate_docs: can't write %s\n", temporary.c_str());
      std::exit(1);
    }
  }
  std::filesystem::rename(temporary, path);
}

int run(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "Usage: generate_docs TEMPLATE_DIR OUT_DIR VERSION\n");
    return 2;
  }
  std::filesystem::path templates = argv[1];
  std::filesystem::path out = argv[2];
  std::string_view version = argv[3];

  write_file(out / "man/keplux.1",
             fill(read_file(templates / "keplux.1.in"),
                  {{"@SYNOPSIS@", man_synopsis()},
                   {"@COMMANDS@", man_commands()},
                   {"@OPTIONS@", man_options()}},
                  version));
  write_file(out / "man/keplux-dev-gateway.1",
             fill(read_file(templates / "keplux-dev-gateway.1.in"),
                  {{"@SYNOPSIS@", gateway_synopsis()}, {"@OPTIONS@", gateway_options()}},
                  version));
  write_file(out / "completions/keplux.bash", bash_script());
  write_file(out / "completions/_keplux", zsh_script());
  write_file(out / "completions/keplux.fish", fish_script());
  return 0;
}

}  // namespace
}  // namespace keplux::docs

int main(int argc, char** argv) {
  try {
    return keplux::docs::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "generate_docs: %s\n", e.what());
    return 1;
  }
}
