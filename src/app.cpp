#include "app.h"

#include "auth/command.h"
#include "cli/parse_command_line.h"
#include "config/command.h"
#include "config/settings.h"
#include "messages.h"
#include "run_driver.h"

namespace {

int settings_error(const ConfigError& error) {
  print_error(config_error_text(error));
  return 2;
}

}  // namespace

int run(int argc, char** argv, unsigned workers) {
  // The file is read first and a broken one is only reported by the commands
  // that need it, so help and usage errors keep working.
  auto settings = load_settings();
  const std::vector<SettingEntry>* entries = settings ? &*settings : nullptr;
  Cli cli = parse_command_line(entries, argc, argv);

  if (auto* filter = std::get_if<FilterArgs>(&cli.command)) {
    if (!settings) return settings_error(settings.error());
    return run_filter(filter->question, filter->threshold, filter->run_args, *settings, workers);
  }
  if (auto* map = std::get_if<MapArgs>(&cli.command)) {
    const QuestionSet& questions = map->source.inline_set ? *map->source.inline_set : *map->source.file;
    if (!settings) return settings_error(settings.error());
    return run_map(questions, map->run_args, *settings, workers);
  }
  if (auto* config = std::get_if<ConfigCommand>(&cli.command)) return run_config_command(*config, settings);
  if (!settings) return settings_error(settings.error());
  return run_auth_command(std::get<AuthCommand>(cli.command), *settings);
}
