// The program's help texts and usage-error layouts, exactly as printed: shared
// by the command tree's tests and the end-to-end tests of the binary.
#pragma once

#include <string>

extern const std::string kTopHelp;
extern const std::string kFilterAbout;
extern const std::string kRunOptions;
extern const std::string kFilterBody;
extern const std::string kFilterExamples;
extern const std::string kFilterShortHelp;
extern const std::string kFilterLongHelp;
extern const std::string kMapLongHelp;
extern const std::string kConfigShortHelp;
extern const std::string kConfigLongHelp;
extern const std::string kAuthShortHelp;
extern const std::string kAuthLongHelp;
extern const std::string kSetKeyLongHelp;
extern const std::string kConfigSetHelp;

// A usage error with the usage line: "error: {message}", the usage, the hint.
std::string usage_error(const std::string& message, const std::string& usage);
// A refused value: "error: {message}" and the hint, without usage.
std::string value_error(const std::string& message);
