// The filter and map runs: set-up, many records in progress with their
// outcomes written strictly in input order, the stop line, the summary and the
// exit status.
#pragma once

#include <vector>

#include "cli/cli.h"
#include "config/setting_entry.h"
#include "questions.h"

// `workers`: the blocking pool's size (file records are read there).
int run_filter(const QuestionSet& question, double threshold, const RunArgs& run_args,
               const std::vector<SettingEntry>& entries, unsigned workers);
int run_map(const QuestionSet& questions, const RunArgs& run_args, const std::vector<SettingEntry>& entries,
            unsigned workers);
